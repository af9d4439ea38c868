// What a stream must be while it follows the network's PTP clock for AES67 receivers: L24 or
// L16 at 48 kHz, 1 ms packets (4 ms allowed), to a multicast group in 239.0.0.0/8. The control
// requests refuse other values while [AES67] Enabled is set; a settings file that enables it
// for a stream of another kind keeps it off.
#pragma once

#include <string>

#include "common/settings.h"

// Where AES67 announcements go, whatever [Announce] SAP says (AES67 and Dante controllers
// listen there).
inline constexpr const char* kAes67SapGroup = "239.255.255.255";

// The setting that keeps settings' stream from the profile while AES67 is enabled; nullptr
// when it fits or AES67 is off.
const SettingRow* Aes67Conflict(const ServiceSettings& settings);

// Why settings' stream does not fit the profile (the conflicting key and what it needs);
// empty when it fits or AES67 is off.
std::string Aes67ConflictText(const ServiceSettings& settings);

// Turns AES67 off when settings' stream does not fit the profile. The log line that says so;
// empty when nothing was changed.
std::string KeepAes67OffUnlessFitting(ServiceSettings& settings);
