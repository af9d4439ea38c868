// Which setting values the service accepts: from a client's request and from its settings
// file alike, so that what is in force is what the file holds and what the next start reads.
//
// Text values are stored without leading and trailing blanks and may hold no control
// character (they would break the file's lines and the log's). Numbers must lie in what the
// stream can use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct ServiceSettings;

struct IntegerRange {
  std::int32_t min;
  std::int32_t max;
  constexpr bool Holds(std::int32_t v) const { return v >= min && v <= max; }
};

inline constexpr IntegerRange kMulticastPortRange{1, 65535};
inline constexpr IntegerRange kTTLRange{0, 255};
inline constexpr IntegerRange kPacketSizeRange{160, 800};
inline constexpr IntegerRange kAmplificationRange{0, 200};

// True when text holds a character below 0x20 or 0x7F.
bool HasControlCharacter(std::string_view text);
// Text without leading and trailing spaces.
std::string TrimBlanks(std::string_view text);

// One check per setting. Texts are trimmed in place first; the result tells whether the
// (trimmed) value may be stored.
bool CheckMulticastIP(std::string& value);  // not empty
bool CheckMulticastPort(std::int32_t value);
bool CheckInterfaceIP(std::string& value);
bool CheckTTL(std::int32_t value);
bool CheckPacketSize(std::int32_t value);
bool CheckAudioInput(std::string& value);
bool CheckAmplification(std::int32_t value);
bool CheckDeviceName(std::string& value);
// The filter's spelling is not stored, only read; it is checked for control characters.
bool CheckAudioFilterText(std::string_view text);

// Every check above on a record as a client sends it; true when all of it may be stored.
bool CheckSettingsValues(ServiceSettings& settings);
