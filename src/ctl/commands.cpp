/*
 * Carries out tolvanectl's commands against the service's control connection and turns its replies
 * into text. RunTolvaneCtl hands the arguments to RunCommand, which checks the command and its
 * arguments before any connection is opened, then connects and runs one exchange or a short series
 * of them. Each exchange goes through Exchange, which parses the reply line, picks out the result
 * element for the command and turns errors into exit statuses. When a reply is plain success
 * without the expected content, set falls back to UPDATESETTINGS, sdp builds a description
 * locally, and the other commands give a message and ceRefused. The text builders depend only on
 * the values passed to them.
 */
#include "ctl/commands.h"

#include "common/visible_text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>

#include "common/settings.h"
#include "common/settings_values.h"
#include "common/session_descriptions.h"
#include "common/stream_sdp.h"
#include "ctl/connection.h"

namespace {

// Spellings `set` takes besides the settings file's own, per type of setting (letter case
// ignored), and what each stands for in the file.
struct Alias {
  SettingType type;
  // Lower-case spelling, compared against the lower-cased argument; this comparison is what makes
  // the match ignore letter case.
  const char* given;
  const char* fileText;
};
// ReadAssignment scans every entry. An aliased audio format skips the number parse, so "opus"
// reaches the settings row as the file text "8".
constexpr Alias kAliases[] = {
    {SettingType::boolean, "1", "1"},          {SettingType::boolean, "true", "1"},
    {SettingType::boolean, "on", "1"},         {SettingType::boolean, "0", "0"},
    {SettingType::boolean, "false", "0"},      {SettingType::boolean, "off", "0"},
    {SettingType::audioFilter, "afnone", "afNone"}, {SettingType::audioFilter, "none", "afNone"},
    {SettingType::audioFilter, "afband", "afBand"}, {SettingType::audioFilter, "band", "afBand"},
    {SettingType::audioFilter, "afnoise", "afNoise"}, {SettingType::audioFilter, "noise", "afNoise"},
    {SettingType::audioFormat, "g711u", "0"},  {SettingType::audioFormat, "g711a", "1"},
    {SettingType::audioFormat, "g722", "2"},   {SettingType::audioFormat, "mp3", "4"},
    {SettingType::audioFormat, "pcmmp3", "4"}, {SettingType::audioFormat, "l16", "6"},
    {SettingType::audioFormat, "l24", "7"},     {SettingType::audioFormat, "opus", "8"},
};
// What a value of each type may be, for the message about one that is not; empty: whatever
// the row's check takes.
const char* ValueHint(SettingType type) {
  // The hint is appended to messages about a refused value. For a type with no entry, the caller
  // substitutes its own wording or leaves the hint out.
  switch (type) {
    case SettingType::boolean: return "0 or 1";
    case SettingType::audioFilter: return "afNone, afBand or afNoise";
    case SettingType::audioFormat: return "g711u, g711a, g722, mp3, l16, l24, opus or a number";
    default: return "";
  }
}
// Types whose values are aliases only: a boolean is no other number, a filter no other word.
bool TakesAliasesOnly(SettingType type) { return type == SettingType::boolean || type == SettingType::audioFilter; }

// A number as the settings file spells it (decimal with an optional sign, or hexadecimal
// after "0x"), which must fit a signed 32-bit field as it stands: nothing wraps.
bool ParseSettingNumber(const std::string& text, std::int32_t& value) {
  // "0x" on its own is too short to count as hex. It is parsed as decimal, stops after the 0, and
  // is refused because the end is not reached.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  // Empty digits are refused. So is a sign after 0x, because from_chars would otherwise read
  // "0x-1" as -1.
  if (first == last || (hex && (*first == '-' || *first == '+'))) return false;
  // from_chars accepts a leading minus but no plus, so the plus is skipped: "+7" parses as 7.
  if (!hex && *first == '+') ++first;
  long long v = 0;
  // Parsing into long long lets a value beyond 32 bits be seen and refused below.
  const auto r = std::from_chars(first, last, v, hex ? 16 : 10);
  // Trailing characters refuse the whole text: "12ab" stops at 'a' and fails the end check.
  if (r.ec != std::errc() || r.ptr != last) return false;
  // Example: "2147483647" fits, while "2147483648" and "0x80000000" exceed the signed maximum and
  // are refused, not wrapped to a negative number.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

// Whether text is UTF-8 throughout.
bool IsUtf8(const std::string& text) { return FromWireText(text) == text; }


// Each byte goes through unsigned char before tolower, since a negative char value would be
// outside what tolower accepts.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The [Main] rows the configuration reply carries, in the file's order: what `status` shows.
std::vector<const SettingRow*> StatusRows() {
  // Rows with position 0 are outside the configuration reply and are left out. The order is that
  // of SettingRows.
  std::vector<const SettingRow*> rows;
  for (const SettingRow& row : SettingRows())
    if (row.section == "Main" && row.position > 0) rows.push_back(&row);
  return rows;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Each byte is handled alone, and bytes at or above 0x80 pass through unchanged, so multi-byte
  // UTF-8 sequences stay intact.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The reply's result element, or an empty node when the line is no reply to command.
pugi::xml_node ResultOf(const std::string& reply, const char* command, pugi::xml_document& doc) {
  std::string error;
  // A line that does not parse gives an empty node, which the caller treats like an unrecognised
  // reply.
  if (!ParseMessage(reply, doc, error)) return {};
  return RecognizeReply(doc, command);
}

// One exchange with the service and what came of it.
struct ExchangeResult {
  // Stays ceOk unless Exchange finds the reply not understood or an error status. result points
  // into doc, so the two must live together.
  int status = ceOk;
  pugi::xml_document doc;
  pugi::xml_node result;
};

void Exchange(CtlConnection& c, const std::string& request, const char* command, ExchangeResult& x,
              std::ostream& err) {
  // The reply is parsed right away into doc, which keeps the tree that result refers to.
  x.result = ResultOf(c.Exchange(request), command, x.doc);
  // No result element for this command counts as no service rather than a refusal; this covers an
  // unparsable line or a reply to another command.
  if (!x.result) {
    err << "tolvanectl: the service's reply was not understood\n";
    x.status = ceNoService;
  } else if (IsErrorStatus(x.result)) {
    // Attributes 2 and 3 of the result element make up the error text after "Error:".
    err << "tolvanectl: the service refused: Error: " << AttributeAt(x.result, 2) << " - "
        << AttributeAt(x.result, 3);
    // SETSETTINGS names the first value it refused.
    if (const pugi::xml_attribute key = x.result.attribute(kAttributeKey)) err << "; refused setting: " << key.value();
    err << "\n";
    x.status = ceRefused;
  }
}

// Used by status, sdp and the UPDATESETTINGS fallback. Returns false after a message on err,
// whether the exchange failed or the reply did not read as a configuration.
bool GetConfig(CtlConnection& c, ConfigValues& values, std::ostream& err) {
  ExchangeResult x;
  Exchange(c, kConfigRequest, kCmdGetConfigSettings, x, err);
  if (x.status != ceOk) return false;
  if (!ReadConfigReply(x.result, values)) {
    err << "tolvanectl: the service's configuration reply was not understood\n";
    return false;
  }
  return true;
}

// The stream status of a service that reports it; false (nothing printed) for one that
// answers plain success.
bool GetStreamStatus(CtlConnection& c, StreamStatus& status, int& exit, std::ostream& err) {
  ExchangeResult x;
  Exchange(c, BuildRequest(kObjectMain, kCmdGetStreamStatus), kCmdGetStreamStatus, x, err);
  // exit tells a failed exchange apart from a reply that merely lacks the status: false with exit
  // ceOk means the service answered without it.
  exit = x.status;
  return x.status == ceOk && ReadStreamStatus(x.result, status);
}

// `watch`: one line a second until SIGINT (taken as a signal to wait for, not a handler).
int Watch(CtlConnection& c, std::ostream& out, std::ostream& err) {
  // SIGINT and SIGTERM are blocked in this thread so that they stay pending instead of ending the
  // process; sigtimedwait below collects them.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigaddset(&interrupt, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  for (;;) {
    StreamStatus status;
    int exit = ceOk;
    // A failed exchange ends watch with its status. A reply without stream status ends it with
    // ceRefused after the first request.
    if (!GetStreamStatus(c, status, exit, err)) {
      if (exit != ceOk) return exit;
      err << "tolvanectl: this service does not report the stream status (an older version)\n";
      return ceRefused;
    }
    out << WatchLine(status) << std::flush;
    // A failed write ends the loop; the caller checks the stream and turns this into ceOutput.
    if (!out) return ceOk;  // RunTolvaneCtl reports the output error
    const timespec second{1, 0};
    // Waits at most one second. A pending SIGINT or SIGTERM returns its number and ends watch with
    // ceOk, while a timeout returns -1 and the loop asks again.
    if (sigtimedwait(&interrupt, nullptr, &second) >= 0) return ceOk;
  }
}

int Usage(std::ostream& err, const std::string& problem) {
  // Every usage problem goes through here, so all of them exit with ceUsage and the same pointer
  // to --help.
  err << "tolvanectl: " << problem << "\nTry 'tolvanectl --help'.\n";
  return ceUsage;
}

// The service reads request lines of a limited length; a longer one would only end the
// connection. Empty when request fits, else why not.
std::string TooLongProblem(const std::string& request) {
  // The length counted is the framed line's size less two bytes. A request whose count exceeds
  // kMaxLineLength is refused before it is sent.
  const std::size_t length = FrameLine(request).size() - 2;
  if (length <= kMaxLineLength) return {};
  return "the values are too long: the request would be " + std::to_string(length) +
         " bytes, the service reads at most " + std::to_string(kMaxLineLength);
}

// set against a service that does not know SETSETTINGS: its configuration, the [Main] values
// changed in it, and all eleven sent back with UPDATESETTINGS.
int SetThroughUpdate(CtlConnection& c, const std::vector<SettingAssignment>& wanted, std::ostream& err) {
  for (const SettingAssignment& a : wanted) {
    // Rows with position 0 have no place in the configuration reply, so any one of them refuses
    // the whole set before anything is sent.
    if (a.row->position == 0) {
      err << "tolvanectl: this service is an older version that sets only the [Main] keys; it cannot set "
          << a.row->QualifiedKey() << "\n";
      return ceRefused;
    }
  }
  ConfigValues config;
  if (!GetConfig(c, config, err)) return ceNoService;
  // The device name can come from the request itself instead of the service's report. The compare
  // is against the row's own key, which ReadAssignment has already resolved whatever case was
  // typed.
  const bool namesDevice = std::any_of(wanted.begin(), wanted.end(),
                                       [](const SettingAssignment& a) { return a.row->key == "DeviceName"; });
  if (!config.hasDeviceName && !namesDevice) {
    err << "tolvanectl: the service does not report its device name; give DeviceName= as well\n";
    return ceRefused;
  }
  // The values already passed ReadAssignment's probe, so only their effect on config.settings
  // matters here; a key given twice ends with its last value.
  for (const SettingAssignment& a : wanted) SetFromFileText(*a.row, a.value, config.settings);
  const std::string request = BuildUpdateRequest(config.settings);
  // The whole configuration is sent, so the length is checked on the full request, not only on the
  // values changed.
  if (const std::string problem = TooLongProblem(request); !problem.empty()) return Usage(err, problem);
  ExchangeResult x;
  Exchange(c, request, kCmdUpdateSettings, x, err);
  return x.status;
}

// set: the values with SETSETTINGS, which checks them all and applies them together. A service
// that answers it with the plain success does not know it and has done nothing.
int SetSettings(CtlConnection& c, const std::vector<SettingAssignment>& wanted, std::ostream& err) {
  std::vector<SettingValue> values;
  // Section and key come from the resolved row, so the request carries the settings file's
  // spelling whatever letter case was typed.
  for (const SettingAssignment& a : wanted) values.push_back({std::string(a.row->section), std::string(a.row->key), a.value});
  const std::string request = BuildSetSettingsRequest(values);
  if (const std::string problem = TooLongProblem(request); !problem.empty()) return Usage(err, problem);
  ExchangeResult x;
  Exchange(c, request, kCmdSetSettings, x, err);
  // A refusal or an unread reply returns at once, and no fallback is tried.
  if (x.status != ceOk) return x.status;
  std::vector<SettingValue> inForce;
  // A reply listing the settings in force shows that SETSETTINGS was understood; the list itself
  // is not printed.
  if (ReadSettingsReply(x.result, inForce)) return ceOk;
  // Plain success without a list comes from a service that does not know SETSETTINGS and has
  // applied nothing.
  return SetThroughUpdate(c, wanted, err);
}

// settings: every setting the service holds, from GETSETTINGS.
int ListSettings(CtlConnection& c, std::ostream& out, std::ostream& err) {
  ExchangeResult x;
  Exchange(c, BuildGetSettingsRequest(), kCmdGetSettings, x, err);
  if (x.status != ceOk) return x.status;
  std::vector<SettingValue> values;
  // A success reply without a settings list comes from a service that does not answer GETSETTINGS,
  // and is reported as ceRefused.
  if (!ReadSettingsReply(x.result, values)) {
    err << "tolvanectl: this service does not list its settings (an older version); try 'tolvanectl status'\n";
    return ceRefused;
  }
  out << SettingsText(values);
  return ceOk;
}

}  // namespace

std::string CtlHelpText() {
  // The port named in this text is fixed; the one actually used comes from CtlOptions in
  // RunCommand.
  return "Usage: tolvanectl COMMAND\n"
         "Controls the Tolvane service on this machine (127.0.0.1, port 17551).\n"
         "\n"
         "Commands:\n"
         "  status [--json]       the settings, the stream state (Off, Streaming, Waiting,\n"
         "                        Silent, Fallback) and the stream's figures: source, level\n"
         "                        in dBFS, seconds of silence, packets, octets, losses\n"
         "  watch                 state, source and level once a second until Ctrl+C\n"
         "  settings              every setting as Section.Key=Value\n"
         "  on                    switch streaming on\n"
         "  off                   switch streaming off\n"
         "  set KEY=VALUE...      change settings, keeping every other value; KEY is a key of\n"
         "                        [Main] in qmmusic.ini (letter case ignored): StreamActive,\n"
         "                        MulticastIP, MulticastPort, InterfaceIP, TTL, AudioFilter,\n"
         "                        PacketSize, Amplification, AudioFormat, DeviceName,\n"
         "                        Channels, PacketTime, OpusBitrate;\n"
         "                        or Section.Key for other sections, e.g. Announce.SAP=1.\n"
         "                        AudioFormat also takes g711u, g711a, g722, mp3, l16, l24,\n"
         "                        opus.\n"
         "  devices               the service's recording devices, one name per line\n"
         "                        (control characters shown as \\t, \\n, \\x1b, ...)\n"
         "  sdp                   an SDP description of the stream, for ffplay, VLC, GStreamer\n"
         "  metrics               the service's metrics in the Prometheus text format (what\n"
         "                        node_exporter's textfile collector reads)\n"
         "  --help                this text\n"
         "\n"
         "Exit status: 0 done, 1 the service refused the request, 2 usage error (also a\n"
         "value set refuses), 3 no service answered (connecting waits 2 s, each reply 5 s) or\n"
         "the port is held by a program of another user, 4 the output could not be written.\n"
         "\n"
         "Example: tolvanectl set MulticastPort=5004 AudioFormat=g722 && tolvanectl sdp > stream.sdp\n";
}

bool ReadAssignment(const std::string& text, SettingAssignment& assignment, std::string& error) {
  // Only the first '=' splits, so a value may itself contain '=' and may be empty. An empty name
  // is refused.
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) {
    error = "'" + text + "' is not KEY=VALUE";
    return false;
  }
  const std::string name = text.substr(0, eq);
  const std::string value = text.substr(eq + 1);
  // Without a dot, the key is looked up in [Main]. With one, the text before the first dot is the
  // section, so "Announce.SAP" looks up key SAP in Announce.
  const std::size_t dot = name.find('.');
  const SettingRow* row = dot == std::string::npos ? FindSettingRow("Main", name)
                                                   : FindSettingRow(name.substr(0, dot), name.substr(dot + 1));
  if (row == nullptr) {
    error = "unknown setting '" + name + "'";
    return false;
  }
  // A row that exists but may only come from the settings file is refused here rather than at the
  // service.
  if (row->fileOnly) {
    error = row->QualifiedKey() + " is read from the settings file only";
    return false;
  }
  // tolvanectl's spellings become the file's; the row then checks the value.
  std::string fileText = value;
  bool aliased = false;
  // Every alias is tried against the lower-cased value, so "ON", "On" and "on" all become "1" for
  // a boolean.
  for (const Alias& alias : kAliases) {
    if (alias.type == row->type && Lower(value) == alias.given) {
      fileText = alias.fileText;
      aliased = true;
    }
  }
  const std::string hint = ValueHint(row->type);
  const std::string given = "'" + VisibleText(value) + "'";
  // For booleans and filters, any spelling outside kAliases is refused before the row's own check
  // could take it; for example, "2" is refused for a boolean.
  if (!aliased && TakesAliasesOnly(row->type)) {
    error = given + " is no value for " + row->QualifiedKey() + " (" + hint + ")";
    return false;
  }
  // Numbers as they stand: one that does not fit 32 bits is refused, not wrapped.
  std::int32_t number = 0;
  // Integers and non-aliased audio formats are rewritten in plain decimal, so "0x10" is kept as
  // "16" and "+5" as "5".
  if (!aliased && (row->type == SettingType::integer || row->type == SettingType::audioFormat)) {
    if (!ParseSettingNumber(value, number)) {
      error = given + " is no value for " + row->QualifiedKey() + " (" + (hint.empty() ? "a 32-bit integer" : hint) + ")";
      return false;
    }
    fileText = std::to_string(number);
  }
  if (row->type == SettingType::text) {
    // The raw value must be UTF-8. The length limit applies after TrimBlanks, so surrounding
    // blanks do not count against maxBytes.
    if (!IsUtf8(value)) {
      error = given + " is no value for " + row->QualifiedKey() + ": it is not UTF-8 text";
      return false;
    }
    if (const std::size_t size = TrimBlanks(value).size(); size > row->maxBytes) {
      error = row->QualifiedKey() + " is too long: " + std::to_string(size) + " bytes, at most " +
              std::to_string(row->maxBytes);
      return false;
    }
  }
  // The row's own check runs on a scratch settings object. Any problem it names is reported
  // together with the given text and the type's hint.
  ServiceSettings probe;
  if (const ValueProblem problem = SetFromFileText(*row, fileText, probe); !problem.empty()) {
    error = problem + " (given: " + given + (hint.empty() ? "" : "; it takes " + hint) + ")";
    return false;
  }
  // The value kept is the row's text read back from the probe, which is the form sent to the
  // service rather than the text typed.
  assignment = {row, FileText(probe, *row)};
  return true;
}

// Applies one KEY=VALUE to settings with exactly the checks of set; settings is left unchanged
// when the text is refused.
bool ApplySetting(const std::string& text, ServiceSettings& settings, std::string& error) {
  SettingAssignment assignment;
  if (!ReadAssignment(text, assignment, error)) return false;
  SetFromFileText(*assignment.row, assignment.value, settings);
  return true;
}

std::string StatusText(const ConfigValues& values) {
  std::string out;
  // Writes one Key=Value line per status row in row order, followed by the reported stream state.
  for (const SettingRow* row : StatusRows()) out += std::string(row->key) + "=" + FileText(values.settings, *row) + "\n";
  out += "StreamState=" + ReportedStreamState(values) + "\n";
  return out;
}

namespace {

std::string LevelText(double dbfs) {
  char text[32];
  // Uses one decimal place; for example, -23.456 gives "-23.5". snprintf truncates to the 32-byte
  // buffer rather than overrunning it.
  std::snprintf(text, sizeof text, "%.1f", dbfs);
  return text;
}

// Characters of the level bar of `watch`, and the level at its left end.
constexpr int kBarWidth = 30;
// With kBarWidth 30, each '#' of the bar stands for 2 dB between -60 dBFS and 0.
constexpr double kBarFloorDbfs = -60.0;

}  // namespace

// Keys come in a fixed order. Text from the service goes through VisibleText, and each receiver
// gets one Receiver= line.
std::string StreamStatusText(const StreamStatus& s) {
  std::string out;
  out += std::string("Source=") + StreamSourceProtocolText(s.source) + "\n";
  out += "LevelRms=" + LevelText(s.levelRmsDbfs) + "\n";
  out += "LevelPeak=" + LevelText(s.levelPeakDbfs) + "\n";
  out += "SilentSeconds=" + std::to_string(s.silentSeconds) + "\n";
  out += "Packets=" + std::to_string(s.packets) + "\n";
  out += "Octets=" + std::to_string(s.octets) + "\n";
  out += "RunSeconds=" + std::to_string(s.runSeconds) + "\n";
  out += "Losses=" + std::to_string(s.losses) + "\n";
  out += "LastLoss=" + VisibleText(s.lastLoss) + "\n";
  out += "Receivers=" + std::to_string(s.receivers.size()) + "\n";
  out += "WorstLoss=" + LevelText(WorstLossPercent(s.receivers)) + "\n";
  out += "WorstJitter=" + LevelText(WorstJitterMs(s.receivers)) + "\n";
  for (const StreamReceiver& r : s.receivers)
    out += "Receiver=SSRC " + std::to_string(r.ssrc) + " Address " + VisibleText(r.address) + " FractionLost " +
           LevelText(r.fractionLostPercent) + " CumulativeLost " + std::to_string(r.cumulativeLost) + " JitterMs " +
           LevelText(r.jitterMs) + " LastSeen " + LevelText(r.lastSeenSeconds) + "\n";
  out += std::string("Clock=") + ReferenceClockProtocolText(s.clock) + "\n";
  out += "Grandmaster=" + VisibleText(s.clock.grandmaster) + "\n";
  return out;
}

std::string WatchLine(const StreamStatus& s) {
  // Levels below -60 dBFS show an empty bar and levels above 0 a full one, while the number
  // printed is the unclamped level.
  const double level = std::clamp(s.levelRmsDbfs, kBarFloorDbfs, 0.0);
  // Rounds to the nearest character: -15 dBFS gives 45 / 60 * 30 + 0.5 = 23.5, so 23 '#' and 7
  // '.'.
  const int filled = static_cast<int>((level - kBarFloorDbfs) / -kBarFloorDbfs * kBarWidth + 0.5);
  char line[160];
  // State and source are padded to 9 and 8 characters and the level right-aligned in 6, so lines
  // from successive seconds line up.
  std::snprintf(line, sizeof line, "%-9s %-8s [%s%s] %6s dBFS\n", StreamStateProtocolText(s.state),
                StreamSourceProtocolText(s.source), std::string(static_cast<std::size_t>(filled), '#').c_str(),
                std::string(static_cast<std::size_t>(kBarWidth - filled), '.').c_str(),
                LevelText(s.levelRmsDbfs).c_str());
  return line;
}

// A null status, from a service that does not report it, leaves out every field after StreamState.
std::string StatusJson(const ConfigValues& values, const StreamStatus* status) {
  std::string out = "{";
  for (const SettingRow* row : StatusRows()) {
    out += JsonString(std::string(row->key)) + ": ";
    const std::string v = FileText(values.settings, *row);
    // Booleans become JSON true or false, integers and audio formats go out as bare numbers, and
    // every other type as a JSON string.
    switch (row->type) {
      case SettingType::boolean: out += v == "1" ? "true" : "false"; break;
      case SettingType::integer:
      case SettingType::audioFormat: out += v; break;
      default: out += JsonString(v);
    }
    // The separator after the last row is followed by StreamState, which is always written, so no
    // trailing comma is left.
    out += ", ";
  }
  out += "\"StreamState\": " + JsonString(ReportedStreamState(values));
  if (status != nullptr) {
    out += ", \"Source\": " + JsonString(StreamSourceProtocolText(status->source));
    out += ", \"LevelRms\": " + LevelText(status->levelRmsDbfs);
    out += ", \"LevelPeak\": " + LevelText(status->levelPeakDbfs);
    out += ", \"SilentSeconds\": " + std::to_string(status->silentSeconds);
    out += ", \"Packets\": " + std::to_string(status->packets);
    out += ", \"Octets\": " + std::to_string(status->octets);
    out += ", \"RunSeconds\": " + std::to_string(status->runSeconds);
    out += ", \"Losses\": " + std::to_string(status->losses);
    out += ", \"LastLoss\": " + JsonString(status->lastLoss);
    out += ", \"Receivers\": " + std::to_string(status->receivers.size());
    out += ", \"WorstLoss\": " + LevelText(WorstLossPercent(status->receivers));
    out += ", \"WorstJitter\": " + LevelText(WorstJitterMs(status->receivers));
    out += ", \"ReceiverList\": [";
    // Receivers become an array of objects, with the first opened without a leading comma.
    for (std::size_t i = 0; i < status->receivers.size(); ++i) {
      const StreamReceiver& r = status->receivers[i];
      out += i == 0 ? "{" : ", {";
      out += "\"Ssrc\": " + std::to_string(r.ssrc);
      out += ", \"Address\": " + JsonString(r.address);
      out += ", \"FractionLost\": " + LevelText(r.fractionLostPercent);
      out += ", \"CumulativeLost\": " + std::to_string(r.cumulativeLost);
      out += ", \"JitterMs\": " + LevelText(r.jitterMs);
      out += ", \"LastSeen\": " + LevelText(r.lastSeenSeconds) + "}";
    }
    out += "]";
    out += ", \"Clock\": " + JsonString(ReferenceClockProtocolText(status->clock));
    out += ", \"Grandmaster\": " + JsonString(status->clock.grandmaster);
  }
  out += "}\n";
  return out;
}

std::string SettingsText(const std::vector<SettingValue>& values) {
  std::string out;
  // Values pass through VisibleText in the same way as device names, one Section.Key=Value line
  // per setting.
  for (const SettingValue& v : values) out += v.section + "." + v.key + "=" + VisibleText(v.value) + "\n";
  return out;
}

std::string DeviceListText(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += VisibleText(n) + "\n";
  return text;
}

namespace {

int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const CtlOptions& options) {
  // All argument checks come before the connection is opened, so a usage error never contacts the
  // service.
  if (args.empty()) return Usage(err, "no command given");
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h" || command == "help") {
    out << CtlHelpText();
    return ceOk;
  }
  bool json = false;
  std::vector<SettingAssignment> assignments;  // set: only these change at the service
  if (command == "status") {
    if (rest.size() > 1 || (rest.size() == 1 && rest[0] != "--json"))
      return Usage(err, "status takes only --json");
    // json is true only when the single argument is --json.
    json = !rest.empty();
  } else if (command == "set") {
    if (rest.empty()) return Usage(err, "set needs at least one KEY=VALUE");
    std::string error;
    for (const std::string& a : rest)
      if (!ReadAssignment(a, assignments.emplace_back(), error)) return Usage(err, error);
  } else if (command == "on" || command == "off" || command == "devices" || command == "sdp" ||
             command == "settings" || command == "watch" || command == "metrics") {
    if (!rest.empty()) return Usage(err, command + " takes no arguments");
  } else {
    return Usage(err, "unknown command '" + command + "'");
  }

  try {
    CtlConnection c(options.port, options.connectTimeout, options.replyTimeout);
    ConfigValues config;
    if (command == "status") {
      // The configuration comes first. A service without stream status still gets its settings
      // printed, and its JSON has no stream fields.
      if (!GetConfig(c, config, err)) return ceNoService;
      StreamStatus status;
      int exit = ceOk;
      const bool reported = GetStreamStatus(c, status, exit, err);
      if (exit != ceOk) return exit;
      if (json)
        out << StatusJson(config, reported ? &status : nullptr);
      else
        out << StatusText(config) << (reported ? StreamStatusText(status) : "");
      return ceOk;
    }
    // Watch runs on this same connection until a signal, an error or a failed write.
    if (command == "watch") return Watch(c, out, err);
    if (command == "on" || command == "off") {
      ExchangeResult x;
      // on and off send the same toggle command, carrying the wanted state.
      Exchange(c, BuildToggleRequest(command == "on"), kCmdToggleStreaming, x, err);
      return x.status;
    }
    if (command == "set") return SetSettings(c, assignments, err);
    if (command == "settings") return ListSettings(c, out, err);
    if (command == "devices") {
      ExchangeResult x;
      Exchange(c, kListAudioDevicesRequest, kCmdListAudioDevices, x, err);
      if (x.status != ceOk) return x.status;
      std::vector<std::string> names;
      if (!ReadDeviceList(x.result, names)) {
        err << "tolvanectl: this service does not list its devices (an older version)\n";
        return ceRefused;
      }
      out << DeviceListText(names);
      return ceOk;
    }
    if (command == "metrics") {
      ExchangeResult x;
      Exchange(c, BuildRequest(kObjectMain, kCmdGetMetrics), kCmdGetMetrics, x, err);
      if (x.status != ceOk) return x.status;
      std::string text;
      if (!ReadMetrics(x.result, text)) {
        err << "tolvanectl: this service gives no metrics (an older version)\n";
        return ceRefused;
      }
      out << text;
      return ceOk;
    }
    // sdp: the service's own description; one that does not know the command answers plain
    // success, and the description is made here from its settings under the default name.
    ExchangeResult x;
    // Reached only for sdp, since every other accepted command has returned above.
    Exchange(c, BuildRequest(kObjectMain, kCmdGetStreamSdp), kCmdGetStreamSdp, x, err);
    if (x.status != ceOk) return x.status;
    std::string sdp;
    // A success reply without a description leads to one built here from the service's
    // configuration.
    if (!ReadStreamSdp(x.result, sdp)) {
      if (!GetConfig(c, config, err)) return ceNoService;
      sdp = BuildStreamSdp(DescribeStream(config.settings, DefaultSessionName(),
                                          AnnounceOriginAddress(config.settings.InterfaceIP)),
                           FirstSessionVersion());
    }
    out << sdp;
    return ceOk;
  } catch (const NotTheService& e) {
    err << "tolvanectl: not talking to it: " << e.what() << "\n";
    return ceNoService;
  } catch (const NoAnswer& e) {
    err << "tolvanectl: no service answers: " << e.what() << "\n";
    return ceNoService;
  }
}

}  // namespace

int RunTolvaneCtl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const CtlOptions& options) {
  const int status = RunCommand(args, out, err, options);
  // errno is cleared before the flush so that a value seen afterwards comes from the write, not
  // from earlier calls.
  errno = 0;
  out.flush();
  // The command's own status stands unless the output stream has failed, now or during the
  // command; in that case ceOutput replaces it.
  if (out) return status;
  const int error = errno;
  // The system's error text is added only when errno was set.
  err << "tolvanectl: cannot write the output" << (error != 0 ? std::string(": ") + std::strerror(error) : "")
      << "\n";
  return ceOutput;
}
