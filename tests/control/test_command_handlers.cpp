#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "common/stream_sdp.h"
#include "control/control_test.h"
#include "control/command_handlers.h"
#include "platform/capture.h"

namespace {

pugi::xml_document Parse(const std::string& line) {
  pugi::xml_document doc;
  std::string error;
  EXPECT_TRUE(ParseMessage(line, doc, error)) << line << ": " << error;
  return doc;
}

// The eleven UPDATESETTINGS values, in their order.
using Values = std::vector<std::string>;
const Values kDefaults = {"224.10.1.1", "9876", "192.168.2.255", "128", "NONE", "160",
                           "False",      "",     "100",           "0",   "Default Recording Device"};

std::string UpdateRequest(const Values& values) {
  AttributeList p;
  for (std::size_t i = 0; i < values.size(); ++i) p.emplace_back(kUpdateParameterNames[i], values[i]);
  return BuildRequest("MAIN", kCmdUpdateSettings, &p);
}

Values With(Values v, std::size_t position, const std::string& value) {
  v[position - 1] = value;
  return v;
}

std::string ToggleRequest(const char* value) {
  const AttributeList p = {{"STREAMACTIVE", value}};
  return BuildRequest("MAIN", kCmdToggleStreaming, &p);
}

// Messages after the last "Updating settings".
std::vector<std::string> LinesAfterUpdate(const ServiceFolder& f) {
  const auto all = f.Messages();
  std::vector<std::string> out;
  for (const auto& m : all) {
    if (m == "Updating settings") out.clear();
    out.push_back(m);
  }
  return out;
}

class Handlers : public ::testing::Test {
protected:
  ServiceFolder folder;
  StreamStatusBoard streamStatus;
};

TEST_F(Handlers, UpdateLogsElevenLinesInOrderAndStoresTheValues) {
  const Values v = {"239.0.0.9", "$2A", "10.0.0.255", " 4",  "Band", "320",
                     "1",         "Mic", "150",        "258", "Monitor of Null Output"};
  EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(v))), kStatusSuccess);
  ASSERT_TRUE(folder.WaitForMessage("Audio Format: g722"));
  EXPECT_EQ(LinesAfterUpdate(folder),
            (std::vector<std::string>{"Updating settings", "Device Name: Monitor of Null Output",
                                      "Multicast IP: 239.0.0.9", "Multicast Port: 42",
                                      "Interface IP: 10.0.0.255", "TTL: 4", "Audio Filter: Band",
                                      "Packet Size: 320", "Stream Active: True", "Audio Input: Mic",
                                      "Amplification: 150", "Audio Format: g722"}));
  EXPECT_EQ(Settings.AudioFilter, afNoise);
  EXPECT_EQ(Settings.AudioFormat, g722);
  EXPECT_EQ(Settings.MulticastPort, 42);
  EXPECT_TRUE(RestartRequested.Pending());
  const std::string file = folder.SettingsText();
  EXPECT_NE(file.find("AudioFilter=afNoise"), std::string::npos) << file;
  EXPECT_NE(file.find("StreamActive=1"), std::string::npos) << file;
  EXPECT_NE(file.find("AudioFormat=2"), std::string::npos) << file;
  EXPECT_NE(file.find("DeviceName=Monitor of Null Output"), std::string::npos) << file;
  EXPECT_EQ(file.find("Mic"), std::string::npos) << "AudioInput is never written";
}

TEST_F(Handlers, AudioFormatKeepsLowEightBitsAndLogsOnlyG722ByName) {
  struct Case {
    const char* sent;
    AudioFormatCode stored;
    const char* logged;
  };
  for (const Case& c : {Case{"4", pcmmp3, "Audio Format: g711u"}, Case{"258", g722, "Audio Format: g722"},
                         Case{"1", g711a, "Audio Format: g711u"}, Case{"-1", static_cast<AudioFormatCode>(255), "Audio Format: g711u"}}) {
    EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(With(kDefaults, 10, c.sent)))), kStatusSuccess);
    EXPECT_EQ(Settings.AudioFormat, c.stored) << c.sent;
    ASSERT_TRUE(WaitFor([&] { const auto l = LinesAfterUpdate(folder); return l.size() == 12 && l[11] == c.logged; })) << c.sent;
  }
}

TEST_F(Handlers, UnreadableValuesAnswerInvalidAndChangeNothing) {
  folder.folder().Write(kSettingsFileName, "; kept as it is\n[Main]\nMulticastPort=9876\n");
  const std::string before = folder.SettingsText();
  const std::vector<std::string> requests = {
      UpdateRequest(With(kDefaults, 6, "abc")),
      UpdateRequest(With(kDefaults, 2, "abc")),
      UpdateRequest(With(kDefaults, 4, "")),
      UpdateRequest(With(kDefaults, 7, "yes")),
      UpdateRequest(With(kDefaults, 9, "1.5")),
      UpdateRequest(With(kDefaults, 10, "99999999999")),
      UpdateRequest(Values(kDefaults.begin(), kDefaults.begin() + 9)),  // 9 attributes
      BuildRequest("MAIN", kCmdUpdateSettings),                        // no PARAMETERS
  };
  Settings.MulticastIP = "changed before";
  for (const auto& r : requests) {
    EXPECT_EQ(HandleUpdateSettings(Parse(r)), kStatusInvalidSettings) << r;
  }
  EXPECT_EQ(Settings.MulticastIP, "changed before");
  EXPECT_FALSE(RestartRequested.Pending());
  EXPECT_EQ(folder.SettingsText(), before);
  ShutdownLogging();
  EXPECT_EQ(folder.CountStartingWith("Updating settings"), requests.size());
  EXPECT_EQ(folder.CountStartingWith("Device Name"), 0u);
}

// Values the file cannot hold or the stream cannot use, as a client's request line carries
// them (character references arrive as the characters they stand for).
TEST_F(Handlers, HostileValuesAnswerInvalidAndChangeNothing) {
  folder.folder().Write(kSettingsFileName, "; kept as it is\r\n[Main]\r\nMulticastPort=9876\r\n");
  const std::string before = folder.SettingsText();
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {1, "224.10.1.1&#10;MulticastPort=5004&#10;TTL=255"}, {11, "&#10;[Evil]"}, {11, "Mic&#13;"},
      {11, "a&#27;[2Jb"}, {11, "a&#127;"}, {8, "in&#9;put"}, {3, "10.0.0.255&#10;"}, {5, "NONE&#10;"},
      {1, ""}, {1, "   "}, {2, "70000"}, {2, "-1"}, {2, "0"}, {4, "256"}, {4, "-5"},
      {6, "159"}, {6, "801"}, {9, "-1"}, {9, "201"}};
  for (const auto& [pos, value] : cases) {
    std::string line = UpdateRequest(With(kDefaults, pos, "@@"));
    line.replace(line.find("@@"), 2, value);  // the raw text, references unresolved
    EXPECT_EQ(HandleUpdateSettings(Parse(line)), kStatusInvalidSettings) << value;
  }
  EXPECT_EQ(Settings.MulticastIP, "224.10.1.1");
  EXPECT_EQ(Settings.MulticastPort, 9876);
  EXPECT_EQ(Settings.DeviceName, kDefaultRecordingDevice);
  EXPECT_FALSE(RestartRequested.Pending());
  EXPECT_EQ(folder.SettingsText(), before);
  ShutdownLogging();
  EXPECT_EQ(folder.CountStartingWith("Updating settings"), cases.size());
  EXPECT_EQ(folder.CountStartingWith("Device Name"), 0u);
}

TEST_F(Handlers, TextsAreStoredTrimmedAndRangeEndsAccepted) {
  const Values v = {" 239.0.0.9 ", "65535", " 10.0.0.255", "255", "NONE", "800",
                     "False",       " Mic ", "200",         "0",   "  USB Mic  "};
  ASSERT_EQ(HandleUpdateSettings(Parse(UpdateRequest(v))), kStatusSuccess);
  EXPECT_EQ(Settings.MulticastIP, "239.0.0.9");
  EXPECT_EQ(Settings.InterfaceIP, "10.0.0.255");
  EXPECT_EQ(Settings.AudioInput, "Mic");
  EXPECT_EQ(Settings.DeviceName, "USB Mic");
  const std::string file = folder.SettingsText();
  EXPECT_NE(file.find("\nMulticastIP=239.0.0.9\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\nDeviceName=USB Mic\n"), std::string::npos) << file;
  const Values low = {"239.0.0.9", "1", "", "0", "NONE", "160", "False", "", "0", "0", ""};
  EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(low))), kStatusSuccess);
}

TEST_F(Handlers, TenAttributesLeaveTheDeviceNameEmpty) {
  EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(Values(kDefaults.begin(), kDefaults.begin() + 10)))),
            kStatusSuccess);
  EXPECT_EQ(Settings.DeviceName, "");
  EXPECT_TRUE(RestartRequested.Pending());
}

// A client can only send back "?" for the letters of a name the line cannot carry; an update
// of other values then keeps the service's device instead of switching to an unknown name.
TEST_F(Handlers, DeviceNameSentBackInItsWireFormKeepsTheDevice) {
  Settings.DeviceName = "Micro int\xC3\xA9gr\xC3\xA9";
  ASSERT_EQ(HandleUpdateSettings(Parse(UpdateRequest(With(kDefaults, 11, "Micro int?gr?")))), kStatusSuccess);
  EXPECT_EQ(Settings.DeviceName, "Micro int\xC3\xA9gr\xC3\xA9");
  EXPECT_EQ(Settings.MulticastIP, "224.10.1.1");
  ASSERT_EQ(HandleUpdateSettings(Parse(UpdateRequest(With(kDefaults, 11, "Micro int?gr")))), kStatusSuccess);
  EXPECT_EQ(Settings.DeviceName, "Micro int?gr");
}

TEST_F(Handlers, RestatingTheSettingsSavesWithoutRestart) {
  ASSERT_FALSE(folder.SettingsExists());
  EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(kDefaults))), kStatusSuccess);
  EXPECT_FALSE(RestartRequested.Pending());
  EXPECT_TRUE(folder.SettingsExists());
}

TEST_F(Handlers, EachSingleChangeRequestsARestart) {
  const std::vector<std::pair<std::size_t, std::string>> changes = {
      {1, "224.10.1.2"}, {2, "9877"}, {3, "192.168.2.254"}, {4, "1"},   {5, "BAND"}, {6, "161"},
      {7, "True"},       {8, "x"},    {9, "99"},            {10, "2"},  {11, "Other"}, {11, "default recording device"},
      {3, ""}, {5, "none"}};
  for (const auto& [pos, value] : changes) {
    SetDefaultSettings();
    Settings.Amplification = 100;
    Settings.AudioFormat = g711u;
    Settings.DeviceName = kDefaultRecordingDevice;
    RestartRequested.Take();
    EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(With(kDefaults, pos, value)))), kStatusSuccess);
    EXPECT_TRUE(RestartRequested.Pending()) << pos << "=" << value;
  }
}

TEST_F(Handlers, AudioInputChangeRestartsButLeavesTheFileAsItWas) {
  ASSERT_EQ(HandleUpdateSettings(Parse(UpdateRequest(kDefaults))), kStatusSuccess);
  const std::string before = folder.SettingsText();
  EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(With(kDefaults, 8, "Line 2")))), kStatusSuccess);
  EXPECT_TRUE(RestartRequested.Pending());
  EXPECT_EQ(Settings.AudioInput, "Line 2");
  EXPECT_EQ(folder.SettingsText(), before);
}

TEST_F(Handlers, ToggleSetsTheWantedStateAndRestartsOnlyOnChange) {
  struct Case {
    bool before;
    const char* sent;
    bool after;
    bool restart;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {false, "True", true, true, "Starting streaming"},  {true, "True", true, false, "Starting streaming"},
      {true, "False", false, true, "Stopping streaming"}, {false, "false", false, false, "Stopping streaming"},
      {false, "1", true, true, "Starting streaming"},     {false, "TRUE", true, true, "Starting streaming"},
  };
  for (const auto& c : cases) {
    Settings.StreamActive = c.before;
    RestartRequested.Take();
    std::filesystem::remove(folder.folder().path() + kSettingsFileName);
    const std::size_t logged = folder.CountStartingWith(c.logged);
    EXPECT_EQ(HandleToggleStreaming(Parse(ToggleRequest(c.sent))), kStatusSuccess);
    EXPECT_EQ(Settings.StreamActive, c.after) << c.sent;
    EXPECT_EQ(RestartRequested.Pending(), c.restart) << c.sent;
    EXPECT_TRUE(folder.SettingsExists()) << "saved also without a change";
    EXPECT_TRUE(WaitFor([&] { return folder.CountStartingWith(c.logged) == logged + 1; })) << c.sent;
  }
}

TEST_F(Handlers, ToggleWithUnreadableValueChangesNothingAndLogsNothing) {
  for (const std::string& r : {ToggleRequest("yes"), ToggleRequest(""), BuildRequest("MAIN", kCmdToggleStreaming)}) {
    EXPECT_EQ(HandleToggleStreaming(Parse(r)), kStatusInvalidSettings) << r;
  }
  EXPECT_FALSE(Settings.StreamActive);
  EXPECT_FALSE(RestartRequested.Pending());
  EXPECT_FALSE(folder.SettingsExists());
  ShutdownLogging();
  EXPECT_TRUE(folder.Messages().empty());
}

TEST_F(Handlers, FailedSaveAnswersUnableToUpdateAndKeepsTheChange) {
  folder.MakeSettingsReadOnly();
  const std::string before = folder.SettingsText();
  EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(With(kDefaults, 2, "5004")))), kStatusUpdateFailed);
  EXPECT_EQ(Settings.MulticastPort, 5004);
  EXPECT_TRUE(RestartRequested.Pending());
  // Switching the stream on: the state stays in force, the client is told it was not saved.
  RestartRequested.Take();
  EXPECT_EQ(HandleToggleStreaming(Parse(ToggleRequest("True"))), kStatusUpdateFailed);
  EXPECT_TRUE(Settings.StreamActive);
  EXPECT_TRUE(RestartRequested.Pending());
  EXPECT_EQ(folder.SettingsText(), before);
  EXPECT_TRUE(folder.WaitForMessage("Audio Format: g711u"));
}

TEST_F(Handlers, ConfigReplyReportsWhatWasJustSent) {
  for (const char* filter : {"NONE", "BAND", "band", "NOISE"}) {
    ASSERT_EQ(HandleUpdateSettings(Parse(UpdateRequest(With(kDefaults, 5, filter)))), kStatusSuccess);
    pugi::xml_document doc = Parse(HandleGetConfigSettings(streamStatus));
    const pugi::xml_node reply = doc.document_element();
    const std::string expected = std::string(filter) == "NONE" ? "NONE" : std::string(filter) == "BAND" ? "BAND" : "NOISE";
    EXPECT_EQ(AttributeAt(reply, 6), expected) << filter;
  }
  EXPECT_TRUE(folder.WaitForMessage("MainFunctions: Getting configuration from server"));
}

TEST_F(Handlers, ConfigReplyStateFollowsTheSwitchAtOnce) {
  // The stream controller changes its state a moment after a switch has been answered.
  struct Case {
    bool active;
    StreamState running;
    const char* reported;
  };
  const std::vector<Case> cases = {
      {true, ssStreaming, "Streaming"}, {true, ssWaiting, "Waiting"}, {true, ssOff, "Waiting"},
      {false, ssStreaming, "Off"},      {false, ssWaiting, "Off"},    {false, ssOff, "Off"},
  };
  for (const auto& c : cases) {
    Settings.StreamActive = c.active;
    streamStatus.SetState(c.running);
    pugi::xml_document doc = Parse(HandleGetConfigSettings(streamStatus));
    EXPECT_STREQ(doc.document_element().attribute("STREAMSTATE").value(), c.reported)
        << c.active << " " << int(c.running);
  }
}

TEST_F(Handlers, DispatchByExactCommandName) {
  EXPECT_EQ(DispatchCommand(Parse(kConfigRequest), streamStatus), HandleGetConfigSettings(streamStatus));
  EXPECT_EQ(DispatchCommand(Parse(BuildRequest("MAIN", "getconfigsettings")), streamStatus), "");
  EXPECT_EQ(DispatchCommand(Parse(BuildRequest("MAIN", "NOSUCHCOMMAND")), streamStatus), "");
  EXPECT_EQ(DispatchCommand(Parse(BuildRequest("MAIN", kCmdUpdateSettings)), streamStatus), kStatusInvalidSettings);
  EXPECT_EQ(DispatchCommand(Parse(BuildRequest("MAIN", kCmdGetAudioDevices)), streamStatus), "");
  EXPECT_THROW(DispatchCommand(Parse("<VXAPPCLIENT><VXOBJECT NAME=\"MAIN\"/></VXAPPCLIENT>"), streamStatus), std::runtime_error);
}

TEST_F(Handlers, AudioDevicesAreLoggedOneLineEachInOrder) {
  const std::vector<std::string> devices = GetAudioDevices();
  EXPECT_EQ(HandleGetAudioDevices(), "");
  ShutdownLogging();
  EXPECT_EQ(folder.Messages(), devices);
}

TEST_F(Handlers, StreamSdpIsTheAnnouncedDescription) {
  Settings.MulticastIP = "239.1.2.3";
  Settings.MulticastPort = 5004;
  Settings.TTL = 7;
  Settings.AudioFormat = g722;
  Settings.InterfaceIP = "127.0.0.1";
  Announce.SessionName = "Hall";
  pugi::xml_document doc;
  std::string error;
  const std::string result = DispatchCommand(Parse(BuildRequest("MAIN", kCmdGetStreamSdp)), streamStatus);
  ASSERT_TRUE(ParseMessage(BuildReply("MAIN", kCmdGetStreamSdp, result), doc, error)) << result;
  std::string sdp;
  ASSERT_TRUE(ReadStreamSdp(RecognizeReply(doc, kCmdGetStreamSdp), sdp)) << result;
  EXPECT_EQ(sdp, BuildStreamSdp(DescribeStream(Settings, "Hall", "127.0.0.1")));
  EXPECT_NE(sdp.find("s=Hall\r\nc=IN IP4 239.1.2.3/7\r\n"), std::string::npos) << sdp;
}

TEST_F(Handlers, DeviceListCarriesTheBackendsDevicesInOrder) {
  const std::vector<std::string> devices = GetAudioDevices();
  const std::string result = DispatchCommand(Parse(kListAudioDevicesRequest), streamStatus);
  pugi::xml_document doc;
  std::string error;
  ASSERT_TRUE(ParseMessage(BuildReply("MAIN", kCmdListAudioDevices, result), doc, error)) << result;
  std::vector<std::string> read;
  ASSERT_TRUE(ReadDeviceList(RecognizeReply(doc, kCmdListAudioDevices), read)) << result;
  EXPECT_EQ(read, devices);
  ShutdownLogging();
  EXPECT_TRUE(folder.Messages().empty());
}

// Two connections updating at once: each update's value lines stay together and the stored
// settings are one client's whole set, never a mix.
TEST_F(Handlers, ConcurrentUpdatesDoNotInterleave) {
  const Values a = {"239.1.1.1", "1111", "10.1.1.255", "11", "NONE", "160", "True", "A", "101", "0", "Device A"};
  const Values b = {"239.2.2.2", "2222", "10.2.2.255", "22", "BAND", "320", "False", "B", "200", "2", "Device B"};
  auto run = [](const Values& v) {
    const auto doc = Parse(UpdateRequest(v));
    for (int i = 0; i < 150; ++i) EXPECT_EQ(HandleUpdateSettings(doc), kStatusSuccess);
  };
  std::thread ta(run, a), tb(run, b);
  ta.join();
  tb.join();
  ShutdownLogging();
  const auto messages = folder.Messages();
  std::size_t blocks = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].rfind("Device Name: ", 0) != 0) continue;
    ASSERT_LE(i + 11, messages.size());
    const bool isA = messages[i] == "Device Name: Device A";
    const Values& v = isA ? a : b;
    EXPECT_EQ(messages[i + 1], "Multicast IP: " + v[0]) << i;
    EXPECT_EQ(messages[i + 2], "Multicast Port: " + v[1]) << i;
    EXPECT_EQ(messages[i + 9], "Amplification: " + v[8]) << i;
    EXPECT_EQ(messages[i + 10], isA ? "Audio Format: g711u" : "Audio Format: g722") << i;
    ++blocks;
  }
  EXPECT_EQ(blocks, 300u);
  const std::string file = folder.SettingsText();
  const bool fileA = file.find("MulticastPort=1111") != std::string::npos;
  const Values& v = fileA ? a : b;
  EXPECT_NE(file.find("MulticastIP=" + v[0]), std::string::npos) << file;
  EXPECT_NE(file.find("DeviceName=" + v[10]), std::string::npos) << file;
  EXPECT_EQ(Settings.MulticastPort == 1111, Settings.DeviceName == "Device A");
}

}  // namespace
