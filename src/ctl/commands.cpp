#include "ctl/commands.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>

#include "common/settings.h"
#include "common/settings_values.h"
#include "common/stream_sdp.h"
#include "ctl/connection.h"

namespace {

enum class Kind { boolean, text, integer, filter, format };

// The [Main] keys in the file's order, with what each holds.
struct Key {
  const char* name;
  Kind kind;
};
constexpr Key kKeys[] = {
    {"StreamActive", Kind::boolean}, {"MulticastIP", Kind::text},  {"MulticastPort", Kind::integer},
    {"InterfaceIP", Kind::text},     {"TTL", Kind::integer},       {"AudioFilter", Kind::filter},
    {"PacketSize", Kind::integer},   {"Amplification", Kind::integer}, {"AudioFormat", Kind::format},
    {"DeviceName", Kind::text},
};

// Format names accepted by set, besides the ordinal.
struct FormatName {
  const char* name;
  AudioFormatCode format;
};
constexpr FormatName kFormatNames[] = {
    {"g711u", g711u}, {"g711a", g711a}, {"g722", g722}, {"mp3", pcmmp3}, {"pcmmp3", pcmmp3}};
// The ordinals of the defined formats.
constexpr int kFirstFormat = g711u;
constexpr int kLastFormat = pcmbarix;

// A number as the settings file spells it (decimal with an optional sign, or hexadecimal
// after "0x"), which must fit a signed 32-bit field as it stands: nothing wraps.
bool ParseSettingNumber(const std::string& text, std::int32_t& value) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  if (first == last || (hex && (*first == '-' || *first == '+'))) return false;
  if (!hex && *first == '+') ++first;
  long long v = 0;
  const auto r = std::from_chars(first, last, v, hex ? 16 : 10);
  if (r.ec != std::errc() || r.ptr != last) return false;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

// Whether text is UTF-8 throughout.
bool IsUtf8(const std::string& text) { return FromWireText(text) == text; }

// Text with every control character as a visible escape (\t, \n, \r, \x1b; U+0080 to U+009F
// as \u0085), so that one name stays on one line of the output.
std::string VisibleText(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    char escape[8];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof(escape), "\\x%02x", c);
      out += escape;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned char>(text[++i]));
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The field of an integer or text key, for reading and for writing.
template <typename TSettings>
auto* IntegerField(TSettings& s, const std::string& key) {
  if (key == "MulticastPort") return &s.MulticastPort;
  if (key == "TTL") return &s.TTL;
  if (key == "PacketSize") return &s.PacketSize;
  return &s.Amplification;
}

template <typename TSettings>
auto* TextField(TSettings& s, const std::string& key) {
  if (key == "MulticastIP") return &s.MulticastIP;
  if (key == "InterfaceIP") return &s.InterfaceIP;
  return &s.DeviceName;
}

// The value of key as the settings file spells it.
std::string FileValue(const ServiceSettings& s, const Key& key) {
  switch (key.kind) {
    case Kind::boolean: return s.StreamActive ? "1" : "0";
    case Kind::text: return *TextField(s, key.name);
    case Kind::integer: return std::to_string(*IntegerField(s, key.name));
    case Kind::filter: return AudioFilterIniText(s.AudioFilter);
    case Kind::format: return std::to_string(static_cast<int>(s.AudioFormat));
  }
  return {};
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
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
  if (!ParseMessage(reply, doc, error)) return {};
  return RecognizeReply(doc, command);
}

// One exchange with the service and what came of it.
struct ExchangeResult {
  int status = ceOk;
  pugi::xml_document doc;
  pugi::xml_node result;
};

void Exchange(CtlConnection& c, const std::string& request, const char* command, ExchangeResult& x,
              std::ostream& err) {
  x.result = ResultOf(c.Exchange(request), command, x.doc);
  if (!x.result) {
    err << "tolvanectl: the service's reply was not understood\n";
    x.status = ceNoService;
  } else if (IsErrorStatus(x.result)) {
    err << "tolvanectl: the service refused: Error: " << AttributeAt(x.result, 2) << " - "
        << AttributeAt(x.result, 3) << "\n";
    x.status = ceRefused;
  }
}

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

int Usage(std::ostream& err, const std::string& problem) {
  err << "tolvanectl: " << problem << "\nTry 'tolvanectl --help'.\n";
  return ceUsage;
}

}  // namespace

std::string CtlHelpText() {
  return "Usage: tolvanectl COMMAND\n"
         "Controls the Tolvane service on this machine (127.0.0.1, port 17551).\n"
         "\n"
         "Commands:\n"
         "  status [--json]       the settings and the stream state (Off, Streaming, Waiting)\n"
         "  on                    switch streaming on\n"
         "  off                   switch streaming off\n"
         "  set KEY=VALUE...      change settings, keeping every other value; KEY is a key of\n"
         "                        [Main] in qmmusic.ini (letter case ignored): StreamActive,\n"
         "                        MulticastIP, MulticastPort, InterfaceIP, TTL, AudioFilter,\n"
         "                        PacketSize, Amplification, AudioFormat, DeviceName.\n"
         "                        AudioFormat also takes g711u, g711a, g722, mp3.\n"
         "  devices               the service's recording devices, one name per line\n"
         "                        (control characters shown as \\t, \\n, \\x1b, ...)\n"
         "  sdp                   an SDP description of the stream, for ffplay, VLC, GStreamer\n"
         "  --help                this text\n"
         "\n"
         "Exit status: 0 done, 1 the service refused the request, 2 usage error,\n"
         "3 no service answered (connecting waits 2 s, each reply 5 s) or the port is held\n"
         "by a program of another user, 4 the output could not be written.\n"
         "\n"
         "Example: tolvanectl set MulticastPort=5004 AudioFormat=g722 && tolvanectl sdp > stream.sdp\n";
}

bool ApplySetting(const std::string& assignment, ServiceSettings& s, std::string& error) {
  const std::size_t eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0) {
    error = "'" + assignment + "' is not KEY=VALUE";
    return false;
  }
  const std::string keyText = Lower(assignment.substr(0, eq));
  const std::string value = assignment.substr(eq + 1);
  const Key* key = nullptr;
  for (const Key& k : kKeys)
    if (Lower(k.name) == keyText) key = &k;
  if (key == nullptr) {
    error = "unknown setting '" + assignment.substr(0, eq) + "'";
    return false;
  }
  const std::string bad = "'" + VisibleText(value) + "' is no value for " + key->name;
  std::int32_t number = 0;
  switch (key->kind) {
    case Kind::boolean: {
      const std::string v = Lower(value);
      if (v == "1" || v == "true" || v == "on")
        s.StreamActive = true;
      else if (v == "0" || v == "false" || v == "off")
        s.StreamActive = false;
      else
        return error = bad + " (0 or 1)", false;
      return true;
    }
    case Kind::text:
      if (HasControlCharacter(value))
        return error = bad + ": it holds a control character, which the settings file cannot store "
                             "(one value per line)", false;
      if (!IsUtf8(value)) return error = bad + ": it is not UTF-8 text", false;
      *TextField(s, key->name) = value;
      return true;
    case Kind::integer:
      if (!ParseSettingNumber(value, number)) return error = bad + " (a 32-bit integer)", false;
      *IntegerField(s, key->name) = number;
      return true;
    case Kind::filter: {
      const std::string v = Lower(value);
      if (v == "afnone" || v == "none")
        s.AudioFilter = afNone;
      else if (v == "afband" || v == "band")
        s.AudioFilter = afBand;
      else if (v == "afnoise" || v == "noise")
        s.AudioFilter = afNoise;
      else
        return error = bad + " (afNone, afBand or afNoise)", false;
      return true;
    }
    case Kind::format: {
      const std::string v = Lower(value);
      for (const FormatName& f : kFormatNames)
        if (v == f.name) return s.AudioFormat = f.format, true;
      if (!ParseSettingNumber(value, number) || number < kFirstFormat || number > kLastFormat)
        return error = bad + " (g711u, g711a, g722, mp3 or a number from " + std::to_string(kFirstFormat) +
                       " to " + std::to_string(kLastFormat) + ")", false;
      s.AudioFormat = static_cast<AudioFormatCode>(number);
      return true;
    }
  }
  return false;
}

std::string StatusText(const ConfigValues& values) {
  std::string out;
  for (const Key& k : kKeys) out += std::string(k.name) + "=" + FileValue(values.settings, k) + "\n";
  out += "StreamState=" + ReportedStreamState(values) + "\n";
  return out;
}

std::string StatusJson(const ConfigValues& values) {
  std::string out = "{";
  for (const Key& k : kKeys) {
    out += JsonString(k.name) + ": ";
    const std::string v = FileValue(values.settings, k);
    switch (k.kind) {
      case Kind::boolean: out += values.settings.StreamActive ? "true" : "false"; break;
      case Kind::integer:
      case Kind::format: out += v; break;
      default: out += JsonString(v);
    }
    out += ", ";
  }
  out += "\"StreamState\": " + JsonString(ReportedStreamState(values)) + "}\n";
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
  if (args.empty()) return Usage(err, "no command given");
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h" || command == "help") {
    out << CtlHelpText();
    return ceOk;
  }
  bool json = false;
  ServiceSettings wanted;  // set: only the changes are applied to what the service holds
  std::vector<std::string> assignments;
  if (command == "status") {
    if (rest.size() > 1 || (rest.size() == 1 && rest[0] != "--json"))
      return Usage(err, "status takes only --json");
    json = !rest.empty();
  } else if (command == "set") {
    if (rest.empty()) return Usage(err, "set needs at least one KEY=VALUE");
    std::string error;
    for (const std::string& a : rest)
      if (!ApplySetting(a, wanted, error)) return Usage(err, error);
    assignments = rest;
  } else if (command == "on" || command == "off" || command == "devices" || command == "sdp") {
    if (!rest.empty()) return Usage(err, command + " takes no arguments");
  } else {
    return Usage(err, "unknown command '" + command + "'");
  }

  try {
    CtlConnection c(options.port, options.connectTimeout, options.replyTimeout);
    ConfigValues config;
    if (command == "status") {
      if (!GetConfig(c, config, err)) return ceNoService;
      out << (json ? StatusJson(config) : StatusText(config));
      return ceOk;
    }
    if (command == "on" || command == "off") {
      ExchangeResult x;
      Exchange(c, BuildToggleRequest(command == "on"), kCmdToggleStreaming, x, err);
      return x.status;
    }
    if (command == "set") {
      if (!GetConfig(c, config, err)) return ceNoService;
      const bool namesDevice = std::any_of(assignments.begin(), assignments.end(), [](const std::string& a) {
        return Lower(a.substr(0, a.find('='))) == "devicename";
      });
      if (!config.hasDeviceName && !namesDevice) {
        err << "tolvanectl: the service does not report its device name; give DeviceName= as well\n";
        return ceRefused;
      }
      std::string error;
      for (const std::string& a : assignments) ApplySetting(a, config.settings, error);
      // The service reads request lines of a limited length; a longer one would only end the
      // connection.
      const std::string request = BuildUpdateRequest(config.settings);
      if (const std::size_t length = FrameLine(request).size() - 2; length > kMaxLineLength)
        return Usage(err, "the values are too long: the request would be " + std::to_string(length) +
                              " bytes, the service reads at most " + std::to_string(kMaxLineLength));
      ExchangeResult x;
      Exchange(c, request, kCmdUpdateSettings, x, err);
      return x.status;
    }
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
    // sdp: the service's own description; one that does not know the command answers plain
    // success, and the description is made here from its settings under the default name.
    ExchangeResult x;
    Exchange(c, BuildRequest(kObjectMain, kCmdGetStreamSdp), kCmdGetStreamSdp, x, err);
    if (x.status != ceOk) return x.status;
    std::string sdp;
    if (!ReadStreamSdp(x.result, sdp)) {
      if (!GetConfig(c, config, err)) return ceNoService;
      sdp = BuildStreamSdp(DescribeStream(config.settings, DefaultSessionName(),
                                          AnnounceOriginAddress(config.settings.InterfaceIP)));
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
  errno = 0;
  out.flush();
  if (out) return status;
  const int error = errno;
  err << "tolvanectl: cannot write the output" << (error != 0 ? std::string(": ") + std::strerror(error) : "")
      << "\n";
  return ceOutput;
}
