// The service's settings: the record, and one table that says for every setting where the file
// keeps it, how the control protocol carries it, what it accepts, its default and whether a
// change restarts the stream. Loading, saving, the protocol's replies and requests, the reload
// and the clients all loop over that table; a new setting is one row in settings_table.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>


enum AudioFilterKind : std::uint8_t { afNone = 0, afBand = 1, afNoise = 2 };

// Stream format; the AudioFormat setting holds its ordinal.
enum AudioFormatCode : std::uint8_t {
  g711u = 0, g711a = 1, g722 = 2, pcmanetd = 3, pcmmp3 = 4, pcmbarix = 5,
  // 48 kHz music formats, 1 or 2 channels
  l16 = 6, l24 = 7, opus = 8,
};

// What the stream is doing, as the control protocol reports it.
enum StreamState : std::uint8_t { ssOff = 0, ssStreaming = 1, ssWaiting = 2, ssSilent = 3, ssFallback = 4 };

inline constexpr const char* kDefaultRecordingDevice = "Default Recording Device";
inline constexpr const char* kSettingsFileName = "qmmusic.ini";
// Program version text shown in the log banner.
inline constexpr const char* kVersionText = "Version 1.2";

// One set of settings. The service's store holds the set in force; a stream run and the
// configuration window each work on a copy.
struct ServiceSettings {
  // [Main]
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
  std::string DeviceName = kDefaultRecordingDevice;
  std::int32_t Channels = 2;         // music formats: 1 or 2
  std::int32_t PacketTime = 1;       // L16/L24: ms of audio per packet (1, 2, 4 or 5)
  std::int32_t OpusBitrate = 128000; // bit/s
  // [Announce]
  bool AnnounceSAP = false;  // SAP=1: announce a multicast stream
  std::string SessionName;   // empty: "Tolvane on " + the host name
  // [Silence]
  std::int32_t SilenceThreshold = -50;  // dBFS RMS of the main source below which it is quiet
  std::int32_t SilenceAfter = 30;       // seconds quiet before dead air; 0: detection off
  // [Fallback]
  std::string FallbackFile;              // audio file played during dead air; empty: none
  std::int32_t FallbackReturnAfter = 5;  // seconds of sound on the main source before it returns
  // [AES67]
  bool Aes67Enabled = false;                  // the stream follows the network's PTP clock
  std::int32_t PtpDomain = 0;                 // PTP domain ptp4l serves (0-127)
  std::string PtpSocket = "/var/run/ptp4l";   // ptp4l's management socket; from the file only

  bool operator==(const ServiceSettings&) const = default;
};


// ---- The table ---------------------------------------------------------------------------

enum class SettingType : std::uint8_t { boolean, integer, text, audioFilter, audioFormat };

// What a text value must satisfy besides its length and having no control character.
enum class TextRule : std::uint8_t {
  any,
  notEmpty,
  // From the file, control characters are dropped and the text is cut to its length (with a
  // log line); over the control connection such a value is refused like any other.
  cleanedFromFile,
};

// What a settings file that lacks a key gives for it.
enum class MissingKey : std::uint8_t { keepCurrent, useDefault, fixed };

struct IntegerRange {
  std::int32_t min;
  std::int32_t max;
  constexpr bool Holds(std::int32_t v) const { return v >= min && v <= max; }
};

using SettingField =
    std::variant<bool ServiceSettings::*, std::int32_t ServiceSettings::*, std::string ServiceSettings::*,
                 AudioFilterKind ServiceSettings::*, AudioFormatCode ServiceSettings::*>;

struct SettingRow {
  std::string_view section;      // file section; empty: kept in memory only
  std::string_view key;          // file key, also the tolvanectl key
  std::string_view attribute;    // attribute of GETCONFIGSETTINGS/UPDATESETTINGS; empty: none
  int position;                  // that attribute's place among the eleven values (1-11); 0: none
  SettingType type;
  SettingField field;
  IntegerRange range;            // integer: accepted values
  std::size_t maxBytes;          // text: longest value in bytes of UTF-8
  TextRule rule;                 // text: further requirement
  std::string_view defaultText;  // the default, spelled as the file spells it
  MissingKey missing;            // what an existing file that lacks the key gives
  std::string_view missingText;  // with MissingKey::fixed: that value, spelled as the file spells it
  bool restartsStream;           // a change through SETSETTINGS or a reload restarts the stream
  bool fileOnly;                 // read from the file only; never set over the control connection
  std::span<const std::int32_t> only{};  // integer: when not empty, the only values accepted

  bool InFile() const { return !section.empty(); }
  // "Section.Key" for rows outside [Main], "Key" for [Main] rows.
  std::string QualifiedKey() const;
};

// Every setting, in the file's order (section by section).
std::span<const SettingRow> SettingRows();
// The row of section and key, compared without regard to letter case; nullptr when none.
const SettingRow* FindSettingRow(std::string_view section, std::string_view key);
// The rows of the eleven-attribute commands, in their order (positions 1 to 11).
std::vector<const SettingRow*> ConfigAttributeRows();

// Values with the defaults of every row.
ServiceSettings DefaultSettings();

// The value of row in settings, spelled as the file spells it.
std::string FileText(const ServiceSettings& settings, const SettingRow& row);

// Why a value was not taken; empty when it was.
using ValueProblem = std::string;

// Checks the value of row in settings as one about to be stored: texts are trimmed in place
// first. Empty when it may be stored, else why not.
ValueProblem CheckValue(const SettingRow& row, ServiceSettings& settings);

// Sets row from text spelled as the file spells it, strictly (a request's value): booleans and
// integers as integers (decimal, or hexadecimal after 0x), the filter as afNone/afBand/afNoise,
// the format as its ordinal; then CheckValue. Empty when taken; on a problem settings may hold
// the refused value.
ValueProblem SetFromFileText(const SettingRow& row, std::string_view text, ServiceSettings& settings);

// True when a and b differ in row.
bool ValuesDiffer(const SettingRow& row, const ServiceSettings& a, const ServiceSettings& b);
// True when a and b differ in a row whose change restarts the stream.
bool StreamSettingsDiffer(const ServiceSettings& a, const ServiceSettings& b);

// "Tolvane on " + the host name.
std::string DefaultSessionName();
// The session name in force: SessionName, or the default when it is empty.
std::string EffectiveSessionName(const ServiceSettings& settings);

// Spellings used by the settings file.
std::string AudioFilterIniText(AudioFilterKind filter);          // "afNone", "afBand", "afNoise"
AudioFilterKind AudioFilterFromIniText(const std::string& text);  // exact; anything else is afNoise
// Integer as the settings file reads it: decimal, or hexadecimal after "0x"/"0X".
// False when the text is not an integer.
bool ParseIniInteger(const std::string& text, std::int32_t& value);
// True for the ordinals of the defined stream formats.
bool IsDefinedAudioFormat(std::int64_t value);

// Broadcast address of the local /24 network guessed from the host name's last IPv4
// address; empty when the host name does not resolve.
std::string GetSubnetBroadcast();
