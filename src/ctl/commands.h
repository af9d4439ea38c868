// The commands of tolvanectl: what each sends to the service and what it prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/protocol.h"

// Exit status of tolvanectl.
enum CtlExit : int {
  ceOk = 0,         // done
  ceRefused = 1,    // the service answered and refused (its message is printed)
  ceUsage = 2,      // the command line is wrong
  ceNoService = 3,  // no service answered, or the port is held by a program that is not the service
  ceOutput = 4,     // the output could not be written
};

struct CtlOptions {
  std::uint16_t port = kControlPort;
  std::chrono::milliseconds connectTimeout{2000};
  std::chrono::milliseconds replyTimeout{5000};
};

// Runs one command line (without the program name); prints results to out and problems to
// err; returns the exit status. Output that cannot be written (out fails, also when flushed at
// the end) is an error of its own: ceOutput, with a message to err.
int RunTolvaneCtl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const CtlOptions& options = {});

// The device names as `devices` prints them: one line each, control characters as visible
// escapes (\t, \n, \x1b, ...), so that a name never spans two lines.
std::string DeviceListText(const std::vector<std::string>& names);

// The help text of --help.
std::string CtlHelpText();

// One KEY=VALUE of `set`, read against the settings table.
struct SettingAssignment {
  const SettingRow* row = nullptr;
  std::string value;  // spelled as the settings file spells it
};
// Reads KEY=VALUE (a [Main] key of the settings file) or SECTION.KEY=VALUE (any section), names
// in any letter case. Besides the file's spellings, booleans take true/false/on/off, AudioFilter
// none/band/noise and AudioFormat g711u/g711a/g722/mp3. The value is checked against its row.
// False with the reason in error, naming the key, when the key is unknown or the value refused.
bool ReadAssignment(const std::string& text, SettingAssignment& assignment, std::string& error);
// ReadAssignment, then the value stored into settings.
bool ApplySetting(const std::string& text, ServiceSettings& settings, std::string& error);

// The [Main] settings the configuration reply carries and the stream state, as "Key=Value"
// lines in the settings file's order and spellings, then StreamState.
std::string StatusText(const ConfigValues& values);
// The same as one JSON object: the file's values (numbers as numbers, booleans as booleans)
// and StreamState.
// With the stream status (of a service that reports it), its figures follow: Source, LevelRms,
// LevelPeak, SilentSeconds, Packets, Octets, RunSeconds, Losses, LastLoss.
std::string StatusJson(const ConfigValues& values, const StreamStatus* status = nullptr);
// The stream status as "Key=Value" lines, the keys of StatusJson.
std::string StreamStatusText(const StreamStatus& status);
// One line of `watch`: state, source, the RMS level as a bar and in dBFS.
std::string WatchLine(const StreamStatus& status);
// Every setting as "Section.Key=Value", one line each, in the order given; control characters
// in a value as visible escapes, as DeviceListText shows them.
std::string SettingsText(const std::vector<SettingValue>& values);
