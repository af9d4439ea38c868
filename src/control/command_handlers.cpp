#include "control/command_handlers.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "common/settings.h"
#include "common/protocol.h"
#include "common/stream_sdp.h"
#include "common/settings_values.h"
#include "common/log.h"
#include "platform/capture.h"

namespace {

// The PARAMETERS element of a request (its third child); empty when absent.
pugi::xml_node Parameters(const pugi::xml_document& request) {
  return ChildAt(request.document_element(), 3);
}

// Stores value into field when it differs; notes the change.
template <typename T>
void Apply(T& field, const T& value, bool& changed) {
  if (field != value) {
    field = value;
    changed = true;
  }
}

}  // namespace

bool ProcessRequest(const std::string& line, std::string& reply, const StreamStatusBoard& status) {
  pugi::xml_document doc;
  std::string error;
  if (!ParseMessage(line, doc, error)) throw std::runtime_error(error);
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != kRootRequest) return false;

  WriteLog("Processing command");
  std::string result;
  const pugi::xml_node object = ChildAt(root, 1);
  if (!object) throw std::runtime_error("Request holds no object element");
  if (AttributeAt(object, 1) == kObjectMain) result = DispatchCommand(doc, status);
  WriteLog("Processing response: " + result);
  if (result.empty()) result = kStatusSuccess;

  const pugi::xml_node command = ChildAt(root, 2);
  if (!command) {
    WriteLog("Unexpected XML response from server. Node count less than 2." + line);
    throw std::runtime_error("Request holds no command element");
  }
  reply = BuildReply(AttributeAt(object, 1), AttributeAt(command, 1), result);
  return true;
}

std::string DispatchCommand(const pugi::xml_document& request, const StreamStatusBoard& status) {
  std::string result;
  const pugi::xml_node command = ChildAt(request.document_element(), 2);
  if (!command) throw std::runtime_error("Request holds no command element");
  const std::string name = AttributeAt(command, 1);
  if (name == kCmdGetConfigSettings)
    result = HandleGetConfigSettings(status);
  else if (name == kCmdUpdateSettings)
    result = HandleUpdateSettings(request);
  else if (name == kCmdToggleStreaming)
    result = HandleToggleStreaming(request);
  else if (name == kCmdGetAudioDevices)
    result = HandleGetAudioDevices();
  else if (name == kCmdListAudioDevices)
    result = HandleListAudioDevices();
  else if (name == kCmdGetStreamSdp)
    result = HandleGetStreamSdp();
  return result;
}

std::string HandleGetConfigSettings(const StreamStatusBoard& status) {
  WriteLog("MainFunctions: Getting configuration from server");
  std::lock_guard<std::mutex> lock(SettingsLock());
  // A switch takes effect in the service body a moment after its reply: until then the wanted
  // state counts, so that a stream being switched off reads Off and one being switched on (or
  // not started yet) reads Waiting, never the other way round.
  StreamState state = status.State();
  if (!Settings.StreamActive)
    state = ssOff;
  else if (state == ssOff)
    state = ssWaiting;
  return BuildConfigReply(Settings, state);
}

std::string HandleUpdateSettings(const pugi::xml_document& request) {
  // The whole read-change-save, its log lines included, is one step for other connections.
  std::lock_guard<std::mutex> lock(SettingsLock());
  WriteLog("Updating settings");
  const pugi::xml_node params = Parameters(request);
  if (!params) return kStatusInvalidSettings;

  ServiceSettings wanted;
  wanted.MulticastIP = AttributeAt(params, 1);
  wanted.InterfaceIP = AttributeAt(params, 3);
  const std::string filterText = AttributeAt(params, 5);
  wanted.AudioInput = AttributeAt(params, 8);
  wanted.DeviceName = AttributeAt(params, 11);
  std::int32_t format = 0;
  if (!ParseProtocolInteger(AttributeAt(params, 2), wanted.MulticastPort) ||
      !ParseProtocolInteger(AttributeAt(params, 4), wanted.TTL) ||
      !ParseProtocolInteger(AttributeAt(params, 6), wanted.PacketSize) ||
      !ParseProtocolBoolean(AttributeAt(params, 7), wanted.StreamActive) ||
      !ParseProtocolInteger(AttributeAt(params, 9), wanted.Amplification) ||
      !ParseProtocolInteger(AttributeAt(params, 10), format))
    return kStatusInvalidSettings;
  // Only values the file can hold and the stream can use; texts are stored trimmed.
  if (!CheckSettingsValues(wanted) || !CheckAudioFilterText(filterText)) return kStatusInvalidSettings;
  wanted.AudioFilter = AudioFilterFromProtocolText(filterText);
  wanted.AudioFormat = static_cast<AudioFormatCode>(static_cast<std::uint32_t>(format) & 0xFF);
  // A device name with characters the line cannot carry reaches a client, and comes back from
  // it, in its wire form ("?" for each): that is the current device, which stays as it is.
  if (wanted.DeviceName != Settings.DeviceName && wanted.DeviceName == ToWireText(Settings.DeviceName))
    wanted.DeviceName = Settings.DeviceName;

  try {
    bool changed = false;
    Apply(Settings.MulticastIP, wanted.MulticastIP, changed);
    Apply(Settings.MulticastPort, wanted.MulticastPort, changed);
    Apply(Settings.InterfaceIP, wanted.InterfaceIP, changed);
    Apply(Settings.TTL, wanted.TTL, changed);
    Apply(Settings.AudioFilter, wanted.AudioFilter, changed);
    Apply(Settings.PacketSize, wanted.PacketSize, changed);
    Apply(Settings.StreamActive, wanted.StreamActive, changed);
    Apply(Settings.AudioInput, wanted.AudioInput, changed);
    Apply(Settings.Amplification, wanted.Amplification, changed);
    Apply(Settings.AudioFormat, wanted.AudioFormat, changed);
    Apply(Settings.DeviceName, wanted.DeviceName, changed);
    if (changed) RestartRequested.Raise();

    WriteLog("Device Name: " + Settings.DeviceName);
    WriteLog("Multicast IP: " + Settings.MulticastIP);
    WriteLog("Multicast Port: " + std::to_string(Settings.MulticastPort));
    WriteLog("Interface IP: " + Settings.InterfaceIP);
    WriteLog("TTL: " + std::to_string(Settings.TTL));
    WriteLog("Audio Filter: " + filterText);
    WriteLog("Packet Size: " + std::to_string(Settings.PacketSize));
    WriteLog(std::string("Stream Active: ") + ProtocolBooleanText(Settings.StreamActive));
    WriteLog("Audio Input: " + Settings.AudioInput);
    WriteLog("Amplification: " + std::to_string(Settings.Amplification));
    WriteLog(Settings.AudioFormat == g722 ? "Audio Format: g722" : "Audio Format: g711u");

    SaveSettings();
  } catch (const std::exception& e) {
    WriteLog(e.what());
    return kStatusUpdateFailed;
  }
  return kStatusSuccess;
}

std::string HandleToggleStreaming(const pugi::xml_document& request) {
  const pugi::xml_node params = Parameters(request);
  bool active = false;
  if (!params || !ParseProtocolBoolean(AttributeAt(params, 1), active)) return kStatusInvalidSettings;

  std::lock_guard<std::mutex> lock(SettingsLock());
  WriteLog(active ? "Starting streaming" : "Stopping streaming");
  if (Settings.StreamActive != active) {
    Settings.StreamActive = active;
    RestartRequested.Raise();
  }
  try {
    SaveSettings();
  } catch (const std::exception& e) {
    // The new state stays in force; the client learns that it was not saved.
    WriteLog(e.what());
    return kStatusUpdateFailed;
  }
  return kStatusSuccess;
}

std::string HandleGetAudioDevices() {
  for (const std::string& name : GetAudioDevices()) WriteLog(name);
  return {};
}

std::string HandleListAudioDevices() { return BuildDeviceListReply(GetAudioDevices()); }

std::string HandleGetStreamSdp() {
  ServiceSettings settings;
  std::string sessionName;
  {
    std::lock_guard<std::mutex> lock(SettingsLock());
    settings = Settings;
    sessionName = Announce.SessionName;
  }
  return BuildStreamSdpReply(BuildStreamSdp(
      DescribeStream(settings, sessionName, AnnounceOriginAddress(settings.InterfaceIP))));
}
