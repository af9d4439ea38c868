// Process-wide settings of the service and the values kept beside them.
//
// The service keeps one settings record for its whole life. It is written at start on the
// main thread and later only by the control connections' command handlers, which hold
// SettingsLock() around each read-change-save. Other threads that read text fields take the
// same lock; single numeric fields may be read without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/restart_signal.h"

enum AudioFilterKind : std::uint8_t { afNone = 0, afBand = 1, afNoise = 2 };

// Stream format; the AudioFormat setting holds its ordinal (any 0..255 value may be stored).
enum AudioFormatCode : std::uint8_t { g711u = 0, g711a = 1, g722 = 2, pcmanetd = 3, pcmmp3 = 4, pcmbarix = 5 };

// What the stream is doing, as the control protocol reports it.
enum StreamState : std::uint8_t { ssOff = 0, ssStreaming = 1, ssWaiting = 2 };

struct ServiceSettings {
  std::string MulticastIP;
  std::int32_t MulticastPort = 0;
  std::string InterfaceIP;
  std::int32_t TTL = 0;
  AudioFilterKind AudioFilter = afNone;
  std::int32_t PacketSize = 0;
  bool StreamActive = false;
  std::string AudioInput;  // memory only, never written to the file
  std::int32_t Amplification = 100;
  AudioFormatCode AudioFormat = g711u;
  std::string DeviceName = "Default Recording Device";
};

inline constexpr const char* kDefaultRecordingDevice = "Default Recording Device";
inline constexpr const char* kSettingsFileName = "qmmusic.ini";

// The one settings record.
extern ServiceSettings Settings;

// Guards Settings for a handler's read-change-save and for readers of text fields.
std::mutex& SettingsLock();

// Folder of the running executable with a trailing "/"; set by the program entry.
extern std::string AppFolder;
// Raised by the command handlers when a setting or the streaming state changed.
extern RestartSignal RestartRequested;
// Program version text shown in the log banner.
extern const std::string VersionText;
// While false, WriteLog writes nothing.
extern std::atomic<bool> LoggingEnabled;

void SetDefaultSettings();
// Broadcast address of the local /24 network guessed from the host name's last IPv4
// address; empty when the host name does not resolve.
std::string GetSubnetBroadcast();
// What LoadSettings could not use, as lines for the log.
struct SettingsLoadNotes {
  std::string fileProblem;          // the file is there but was not read (and is not replaced)
  std::vector<std::string> values;  // one line per value that was replaced by its default
};
// Reads AppFolder + qmmusic.ini; false when there is no file or it cannot be opened. A value
// the service cannot use (see settings_values) leaves its default in force. Also removes what
// an interrupted save of an earlier run left behind.
bool LoadSettings(SettingsLoadNotes* notes = nullptr);
// Writes every persistent setting, replacing the file as a whole (never partly written);
// throws std::runtime_error("Unable to write to <path>") and leaves the file as it was when
// that fails, also when the file is one that is not read (not a regular file, too large).
void SaveSettings();
std::string SettingsFilePath();

// Spellings used by the settings file.
std::string AudioFilterIniText(AudioFilterKind filter);          // "afNone", "afBand", "afNoise"
AudioFilterKind AudioFilterFromIniText(const std::string& text);  // exact; anything else is afNoise
// Integer as the settings file reads it: decimal, or hexadecimal after "0x"/"0X".
// False when the text is not an integer.
bool ParseIniInteger(const std::string& text, std::int32_t& value);

// ---- Stream announcements: section [Announce] of the settings file ------------------------
// Read at start and on reload, never written by the service; guarded by SettingsLock() like
// Settings.
struct AnnounceSettings {
  bool SAP = false;         // SAP=1: announce a multicast stream
  std::string SessionName;  // SessionName=; the default when missing or empty
};
extern AnnounceSettings Announce;

// "Tolvane on " + the host name.
std::string DefaultSessionName();
// Reads [Announce] from AppFolder + qmmusic.ini: SAP as an integer (0 is off; missing or not
// an integer is off), SessionName as text. Without a file the defaults are set.
void LoadAnnounceSettings();
