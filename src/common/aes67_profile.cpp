/*
 * Checks a stream's settings against the AES67 profile, but only while Aes67Enabled is set.
 * FindConflict tests the format, then the multicast group, then the packet time, and reports the
 * first key that fails together with what that key needs. Aes67Conflict turns the key into its row
 * in section Main. Aes67ConflictText turns it into a sentence, and KeepAes67OffUnlessFitting
 * clears Aes67Enabled and returns a log line.
 */
#include "common/aes67_profile.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// Texts of the profile's checks, kept together.
constexpr const char* kNeedsFormat = "must be 7 (L24) or 6 (L16)";
constexpr const char* kNeedsAddress = "must be a multicast group in 239.0.0.0/8";
constexpr const char* kNeedsPacketTime = "must be 1 or 4";
constexpr const char* kKeptOff = "Settings file: AES67.Enabled=1 is not used, AES67 stays off: ";
constexpr const char* kWhileEnabled = " while AES67 is enabled";

bool InGroup239(const std::string& address) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 239;
}

struct Conflict {
  const char* key = nullptr;
  const char* needs = nullptr;
};

Conflict FindConflict(const ServiceSettings& s) {
  if (!s.Aes67Enabled) return {};
  if (s.AudioFormat != l24 && s.AudioFormat != l16) return {"AudioFormat", kNeedsFormat};
  if (!InGroup239(s.MulticastIP)) return {"MulticastIP", kNeedsAddress};
  if (s.PacketTime != 1 && s.PacketTime != 4) return {"PacketTime", kNeedsPacketTime};
  return {};
}

}  // namespace

const SettingRow* Aes67Conflict(const ServiceSettings& settings) {
  const Conflict c = FindConflict(settings);
  return c.key == nullptr ? nullptr : FindSettingRow("Main", c.key);
}

std::string Aes67ConflictText(const ServiceSettings& settings) {
  const Conflict c = FindConflict(settings);
  if (c.key == nullptr) return {};
  return std::string(c.key) + " " + c.needs + kWhileEnabled;
}

std::string KeepAes67OffUnlessFitting(ServiceSettings& settings) {
  const std::string why = Aes67ConflictText(settings);
  if (why.empty()) return {};
  settings.Aes67Enabled = false;
  return kKeptOff + why;
}
