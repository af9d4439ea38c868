#include "common/settings.h"

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "common/ini_file.h"
#include "common/settings_values.h"

ServiceSettings Settings;
std::string AppFolder;
RestartSignal RestartRequested;
const std::string VersionText = "Version 1.2";
std::atomic<bool> LoggingEnabled{false};

namespace {
constexpr const char* kSection = "Main";
}

std::mutex& SettingsLock() {
  static std::mutex lock;
  return lock;
}

std::string SettingsFilePath() { return AppFolder + kSettingsFileName; }

void SetDefaultSettings() {
  Settings.MulticastIP = "224.10.1.1";
  Settings.MulticastPort = 9876;
  Settings.InterfaceIP = "192.168.2.255";
  Settings.AudioFilter = afNone;
  Settings.TTL = 128;
  Settings.PacketSize = 160;
  Settings.StreamActive = false;
  Settings.AudioInput.clear();
}

std::string GetSubnetBroadcast() {
  char name[65] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return {};
  std::string last;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) last = text;
  }
  freeaddrinfo(list);
  const auto d1 = last.find('.');
  const auto d2 = d1 == std::string::npos ? d1 : last.find('.', d1 + 1);
  const auto d3 = d2 == std::string::npos ? d2 : last.find('.', d2 + 1);
  if (d3 == std::string::npos) return {};
  return last.substr(0, d3 + 1) + "255";
}

bool ParseIniInteger(const std::string& text, std::int32_t& value) {
  std::string t = text;
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t = t.substr(2);
    base = 16;
  }
  if (t.empty()) return false;
  // No sign, space or prefix may follow the "0x"; decimal values may carry a sign.
  if (base == 16 && !std::isxdigit(static_cast<unsigned char>(t[0]))) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, base);
  if (errno != 0 || end == t.c_str() || *end != '\0') return false;
  if (base == 10 && (v < INT32_MIN || v > INT32_MAX)) return false;
  if (base == 16 && v > 0xFFFFFFFFLL) return false;
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return true;
}

std::string AudioFilterIniText(AudioFilterKind filter) {
  switch (filter) {
    case afNone: return "afNone";
    case afBand: return "afBand";
    default: return "afNoise";
  }
}

AudioFilterKind AudioFilterFromIniText(const std::string& text) {
  if (text == "afNone") return afNone;
  if (text == "afBand") return afBand;
  return afNoise;
}

bool LoadSettings(SettingsLoadNotes* notes) {
  IniFile ini(SettingsFilePath());
  ini.RemoveStaleTemporaries();
  if (!ini.Load()) {
    if (notes && ini.State() == IniFile::FileState::unusable)
      notes->fileProblem = "Settings file " + SettingsFilePath() + " not read (" + ini.Problem() +
                           "); the defaults are in force and the file is not replaced";
    return false;
  }
  auto unusable = [&](const char* key, const std::string& value, const std::string& used) {
    if (notes)
      notes->values.push_back(std::string("Settings file: ") + key + " value \"" + value +
                              "\" is not usable; " + used + " is used instead");
  };
  auto integer = [&](const char* key, std::int32_t fallback, bool (*check)(std::int32_t)) {
    std::int32_t v = fallback;
    if (const auto s = ini.ReadString(kSection, key)) {
      if (!ParseIniInteger(*s, v) || (check && !check(v))) {
        unusable(key, *s, std::to_string(fallback));
        v = fallback;
      }
    }
    return v;
  };
  auto text = [&](const char* key, const std::string& fallback, bool (*check)(std::string&)) {
    std::string v = ini.ReadString(kSection, key).value_or(fallback);
    std::string checked = v;
    if (check && !check(checked)) {
      unusable(key, v, "\"" + fallback + "\"");
      return fallback;
    }
    return checked;
  };
  Settings.StreamActive = integer("StreamActive", 1, nullptr) != 0;
  Settings.MulticastIP = text("MulticastIP", Settings.MulticastIP, CheckMulticastIP);
  Settings.MulticastPort = integer("MulticastPort", Settings.MulticastPort, CheckMulticastPort);
  Settings.InterfaceIP = text("InterfaceIP", Settings.InterfaceIP, CheckInterfaceIP);
  Settings.TTL = integer("TTL", Settings.TTL, CheckTTL);
  Settings.AudioFilter = AudioFilterFromIniText(text("AudioFilter", "afNone", nullptr));
  Settings.PacketSize = integer("PacketSize", Settings.PacketSize, CheckPacketSize);
  Settings.Amplification = integer("Amplification", 100, CheckAmplification);
  Settings.AudioFormat = static_cast<AudioFormatCode>(integer("AudioFormat", 0, nullptr) & 0xFF);
  Settings.DeviceName = text("DeviceName", Settings.DeviceName, CheckDeviceName);
  return true;
}

void SaveSettings() {
  const std::string path = SettingsFilePath();
  IniFile ini(path);
  ini.Load();  // a missing file is created; one that cannot be read is not replaced
  ini.WriteString(kSection, "StreamActive", Settings.StreamActive ? "1" : "0");
  ini.WriteString(kSection, "MulticastIP", Settings.MulticastIP);
  ini.WriteString(kSection, "MulticastPort", std::to_string(Settings.MulticastPort));
  ini.WriteString(kSection, "InterfaceIP", Settings.InterfaceIP);
  ini.WriteString(kSection, "TTL", std::to_string(Settings.TTL));
  ini.WriteString(kSection, "AudioFilter", AudioFilterIniText(Settings.AudioFilter));
  ini.WriteString(kSection, "PacketSize", std::to_string(Settings.PacketSize));
  ini.WriteString(kSection, "Amplification", std::to_string(Settings.Amplification));
  ini.WriteString(kSection, "AudioFormat", std::to_string(static_cast<int>(Settings.AudioFormat)));
  ini.WriteString(kSection, "DeviceName", Settings.DeviceName);
  if (!ini.Save()) throw std::runtime_error("Unable to write to " + path);
}
