#include "common/settings_values.h"

#include <algorithm>

#include "common/settings.h"

namespace {

// A text value that may be stored, trimmed in place.
bool CheckText(std::string& value) {
  if (HasControlCharacter(value)) return false;
  value = TrimBlanks(value);
  return true;
}

}  // namespace

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

std::string TrimBlanks(std::string_view text) {
  const auto b = text.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(' ');
  return std::string(text.substr(b, e - b + 1));
}

bool CheckMulticastIP(std::string& value) { return CheckText(value) && !value.empty(); }
bool CheckMulticastPort(std::int32_t value) { return kMulticastPortRange.Holds(value); }
bool CheckInterfaceIP(std::string& value) { return CheckText(value); }
bool CheckTTL(std::int32_t value) { return kTTLRange.Holds(value); }
bool CheckPacketSize(std::int32_t value) { return kPacketSizeRange.Holds(value); }
bool CheckAudioInput(std::string& value) { return CheckText(value); }
bool CheckAmplification(std::int32_t value) { return kAmplificationRange.Holds(value); }
bool CheckDeviceName(std::string& value) { return CheckText(value); }
bool CheckAudioFilterText(std::string_view text) { return !HasControlCharacter(text); }

bool CheckSettingsValues(ServiceSettings& s) {
  return CheckMulticastIP(s.MulticastIP) && CheckMulticastPort(s.MulticastPort) &&
         CheckInterfaceIP(s.InterfaceIP) && CheckTTL(s.TTL) && CheckPacketSize(s.PacketSize) &&
         CheckAudioInput(s.AudioInput) && CheckAmplification(s.Amplification) &&
         CheckDeviceName(s.DeviceName);
}
