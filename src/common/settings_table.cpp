// The table of settings: one row per setting. Adding a setting: a field in ServiceSettings
// (settings.h) and a row here; a window field too, if the window shows it.
#include <array>

#include "common/settings.h"

namespace {

using S = ServiceSettings;
using enum SettingType;
using enum TextRule;
using enum MissingKey;

// Range of the boolean, text and filter rows, which have no use for the range field.
constexpr IntegerRange kNoRange{0, 0};
// The AudioFormat row takes this range, so its range alone refuses no ordinal; Holds is true for
// every int32, even INT32_MIN.
constexpr IntegerRange kAnyNumber{INT32_MIN, INT32_MAX};

// Longest texts, in bytes of UTF-8. The window sends the device name twice (AUDIOINPUT and
// DEVICENAME); with every byte escaped at its worst (six bytes for an apostrophe) the longest
// UPDATESETTINGS stays well below the server's 16384-byte line limit.
constexpr std::size_t kMaxAddressBytes = 255;    // a host name, at most 253 characters
constexpr std::size_t kMaxInterfaceBytes = 64;   // an IPv4 address
// The window sends this text twice. At six bytes per escaped byte, the two device texts take at
// most 2 × 1000 × 6 = 12000 bytes, which leaves 4384 of the 16384-byte line for everything else.
constexpr std::size_t kMaxDeviceBytes = 1000;
// SessionName is cleanedFromFile: a 250-byte name in the file is cut to 200 bytes, or to fewer
// when the 201st byte continues a UTF-8 sequence, and the cut is logged.
constexpr std::size_t kMaxSessionNameBytes = 200;
// Used by FallbackFile and PtpSocket, the two fileOnly rows, which are set from the file and never
// over the control connection.
constexpr std::size_t kMaxPathBytes = 4096;

// Packet times of L16/L24 in ms: each keeps L24 stereo within 1440 bytes of payload.
constexpr std::array<std::int32_t, 4> kPacketTimes{1, 2, 4, 5};

// clang-format off
const std::array kRows{
//            section     key              attribute        pos type         field              range           maxBytes             rule             default                     missing      missingText  restarts fileOnly
  SettingRow{"Main",     "StreamActive",  "STREAMACTIVE",  7,  boolean,     &S::StreamActive,  kNoRange,       0,                   any,             "0",                        fixed,       "1",         true,    false},
  SettingRow{"Main",     "MulticastIP",   "MULTICASTIP",   1,  SettingType::text, &S::MulticastIP, kNoRange,   kMaxAddressBytes,    notEmpty,        "224.10.1.1",               keepCurrent, "",          true,    false},
  SettingRow{"Main",     "MulticastPort", "MULTICASTPORT", 2,  integer,     &S::MulticastPort, {1, 65535},     0,                   any,             "9876",                     keepCurrent, "",          true,    false},
  SettingRow{"Main",     "InterfaceIP",   "INTERFACEIP",   3,  SettingType::text, &S::InterfaceIP, kNoRange,   kMaxInterfaceBytes,  any,             "192.168.2.255",            keepCurrent, "",          true,    false},
  SettingRow{"Main",     "TTL",           "TTL",           4,  integer,     &S::TTL,           {0, 255},       0,                   any,             "128",                      keepCurrent, "",          true,    false},
  SettingRow{"Main",     "AudioFilter",   "AUDIOFILTER",   5,  audioFilter, &S::AudioFilter,   kNoRange,       0,                   any,             "afNone",                   useDefault,  "",          false,   false},
  SettingRow{"Main",     "PacketSize",    "PACKETSIZE",    6,  integer,     &S::PacketSize,    {160, 800},     0,                   any,             "160",                      keepCurrent, "",          false,   false},
  SettingRow{"Main",     "Amplification", "AMPLIFICATION", 9,  integer,     &S::Amplification, {0, 200},       0,                   any,             "100",                      useDefault,  "",          true,    false},
  SettingRow{"Main",     "AudioFormat",   "AUDIOFORMAT",   10, audioFormat, &S::AudioFormat,   kAnyNumber,     0,                   any,             "0",                        useDefault,  "",          true,    false},
  SettingRow{"Main",     "DeviceName",    "DEVICENAME",    11, SettingType::text, &S::DeviceName, kNoRange,    kMaxDeviceBytes,     any,             kDefaultRecordingDevice,    keepCurrent, "",          true,    false},
  SettingRow{"Main",     "Channels",      "",              0,  integer,     &S::Channels,      {1, 2},         0,                   any,             "2",                        useDefault,  "",          true,    false},
  SettingRow{"Main",     "PacketTime",    "",              0,  integer,     &S::PacketTime,    {1, 5},         0,                   any,             "1",                        useDefault,  "",          true,    false,  kPacketTimes},
  SettingRow{"Main",     "OpusBitrate",   "",              0,  integer,     &S::OpusBitrate,   {6000, 510000}, 0,                   any,             "128000",                   useDefault,  "",          true,    false},
  SettingRow{"",         "AudioInput",    "AUDIOINPUT",    8,  SettingType::text, &S::AudioInput, kNoRange,    kMaxDeviceBytes,     any,             "",                         keepCurrent, "",          false,   false},
  SettingRow{"Announce", "SAP",           "",              0,  boolean,     &S::AnnounceSAP,   kNoRange,       0,                   any,             "0",                        useDefault,  "",          true,    false},
  SettingRow{"Announce", "SessionName",   "",              0,  SettingType::text, &S::SessionName, kNoRange,   kMaxSessionNameBytes, cleanedFromFile, "",                        useDefault,  "",          true,    false},
  SettingRow{"Silence",  "Threshold",     "",              0,  integer,     &S::SilenceThreshold, {-90, 0},    0,                   any,             "-50",                      useDefault,  "",          true,    false},
  SettingRow{"Silence",  "After",         "",              0,  integer,     &S::SilenceAfter,  {0, 3600},      0,                   any,             "30",                       useDefault,  "",          true,    false},
  SettingRow{"Fallback", "File",          "",              0,  SettingType::text, &S::FallbackFile, kNoRange,  kMaxPathBytes,       any,             "",                         useDefault,  "",          true,    true},
  SettingRow{"Fallback", "ReturnAfter",   "",              0,  integer,     &S::FallbackReturnAfter, {0, 3600}, 0,                  any,             "5",                        useDefault,  "",          true,    false},
  SettingRow{"AES67",    "Enabled",       "",              0,  boolean,     &S::Aes67Enabled,  kNoRange,       0,                   any,             "0",                        useDefault,  "",          true,    false},
  SettingRow{"AES67",    "PtpDomain",     "",              0,  integer,     &S::PtpDomain,     {0, 127},       0,                   any,             "0",                        useDefault,  "",          true,    false},
  SettingRow{"AES67",    "PtpSocket",     "",              0,  SettingType::text, &S::PtpSocket, kNoRange,     kMaxPathBytes,       notEmpty,        "/var/run/ptp4l",           useDefault,  "",          true,    true},
};
// clang-format on

}  // namespace

// The span views the static array, so its rows live for the whole program. The attribute positions
// 1 to 11 each appear once. AudioFilter, PacketSize and AudioInput change without a restart: a
// reload that only moves PacketSize from 160 to 320 tells the listener false. PacketTime must lie
// in 1-5 and also in kPacketTimes, so 3 is refused; 5 ms of L24 stereo is 48 × 5 frames × 2
// channels × 3 bytes = 1440 bytes.
std::span<const SettingRow> SettingRows() { return kRows; }
