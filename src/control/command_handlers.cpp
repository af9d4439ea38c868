#include "control/command_handlers.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "common/aes67_profile.h"
#include "common/log.h"
#include "common/protocol.h"
#include "common/session_descriptions.h"
#include "common/settings_store.h"
#include "common/stream_format.h"
#include "common/stream_metrics.h"
#include "common/stream_sdp.h"

namespace {

// Log lines of the handlers, written exactly so.
constexpr const char* kLogProcessing = "Processing command";
constexpr const char* kLogResponse = "Processing response: ";
constexpr const char* kLogFewerNodes = "Unexpected XML response from server. Node count less than 2.";
constexpr const char* kLogGetConfig = "MainFunctions: Getting configuration from server";
constexpr const char* kLogUpdating = "Updating settings";
constexpr const char* kLogStarting = "Starting streaming";
constexpr const char* kLogStopping = "Stopping streaming";

// The PARAMETERS element of a request (its third child); empty when absent.
pugi::xml_node Parameters(const pugi::xml_document& request) { return ChildAt(request.document_element(), 3); }

// The per-value lines of an accepted UPDATESETTINGS, in their order. The filter is logged as
// the client spelled it.
void LogUpdatedValues(const ServiceSettings& s, const std::string& filterText) {
  WriteLog("Device Name: " + s.DeviceName);
  WriteLog("Multicast IP: " + s.MulticastIP);
  WriteLog("Multicast Port: " + std::to_string(s.MulticastPort));
  WriteLog("Interface IP: " + s.InterfaceIP);
  WriteLog("TTL: " + std::to_string(s.TTL));
  WriteLog("Audio Filter: " + filterText);
  WriteLog("Packet Size: " + std::to_string(s.PacketSize));
  WriteLog(std::string("Stream Active: ") + ProtocolBooleanText(s.StreamActive));
  WriteLog("Audio Input: " + s.AudioInput);
  WriteLog("Amplification: " + std::to_string(s.Amplification));
  WriteLog(std::string("Audio Format: ") + FindStreamFormat(s.AudioFormat).name);
}

}  // namespace

const CommandHandlers::Command CommandHandlers::kCommands[] = {
    {kCmdGetConfigSettings, &CommandHandlers::GetConfigSettings},
    {kCmdUpdateSettings, &CommandHandlers::UpdateSettings},
    {kCmdToggleStreaming, &CommandHandlers::ToggleStreaming},
    {kCmdGetAudioDevices, &CommandHandlers::GetAudioDevices},
    {kCmdListAudioDevices, &CommandHandlers::ListAudioDevices},
    {kCmdGetStreamSdp, &CommandHandlers::GetStreamSdp},
    {kCmdGetSettings, &CommandHandlers::GetSettings},
    {kCmdSetSettings, &CommandHandlers::SetSettings},
    {kCmdGetStreamStatus, &CommandHandlers::GetStreamStatus},
    {kCmdGetMetrics, &CommandHandlers::GetMetrics},
};

bool CommandHandlers::ProcessRequest(const std::string& line, std::string& reply) {
  pugi::xml_document doc;
  std::string error;
  if (!ParseMessage(line, doc, error)) throw std::runtime_error(error);
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != kRootRequest) return false;

  // Clients poll the stream status, the metrics and the settings table (the window reads the
  // channel count with its regular check) often: these requests write no lines.
  const std::string commandName = AttributeAt(ChildAt(root, 2), 1);
  const bool logged =
      commandName != kCmdGetStreamStatus && commandName != kCmdGetMetrics && commandName != kCmdGetSettings;
  if (logged) WriteLog(kLogProcessing);
  std::string result;
  const pugi::xml_node object = ChildAt(root, 1);
  if (!object) throw std::runtime_error("Request holds no object element");
  if (AttributeAt(object, 1) == kObjectMain) result = Dispatch(doc);
  if (logged) WriteLog(kLogResponse + result);
  if (result.empty()) result = kStatusSuccess;

  const pugi::xml_node command = ChildAt(root, 2);
  if (!command) {
    WriteLog(kLogFewerNodes + line);
    throw std::runtime_error("Request holds no command element");
  }
  reply = BuildReply(AttributeAt(object, 1), AttributeAt(command, 1), result);
  return true;
}

std::string CommandHandlers::Dispatch(const pugi::xml_document& request) {
  const pugi::xml_node command = ChildAt(request.document_element(), 2);
  if (!command) throw std::runtime_error("Request holds no command element");
  const std::string name = AttributeAt(command, 1);
  for (const Command& c : kCommands)
    if (name == c.name) return (this->*c.handle)(request);
  return {};
}

StreamState CommandHandlers::ReportedState(const ServiceSettings& settings) const {
  // A switch takes effect in the service body a moment after its reply: until then the wanted
  // state counts, so that a stream being switched off reads Off and one being switched on (or
  // not started yet) reads Waiting, never the other way round.
  const StreamState state = context_.streamState ? context_.streamState() : ssOff;
  if (!settings.StreamActive) return ssOff;
  return state == ssOff ? ssWaiting : state;
}

// <VXCOMMAND NAME="GETCONFIGSETTINGS"/>
//   -> <REPLY OSTATUS="O" MULTICASTIP="224.10.1.1" ... DEVICENAME="..." STREAMSTATE="Off"/>
std::string CommandHandlers::GetConfigSettings(const pugi::xml_document&) {
  WriteLog(kLogGetConfig);
  const ServiceSettings settings = context_.settings.Snapshot();
  return BuildConfigReply(settings, ReportedState(settings));
}

// <VXCOMMAND NAME="UPDATESETTINGS"/><PARAMETERS MULTICASTIP="239.1.1.1" MULTICASTPORT="5004" ...
//   DEVICENAME="USB Mic"/>  -> <STATUS OSTATUS="0"/>, or -1001 (a value refused), -1002 (not saved)
// The eleven values by position; any change restarts the stream.
std::string CommandHandlers::UpdateSettings(const pugi::xml_document& request) {
  auto change = context_.settings.BeginChange();
  WriteLog(kLogUpdating);
  const pugi::xml_node params = Parameters(request);
  if (!params) return kStatusInvalidSettings;

  const ServiceSettings& current = change.Current();
  ServiceSettings wanted = current;
  std::string filterText;
  for (const SettingRow* row : ConfigAttributeRows()) {
    const std::string text = AttributeAt(params, row->position);
    if (row->type == SettingType::audioFilter) filterText = text;
    if (!ReadProtocolValue(*row, text, wanted) || !CheckValue(*row, wanted).empty()) return kStatusInvalidSettings;
  }
  if (Aes67Conflict(wanted) != nullptr) return kStatusInvalidSettings;
  // A device name with characters an older client's line cannot carry reaches it, and comes
  // back from it, in that form ("?" for each): that is the current device, which stays.
  if (wanted.DeviceName != current.DeviceName && wanted.DeviceName == ToWireText(current.DeviceName))
    wanted.DeviceName = current.DeviceName;

  LogUpdatedValues(wanted, filterText);
  std::string error;
  if (!change.Commit(wanted, /*restart=*/true, error)) {
    WriteLog(error);
    return kStatusUpdateFailed;
  }
  return kStatusSuccess;
}

// <VXCOMMAND NAME="TOGGLESTREAMING"/><PARAMETERS STREAMACTIVE="True"/>  -> <STATUS OSTATUS="0"/>
// The switch takes effect also when it cannot be saved (then -1002), so that streaming can be
// switched off on a full disk.
std::string CommandHandlers::ToggleStreaming(const pugi::xml_document& request) {
  const pugi::xml_node params = Parameters(request);
  bool active = false;
  if (!params || !ParseProtocolBoolean(AttributeAt(params, 1), active)) return kStatusInvalidSettings;

  auto change = context_.settings.BeginChange();
  WriteLog(active ? kLogStarting : kLogStopping);
  ServiceSettings wanted = change.Current();
  wanted.StreamActive = active;
  std::string error;
  if (!change.CommitEvenUnsaved(wanted, /*restart=*/true, error)) {
    WriteLog(error);
    return kStatusUpdateFailed;
  }
  return kStatusSuccess;
}

// <VXCOMMAND NAME="GETAUDIODEVICES"/>  -> <STATUS OSTATUS="0"/>; the names go to the log.
std::string CommandHandlers::GetAudioDevices(const pugi::xml_document&) {
  if (context_.listDevices)
    for (const std::string& name : context_.listDevices()) WriteLog(name);
  return {};
}

// <VXCOMMAND NAME="LISTAUDIODEVICES"/>  -> <DEVICES COUNT="2"><DEVICE NAME="USB Mic"/>...</DEVICES>
std::string CommandHandlers::ListAudioDevices(const pugi::xml_document&) {
  return BuildDeviceListReply(context_.listDevices ? context_.listDevices() : std::vector<std::string>{});
}

// <VXCOMMAND NAME="GETSTREAMSDP"/>  -> <SDP TEXT="v=0&#13;&#10;o=- ..."/>
std::string CommandHandlers::GetStreamSdp(const pugi::xml_document&) {
  return BuildStreamSdpReply(context_.descriptions.Describe(context_.settings.Snapshot()));
}

// <VXCOMMAND NAME="GETSETTINGS"/>
//   -> <SETTINGS COUNT="12"><SETTING SECTION="Main" KEY="StreamActive" VALUE="0"/>...</SETTINGS>
std::string CommandHandlers::GetSettings(const pugi::xml_document&) {
  return BuildSettingsReply(context_.settings.Snapshot());
}

// <VXCOMMAND NAME="SETSETTINGS"/><PARAMETERS><SETTING SECTION="Main" KEY="TTL" VALUE="4"/>
//   <SETTING SECTION="Announce" KEY="SAP" VALUE="1"/></PARAMETERS>
//   -> <SETTINGS COUNT="12">...the values now in force...</SETTINGS>
//   or <STATUS OSTATUS="E" CODE="-1001" MESSAGE="WARNING: Invalid settings" KEY="Main.TTL"/>
// Every value is checked before any is applied; one save; the stream restarts once when a row
// that restarts it changed.
std::string CommandHandlers::SetSettings(const pugi::xml_document& request) {
  const pugi::xml_node params = Parameters(request);
  if (!params || !params.child(kElementSetting)) return kStatusInvalidSettings;

  auto change = context_.settings.BeginChange();
  ServiceSettings wanted = change.Current();
  for (pugi::xml_node n = params.child(kElementSetting); n; n = n.next_sibling(kElementSetting)) {
    const std::string section = n.attribute(kAttributeSection).value();
    const std::string key = n.attribute(kAttributeKey).value();
    const SettingRow* row = FindSettingRow(section, key);
    if (row == nullptr || row->fileOnly) return BuildRefusedKeyStatus(section + "." + key);
    if (!SetFromFileText(*row, n.attribute(kAttributeValue).value(), wanted).empty())
      return BuildRefusedKeyStatus(std::string(row->section) + "." + std::string(row->key));
  }
  // While AES67 is enabled the stream must fit its profile: the setting that keeps it out is named.
  if (const SettingRow* row = Aes67Conflict(wanted))
    return BuildRefusedKeyStatus(std::string(row->section) + "." + std::string(row->key));
  for (const SettingRow& row : SettingRows())
    if (ValuesDiffer(row, change.Current(), wanted))
      WriteLog("Setting " + std::string(row.section) + "." + std::string(row.key) + "=" + FileText(wanted, row));
  std::string error;
  if (!change.Commit(wanted, StreamSettingsDiffer(change.Current(), wanted), error)) {
    WriteLog(error);
    return kStatusUpdateFailed;
  }
  return BuildSettingsReply(change.Current());
}

// <VXCOMMAND NAME="GETSTREAMSTATUS"/>
//   -> <STREAMSTATUS STATE="Streaming" SOURCE="main" LEVELRMS="-20.0" LEVELPEAK="-17.0"
//      SILENTSECONDS="0" PACKETS="1500" OCTETS="240000" RUNSECONDS="30" LOSSES="0" LASTLOSS=""
//      CLOCK="ptp" GRANDMASTER="39-A7-94-FF-FE-07-CB-D0"/>
// Written to no log: clients poll it.
std::string CommandHandlers::GetStreamStatus(const pugi::xml_document&) {
  return BuildStreamStatusReply(ReportedStatus());
}

StreamStatus CommandHandlers::ReportedStatus() const {
  StreamStatus status = context_.streamStatus ? context_.streamStatus() : StreamStatus{};
  status.state = ReportedState(context_.settings.Snapshot());
  status.clock = context_.descriptions.Clock();
  if (status.state == ssOff) status.source = StreamSource::none;
  return status;
}

std::string CommandHandlers::MetricsText() const {
  return ::MetricsText(StreamMetricsFigures(ReportedStatus(), context_.serviceStartSeconds));
}

// <VXCOMMAND NAME="GETMETRICS"/>
//   -> <METRICS TEXT="# HELP tolvane_stream_state ...&#10;# TYPE ...&#10;..."/>
// The text of the metrics file, also when no file is written. Written to no log: collectors
// poll it.
std::string CommandHandlers::GetMetrics(const pugi::xml_document&) { return BuildMetricsReply(MetricsText()); }
