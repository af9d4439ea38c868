// The control protocol between the service and the configuration program.
//
// One TCP connection to port 17551 on 127.0.0.1. Every message is one line holding one XML
// element: the server greets with the welcome line, the client sends a VXAPPCLIENT request,
// the server answers each request it carries out with one VXAPPSERVER reply line.
//
// Framing: a sender ends a line with CR LF and writes every character above U+007F as a
// numeric character reference ("&#246;"), so that lines are 7-bit ASCII and a name travels
// whole; a receiver reads up to LF, drops one CR right before it, takes UTF-8 as it stands
// (a byte that is not part of a valid sequence becomes U+FFFD) and treats a line longer than
// its limit as a read error: 16384 characters for the service's requests, 1 MiB for the
// clients' replies (the longest reply the service can make, a long device list, is read whole).
//
// Elements and attributes are identified by position, never by name; positions count from 1.
// Texts in this program are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "common/settings.h"
#include "common/settings_values.h"
#include "common/stream_status.h"

// ---- Transport -------------------------------------------------------------------------------

inline constexpr std::uint16_t kControlPort = 17551;
inline constexpr const char* kControlHost = "127.0.0.1";
// Longest request line content the service reads, terminator not counted.
inline constexpr std::size_t kMaxLineLength = 16384;
// Longest reply line content a client reads, terminator not counted.
inline constexpr std::size_t kMaxReplyLineLength = 1024 * 1024;
// The server ignores lines of this many characters or fewer.
inline constexpr std::size_t kIgnoredLineLength = 5;

// ---- Fixed texts -----------------------------------------------------------------------------

inline constexpr const char* kWelcomeLine =
    "<VXSERVER><VXOBJECT NAME=\"WELCOME\"></VXOBJECT><VXCOMMAND NAME=\"WELCOME\"></VXCOMMAND>"
    "<VERSION NUMBER=\"3.0\" ID=\"VXSNDCRD\"></VERSION></VXSERVER>";

inline constexpr const char* kStatusSuccess = "<STATUS OSTATUS=\"0\"></STATUS>";
inline constexpr const char* kStatusInvalidSettings =
    "<STATUS OSTATUS=\"E\" CODE=\"-1001\" MESSAGE=\"WARNING: Invalid settings\"></STATUS>";
inline constexpr const char* kStatusUpdateFailed =
    "<STATUS OSTATUS=\"E\" CODE=\"-1002\" MESSAGE=\"WARNING: Unable to update settings\"></STATUS>";

// Root element names.
inline constexpr const char* kRootServerWelcome = "VXSERVER";
inline constexpr const char* kRootRequest = "VXAPPCLIENT";
inline constexpr const char* kRootReply = "VXAPPSERVER";

// Element names the configuration program writes.
inline constexpr const char* kElementObject = "VXOBJECT";
inline constexpr const char* kElementObjectCount = "VXOBJECTCOUNT";
inline constexpr const char* kElementCommand = "VXCOMMAND";
inline constexpr const char* kElementParameters = "PARAMETERS";
inline constexpr const char* kAttributeName = "NAME";

// The one object the service carries commands out for.
inline constexpr const char* kObjectMain = "MAIN";

// Command names.
inline constexpr const char* kCmdGetConfigSettings = "GETCONFIGSETTINGS";
inline constexpr const char* kCmdUpdateSettings = "UPDATESETTINGS";
inline constexpr const char* kCmdToggleStreaming = "TOGGLESTREAMING";
inline constexpr const char* kCmdGetAudioDevices = "GETAUDIODEVICES";
inline constexpr const char* kCmdListAudioDevices = "LISTAUDIODEVICES";
inline constexpr const char* kCmdGetStreamSdp = "GETSTREAMSDP";
inline constexpr const char* kCmdGetStreamStatus = "GETSTREAMSTATUS";
inline constexpr const char* kCmdGetMetrics = "GETMETRICS";

// The configuration request, sent as it stands.
inline constexpr const char* kConfigRequest =
    "<VXAPPCLIENT><VXOBJECT NAME=\"MAIN\"></VXOBJECT><VXCOMMAND NAME=\"GETCONFIGSETTINGS\">"
    "</VXCOMMAND></VXAPPCLIENT>";

// The device list request, sent as it stands.
inline constexpr const char* kListAudioDevicesRequest =
    "<VXAPPCLIENT><VXOBJECT NAME=\"MAIN\"></VXOBJECT><VXCOMMAND NAME=\"LISTAUDIODEVICES\">"
    "</VXCOMMAND></VXAPPCLIENT>";

// Status values (first attribute of STATUS).
inline constexpr const char* kStatusOk = "0";
inline constexpr const char* kStatusError = "E";
// First attribute of the configuration REPLY: the capital letter O.
inline constexpr const char* kReplyStatus = "O";

// UPDATESETTINGS parameter names, in the order they are sent (positions 1 to 11).
inline constexpr const char* kUpdateParameterNames[11] = {
    "MULTICASTIP", "MULTICASTPORT", "INTERFACEIP", "TTL",           "AUDIOFILTER", "PACKETSIZE",
    "STREAMACTIVE", "AUDIOINPUT",   "AMPLIFICATION", "AUDIOFORMAT", "DEVICENAME"};
// DEVICENAME's position among them; the configuration reply carries it after the eleventh.
inline constexpr int kDeviceNamePosition = 11;

// GETSETTINGS and SETSETTINGS: every row of the settings table, as the file spells it.
inline constexpr const char* kCmdGetSettings = "GETSETTINGS";
inline constexpr const char* kCmdSetSettings = "SETSETTINGS";
inline constexpr const char* kElementSettings = "SETTINGS";
inline constexpr const char* kElementSetting = "SETTING";
inline constexpr const char* kAttributeSection = "SECTION";
inline constexpr const char* kAttributeKey = "KEY";
inline constexpr const char* kAttributeValue = "VALUE";
// TOGGLESTREAMING parameter name (position 1).
inline constexpr const char* kToggleParameterName = "STREAMACTIVE";

// ---- Line framing ----------------------------------------------------------------------------

// Text as it goes on the wire: every character above U+007F (one UTF-8 sequence) written as
// a decimal character reference, a byte that is not part of a valid sequence as "&#65533;"
// (U+FFFD). The result is 7-bit ASCII. Only for XML text: attribute values and content.
std::string EncodeNonAscii(std::string_view text);
// The text as a client of the older framing carried it: every character above U+007F (one
// UTF-8 sequence, or one byte that is not part of a valid sequence) became "?".
std::string ToWireText(std::string_view text);
// EncodeNonAscii(text) + CR LF.
std::string FrameLine(std::string_view text);
// Received bytes as text: valid UTF-8 stays as it is, every other byte above 0x7F becomes
// U+FFFD.
std::string FromWireText(std::string_view bytes);

// Cuts received bytes into lines. Feed it whatever the socket delivered, then take lines
// until it answers needMore. After tooLong the splitter stays in that state: the connection
// cannot be resynchronised and should be closed.
class LineSplitter {
public:
  enum class SplitResult { line, needMore, tooLong };

  // maxLength: longest line content taken, terminator not counted.
  explicit LineSplitter(std::size_t maxLength = kMaxLineLength) : maxLength_(maxLength) {}

  void Append(const char* data, std::size_t size);
  void Append(std::string_view data) { Append(data.data(), data.size()); }
  // On line: line holds the next line without LF and without one CR before it, as raw bytes
  // (apply FromWireText to get text).
  SplitResult Next(std::string& line);
  // Bytes received but not yet taken as lines.
  std::size_t Pending() const { return buffer_.size() - start_; }

private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no LF
  bool tooLong_ = false;
  std::size_t maxLength_;
};

// ---- Value spellings -------------------------------------------------------------------------

// Integer: optional leading spaces, optional sign, then decimal digits or hexadecimal digits
// after "$", "x" or "0x" (either letter case). Must fit a signed 32-bit integer.
bool ParseProtocolInteger(std::string_view text, std::int32_t& value);
// Boolean: any number (0 is false, every other number true) or "True"/"False" in any letter case.
bool ParseProtocolBoolean(std::string_view text, bool& value);
// "True" / "False".
const char* ProtocolBooleanText(bool value);
// "NONE" -> afNone, "BAND" -> afBand, anything else -> afNoise (exact comparison).
AudioFilterKind AudioFilterFromProtocolText(std::string_view text);
// afNone -> "NONE", afBand -> "BAND", afNoise -> "NOISE".
const char* AudioFilterProtocolText(AudioFilterKind filter);

// ssOff -> "Off", ssStreaming -> "Streaming", ssWaiting -> "Waiting".
const char* StreamStateProtocolText(StreamState state);
// The reverse; false for any other text.
bool StreamStateFromProtocolText(std::string_view text, StreamState& state);

// ---- Reading messages ------------------------------------------------------------------------

// Parses one line as an XML document. False, with the parser's message in error, when the line
// is not a document with a root element. Every character reaches the values as written, also
// a control character: a raw TAB or CR stays what it is, and a reference to no character (to
// NUL, a surrogate or beyond U+10FFFF), as a raw NUL byte, becomes U+001A (SUBSTITUTE), so
// that "x&#0;y" reads as a value holding a control character rather than as "x".
bool ParseMessage(std::string_view line, pugi::xml_document& doc, std::string& error);
// The position-th child element of parent (from 1); an empty node when there is none.
pugi::xml_node ChildAt(pugi::xml_node parent, std::size_t position);
// Number of child elements of parent.
std::size_t ChildCount(pugi::xml_node parent);
// Value of the position-th attribute of node (from 1); empty text beyond the last attribute
// or for an empty node.
std::string AttributeAt(pugi::xml_node node, std::size_t position);
// Number of attributes of node.
std::size_t AttributeCount(pugi::xml_node node);

// A reply to command: root VXAPPSERVER, child 1 names MAIN, child 2 names command, and a third
// child exists. Returns the third child (STATUS or REPLY), or an empty node when not recognised.
pugi::xml_node RecognizeReply(const pugi::xml_document& doc, std::string_view command);
// A recognised STATUS result whose first attribute is "E".
bool IsErrorStatus(pugi::xml_node result);
// The device names of a LISTAUDIODEVICES result: a DEVICES element whose COUNT matches its
// DEVICE children, each naming one device. False (names untouched) for any other result,
// such as the plain success STATUS of a service that does not know the command.
bool ReadDeviceList(pugi::xml_node result, std::vector<std::string>& names);

// ---- Writing messages ------------------------------------------------------------------------

// Escapes & < > ' " with the five predefined entities and control characters (below U+0020)
// with decimal character references.
std::string XmlEscape(std::string_view text);

// One element with attributes in the given order, written as a single empty-element tag:
// <NAME A1="v1" A2="v2"/>. Values are escaped.
using AttributeList = std::vector<std::pair<std::string, std::string>>;
std::string EmptyElementTag(std::string_view name, const AttributeList& attributes);

// The element node (with its children) as one line: no declaration, no whitespace between
// elements, attributes in document order, values escaped, childless elements as empty-element
// tags.
std::string WriteElement(pugi::xml_node node);

// The reply line content: the eight pieces joined. The object and command names are escaped
// (unchanged for names without special characters); result is inserted as it stands.
std::string BuildReply(std::string_view objectName, std::string_view commandName,
                       std::string_view result);

// True for a reply to a command clients poll (GETSTREAMSTATUS, GETMETRICS): the service
// writes no log line about it.
bool IsPolledReply(std::string_view reply);

// A request as the configuration program writes it: root VXAPPCLIENT, VXOBJECTCOUNT with NAME,
// VXCOMMAND with NAME, and, when parameters are given, a PARAMETERS element with them.
std::string BuildRequest(std::string_view objectName, std::string_view commandName,
                         const AttributeList* parameters = nullptr);

// The REPLY element of a configuration reply for the given settings: OSTATUS and the eleven
// values in their order, then DEVICENAME, then STREAMSTATE (last, so that clients reading by
// position are unaffected).
std::string BuildConfigReply(const ServiceSettings& settings, StreamState state);

// The value of row in settings as the eleven-attribute commands spell it.
std::string ProtocolValueText(const ServiceSettings& settings, const SettingRow& row);
// Reads row's value from text spelled as the eleven-attribute commands spell it, without the
// value checks (see CheckValue). False when the text cannot be read as the row's type.
bool ReadProtocolValue(const SettingRow& row, std::string_view text, ServiceSettings& settings);

// One setting as GETSETTINGS and SETSETTINGS carry it.
struct SettingValue {
  std::string section;
  std::string key;
  std::string value;  // as the file spells it
};
// The result of GETSETTINGS (and of a successful SETSETTINGS): <SETTINGS COUNT="n"> with one
// <SETTING SECTION="Main" KEY="MulticastIP" VALUE="..."/> per row of the file, in table order.
std::string BuildSettingsReply(const ServiceSettings& settings);
// The -1001 STATUS of a SETSETTINGS, with KEY naming the first refused Section.Key.
std::string BuildRefusedKeyStatus(std::string_view qualifiedKey);

// The result of LISTAUDIODEVICES: <DEVICES COUNT="n"><DEVICE NAME="..."/>...</DEVICES>, the
// names in the order given, escaped. An empty list is <DEVICES COUNT="0"/>.
std::string BuildDeviceListReply(const std::vector<std::string>& names);

// The result of GETSTREAMSDP: <SDP TEXT="..."/>, the description's line ends written as
// character references so that it stays on one line.
std::string BuildStreamSdpReply(const std::string& sdp);

// The result of GETMETRICS: <METRICS TEXT="..."/>, the Prometheus text with its line ends
// written as character references so that it stays on one line.
std::string BuildMetricsReply(const std::string& text);

// StreamSource::main -> "main", fallback -> "fallback", none -> "none".
const char* StreamSourceProtocolText(StreamSource source);
// The result of GETSTREAMSTATUS: <STREAMSTATUS STATE=".." SOURCE=".." LEVELRMS="-20.0"
// LEVELPEAK="-17.0" SILENTSECONDS=".." PACKETS=".." OCTETS=".." RUNSECONDS=".." LOSSES=".."
// LASTLOSS=".." RECEIVERS=".." WORSTLOSS="0.0" WORSTJITTER="0.0"/>, in that order; levels,
// the worst loss (percent) and the worst jitter (ms) with one decimal. With receivers the element
// holds one <RECEIVER SSRC=".." ADDRESS=".." FRACTIONLOST="0.0" CUMULATIVELOST=".."
// JITTERMS="0.0" LASTSEEN="0.0"/> per receiver, in the order given.
std::string BuildStreamStatusReply(const StreamStatus& status);

// ---- Client side -----------------------------------------------------------------------------

// Reads a GETSTREAMSTATUS result by attribute name (later attributes are ignored) with its
// RECEIVER children (the count and worst figures follow from them). False for
// anything else, such as the plain success STATUS of a service that does not know the command,
// or a value that cannot be read.
bool ReadStreamStatus(pugi::xml_node result, StreamStatus& status);

// Reads a GETSTREAMSDP result. False for anything else, such as the plain success STATUS of a
// service that does not know the command.
bool ReadStreamSdp(pugi::xml_node result, std::string& sdp);

// Reads a GETMETRICS result. False for anything else, such as the plain success STATUS of a
// service that does not know the command.
bool ReadMetrics(pugi::xml_node result, std::string& text);

// TOGGLESTREAMING asking for the state active.
std::string BuildToggleRequest(bool active);
// The PARAMETERS of TOGGLESTREAMING asking for the state active.
AttributeList ToggleParameters(bool active);
// The PARAMETERS of UPDATESETTINGS: the eleven values of settings in their order.
AttributeList UpdateParameters(const ServiceSettings& settings);
// UPDATESETTINGS carrying the eleven values of settings in their order.
std::string BuildUpdateRequest(const ServiceSettings& settings);

// GETSETTINGS.
std::string BuildGetSettingsRequest();
// SETSETTINGS with one SETTING child per value.
std::string BuildSetSettingsRequest(const std::vector<SettingValue>& values);
// Reads a SETTINGS result. False for anything else (such as the plain success STATUS of a
// service that does not know the command).
bool ReadSettingsReply(pugi::xml_node result, std::vector<SettingValue>& values);

// What a configuration reply says.
struct ConfigValues {
  ServiceSettings settings;
  bool hasDeviceName = false;  // the reply carried DEVICENAME
  std::string streamState;     // STREAMSTATE as sent; empty when the service sent none
};
// Reads a configuration REPLY element: the eleven values by position (the first, OSTATUS, is
// not looked at), then the later additions DEVICENAME and STREAMSTATE by name. False when the element has
// fewer than eleven attributes or a number or boolean cannot be read.
bool ReadConfigReply(pugi::xml_node result, ConfigValues& values);
// What a reader of a configuration reply does with a value that cannot be read as its row's
// type: true when it has put a value of its own into settings (or left the one there), false
// when the reply is not taken.
using UnreadableValueRule =
    std::function<bool(const SettingRow& row, std::string_view text, ServiceSettings& settings)>;
// ReadConfigReply on a copy that is there already: starts from values.settings as they stand
// (a reply without DEVICENAME keeps the copy's device name) and asks unreadable about each value
// that cannot be read. values is changed only when the reply is taken.
bool UpdateFromConfigReply(pugi::xml_node result, ConfigValues& values, const UnreadableValueRule& unreadable);
// The stream state a reply reports: STREAMSTATE when the service sent it, otherwise
// "Streaming" while streaming is switched on and "Off" when not.
std::string ReportedStreamState(const ConfigValues& values);
