/*
 * Tests the service's command handlers directly, without a connection. Each TEST_F gets a fresh
 * ServiceFolder: its temporary folder holds the settings file and the log, and its settings store,
 * session descriptions and stream state feed CommandHandlers. Requests are built as protocol
 * lines, parsed with Parse and passed to Dispatch or ProcessRequest. The checks then read the
 * reply text, the settings in force, the saved file, restartRequested (set by the store's change
 * listener) and the logged lines. Update requests carry the eleven positional values of
 * UpdateValues, while SetSettings requests name each setting by section and key.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "common/stream_sdp.h"
#include "control/control_test.h"
#include "control/update_values.h"
#include "control/command_handlers.h"
#include "platform/capture.h"

namespace {

// A parse failure is recorded as a test failure, but the document is still returned, so the test
// goes on with whatever the handler makes of it.
pugi::xml_document Parse(const std::string& line) {
  pugi::xml_document doc;
  std::string error;
  EXPECT_TRUE(ParseMessage(line, doc, error)) << line << ": " << error;
  return doc;
}


// Pairs each value with the name at the same index of kUpdateParameterNames, so a shorter list
// sends fewer attributes: nine in UnreadableValuesAnswerInvalidAndChangeNothing, ten in
// TenAttributesLeaveTheDeviceNameEmpty.
std::string UpdateRequest(const UpdateValues& values) {
  AttributeList p;
  for (std::size_t i = 0; i < values.size(); ++i) p.emplace_back(kUpdateParameterNames[i], values[i]);
  return BuildRequest("MAIN", kCmdUpdateSettings, &p);
}

std::string ToggleRequest(const char* value) {
  const AttributeList p = {{"STREAMACTIVE", value}};
  return BuildRequest("MAIN", kCmdToggleStreaming, &p);
}

// Messages after the last "Updating settings".
std::vector<std::string> LinesAfterUpdate(const ServiceFolder& f) {
  // Every "Updating settings" clears the list, so only the last update's block and what came after
  // it remain, with the marker first. A whole update gives 12 lines: the marker plus its eleven
  // value lines.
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
  // All the Handle helpers go through Dispatch, so each test also exercises the lookup by command
  // name. gtest builds the fixture anew for every test, so each test starts from an empty folder
  // with default settings.
  std::string DispatchCommand(const pugi::xml_document& request) { return folder.Handlers().Dispatch(request); }
  std::string HandleUpdateSettings(const pugi::xml_document& request) { return DispatchCommand(request); }
  std::string HandleToggleStreaming(const pugi::xml_document& request) { return DispatchCommand(request); }
  std::string HandleGetConfigSettings() { return DispatchCommand(Parse(kConfigRequest)); }
  std::string HandleGetAudioDevices() { return DispatchCommand(Parse(BuildRequest("MAIN", kCmdGetAudioDevices))); }
  ServiceFolder folder;
};

TEST_F(Handlers, UpdateLogsElevenLinesInOrderAndStoresTheValues) {
  // The values are sent in update order, yet the log prints Device Name first. "$2A" is read as
  // hexadecimal, 2 * 16 + 10 = 42, and " 4" is trimmed to TTL 4. "1" logs as Stream Active: True
  // and format "2" is g722. "Band" is stored as afNoise because only the exact text BAND selects
  // the band filter, as ConfigReplyReportsWhatWasJustSent shows.
  const UpdateValues v = {"239.0.0.9", "$2A", "10.0.0.255", " 4",  "Band", "320",
                     "1",         "Mic", "150",        "2", "Monitor of Null Output"};
  EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(v))), kStatusSuccess);
  // Waits for the block's last line, Audio Format, before comparing the whole block.
  ASSERT_TRUE(folder.WaitForMessage("Audio Format: g722"));
  EXPECT_EQ(LinesAfterUpdate(folder),
            (std::vector<std::string>{"Updating settings", "Device Name: Monitor of Null Output",
                                      "Multicast IP: 239.0.0.9", "Multicast Port: 42",
                                      "Interface IP: 10.0.0.255", "TTL: 4", "Audio Filter: Band",
                                      "Packet Size: 320", "Stream Active: True", "Audio Input: Mic",
                                      "Amplification: 150", "Audio Format: g722"}));
  EXPECT_EQ(folder.Values().AudioFilter, afNoise);
  EXPECT_EQ(folder.Values().AudioFormat, g722);
  EXPECT_EQ(folder.Values().MulticastPort, 42);
  EXPECT_TRUE(folder.restartRequested);
  // The file spells the filter by its enum name and the format by its number. AudioInput is kept
  // in memory and is the one value never written.
  const std::string file = folder.SettingsText();
  EXPECT_NE(file.find("AudioFilter=afNoise"), std::string::npos) << file;
  EXPECT_NE(file.find("StreamActive=1"), std::string::npos) << file;
  EXPECT_NE(file.find("AudioFormat=2"), std::string::npos) << file;
  EXPECT_NE(file.find("DeviceName=Monitor of Null Output"), std::string::npos) << file;
  EXPECT_EQ(file.find("Mic"), std::string::npos) << "AudioInput is never written";
}

TEST_F(Handlers, AudioFormatIsADefinedFormatLoggedByItsName) {
  struct Case {
    const char* sent;
    AudioFormatCode stored;
    const char* logged;
  };
  // Each defined code is stored, and its name ends the twelve-line block.
  for (const Case& c : {Case{"4", pcmmp3, "Audio Format: MP3"}, Case{"2", g722, "Audio Format: g722"},
                        Case{"1", g711a, "Audio Format: g711a"}, Case{"0", g711u, "Audio Format: g711u"}}) {
    EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(With(kDefaultUpdateValues, 10, c.sent)))), kStatusSuccess);
    EXPECT_EQ(folder.Values().AudioFormat, c.stored) << c.sent;
    ASSERT_TRUE(WaitFor([&] { const auto l = LinesAfterUpdate(folder); return l.size() == 12 && l[11] == c.logged; })) << c.sent;
  }
  // Values that used to wrap into another format are refused.
  for (const char* sent : {"-1", "9", "256", "258", "0x102"}) {
    // Out-of-range codes are refused, and g711u, the value in force, stays. 256 = 256 + 0 and 258
    // = 0x102 = 256 + 2, so cutting any of them to a byte would give a defined code; all of them
    // are still refused.
    EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(With(kDefaultUpdateValues, 10, sent)))), kStatusInvalidSettings) << sent;
    EXPECT_EQ(folder.Values().AudioFormat, g711u) << sent;
  }
}

TEST_F(Handlers, UnreadableValuesAnswerInvalidAndChangeNothing) {
  // A hand-written file with a comment line. SettingsText must stay the same byte for byte through
  // every refusal, so no refused request rewrites the file.
  folder.folder().Write(kSettingsFileName, "; kept as it is\n[Main]\nMulticastPort=9876\n");
  const std::string before = folder.SettingsText();
  // Each case breaks one value: a non-number packet size (6) or port (2), an empty TTL (4), "yes"
  // for the stream switch (7), 1.5 for amplification (9), or a format too large for 32 bits (10).
  // The last two cases drop attributes instead.
  const std::vector<std::string> requests = {
      UpdateRequest(With(kDefaultUpdateValues, 6, "abc")),
      UpdateRequest(With(kDefaultUpdateValues, 2, "abc")),
      UpdateRequest(With(kDefaultUpdateValues, 4, "")),
      UpdateRequest(With(kDefaultUpdateValues, 7, "yes")),
      UpdateRequest(With(kDefaultUpdateValues, 9, "1.5")),
      UpdateRequest(With(kDefaultUpdateValues, 10, "99999999999")),
      UpdateRequest(UpdateValues(kDefaultUpdateValues.begin(), kDefaultUpdateValues.begin() + 9)),  // 9 attributes
      BuildRequest("MAIN", kCmdUpdateSettings),                        // no PARAMETERS
  };
  // This change is made in memory only. Finding it unchanged after the requests shows that a
  // refusal leaves the values in force as they were.
  folder.Set([&](ServiceSettings& s) { s.MulticastIP = "changed before"; });
  for (const auto& r : requests) {
    EXPECT_EQ(HandleUpdateSettings(Parse(r)), kStatusInvalidSettings) << r;
  }
  EXPECT_EQ(folder.Values().MulticastIP, "changed before");
  EXPECT_FALSE(folder.restartRequested);
  EXPECT_EQ(folder.SettingsText(), before);
  ShutdownLogging();
  // Each refusal still logs "Updating settings" but none of the value lines, the first of which is
  // Device Name. Logging is shut down first so the count sees the whole log.
  EXPECT_EQ(folder.CountStartingWith("Updating settings"), requests.size());
  EXPECT_EQ(folder.CountStartingWith("Device Name"), 0u);
}

// Values the file cannot hold or the stream cannot use, as a client's request line carries
// them (character references arrive as the characters they stand for).
TEST_F(Handlers, HostileValuesAnswerInvalidAndChangeNothing) {
  folder.folder().Write(kSettingsFileName, "; kept as it is\r\n[Main]\r\nMulticastPort=9876\r\n");
  const std::string before = folder.SettingsText();
  // Character references in the raw line arrive as control characters. &#10; is a line feed, which
  // could add a key or a section to the file; &#13; is a carriage return, &#27; escape, &#127;
  // delete and &#9; a tab. The numbers sit just outside the ranges that
  // TextsAreStoredTrimmedAndRangeEndsAccepted accepts: port 1 to 65535, TTL 0 to 255, packet size
  // 160 to 800, amplification 0 to 200.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {1, "224.10.1.1&#10;MulticastPort=5004&#10;TTL=255"}, {11, "&#10;[Evil]"}, {11, "Mic&#13;"},
      {11, "a&#27;[2Jb"}, {11, "a&#127;"}, {8, "in&#9;put"}, {3, "10.0.0.255&#10;"}, {5, "NONE&#10;"},
      {1, ""}, {1, "   "}, {2, "70000"}, {2, "-1"}, {2, "0"}, {4, "256"}, {4, "-5"},
      {6, "159"}, {6, "801"}, {9, "-1"}, {9, "201"}};
  for (const auto& [pos, value] : cases) {
    std::string line = UpdateRequest(With(kDefaultUpdateValues, pos, "@@"));
    line.replace(line.find("@@"), 2, value);  // the raw text, references unresolved
    EXPECT_EQ(HandleUpdateSettings(Parse(line)), kStatusInvalidSettings) << value;
  }
  EXPECT_EQ(folder.Values().MulticastIP, "224.10.1.1");
  EXPECT_EQ(folder.Values().MulticastPort, 9876);
  EXPECT_EQ(folder.Values().DeviceName, kDefaultRecordingDevice);
  EXPECT_FALSE(folder.restartRequested);
  EXPECT_EQ(folder.SettingsText(), before);
  ShutdownLogging();
  EXPECT_EQ(folder.CountStartingWith("Updating settings"), cases.size());
  EXPECT_EQ(folder.CountStartingWith("Device Name"), 0u);
}

TEST_F(Handlers, TextsAreStoredTrimmedAndRangeEndsAccepted) {
  // Surrounding spaces are trimmed before the values are stored and saved. The numbers are the top
  // ends of their ranges.
  const UpdateValues v = {" 239.0.0.9 ", "65535", " 10.0.0.255", "255", "NONE", "800",
                     "False",       " Mic ", "200",         "0",   "  USB Mic  "};
  ASSERT_EQ(HandleUpdateSettings(Parse(UpdateRequest(v))), kStatusSuccess);
  EXPECT_EQ(folder.Values().MulticastIP, "239.0.0.9");
  EXPECT_EQ(folder.Values().InterfaceIP, "10.0.0.255");
  EXPECT_EQ(folder.Values().AudioInput, "Mic");
  EXPECT_EQ(folder.Values().DeviceName, "USB Mic");
  const std::string file = folder.SettingsText();
  EXPECT_NE(file.find("\nMulticastIP=239.0.0.9\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\nDeviceName=USB Mic\n"), std::string::npos) << file;
  // The low ends are all accepted: port 1, TTL 0, packet size 160, amplification 0, and empty
  // interface, input and device texts.
  const UpdateValues low = {"239.0.0.9", "1", "", "0", "NONE", "160", "False", "", "0", "0", ""};
  EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(low))), kStatusSuccess);
}

TEST_F(Handlers, TenAttributesLeaveTheDeviceNameEmpty) {
  // Without the eleventh attribute the device name becomes empty. That differs from the default
  // device in force, so a restart is requested.
  EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(UpdateValues(kDefaultUpdateValues.begin(), kDefaultUpdateValues.begin() + 10)))),
            kStatusSuccess);
  EXPECT_EQ(folder.Values().DeviceName, "");
  EXPECT_TRUE(folder.restartRequested);
}

// A client can only send back "?" for the letters of a name the line cannot carry; an update
// of other values then keeps the service's device instead of switching to an unknown name.
TEST_F(Handlers, DeviceNameSentBackInItsWireFormKeepsTheDevice) {
  // The name in force contains two two-byte letters, and each comes back as one "?". An exact
  // match of that wire form keeps the stored name. "Micro int?gr" matches no wire form of it, so
  // it is stored as sent.
  folder.Set([&](ServiceSettings& s) { s.DeviceName = "Micro int\xC3\xA9gr\xC3\xA9"; });
  ASSERT_EQ(HandleUpdateSettings(Parse(UpdateRequest(With(kDefaultUpdateValues, 11, "Micro int?gr?")))), kStatusSuccess);
  EXPECT_EQ(folder.Values().DeviceName, "Micro int\xC3\xA9gr\xC3\xA9");
  EXPECT_EQ(folder.Values().MulticastIP, "224.10.1.1");
  ASSERT_EQ(HandleUpdateSettings(Parse(UpdateRequest(With(kDefaultUpdateValues, 11, "Micro int?gr")))), kStatusSuccess);
  EXPECT_EQ(folder.Values().DeviceName, "Micro int?gr");
}

TEST_F(Handlers, RestatingTheSettingsSavesWithoutRestart) {
  // Sending the default values again is no change, so no restart is requested, yet the file is
  // still written.
  ASSERT_FALSE(folder.SettingsExists());
  EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(kDefaultUpdateValues))), kStatusSuccess);
  EXPECT_FALSE(folder.restartRequested);
  EXPECT_TRUE(folder.SettingsExists());
}

TEST_F(Handlers, EachSingleChangeRequestsARestart) {
  // One change per case. "default recording device" and "none" differ from the values in force
  // only in letter case and still count as changes, and an empty position 3 clears the interface
  // IP.
  const std::vector<std::pair<std::size_t, std::string>> changes = {
      {1, "224.10.1.2"}, {2, "9877"}, {3, "192.168.2.254"}, {4, "1"},   {5, "BAND"}, {6, "161"},
      {7, "True"},       {8, "x"},    {9, "99"},            {10, "2"},  {11, "Other"}, {11, "default recording device"},
      {3, ""}, {5, "none"}};
  for (const auto& [pos, value] : changes) {
    folder.Set([&](ServiceSettings& s) { s = DefaultSettings(); });
    folder.Set([&](ServiceSettings& s) { s.Amplification = 100; });
    folder.Set([&](ServiceSettings& s) { s.AudioFormat = g711u; });
    folder.Set([&](ServiceSettings& s) { s.DeviceName = kDefaultRecordingDevice; });
    // Cleared each round so that every case's restart is seen on its own.
    folder.restartRequested = false;
    EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(With(kDefaultUpdateValues, pos, value)))), kStatusSuccess);
    EXPECT_TRUE(folder.restartRequested) << pos << "=" << value;
  }
}

TEST_F(Handlers, AudioInputChangeRestartsButLeavesTheFileAsItWas) {
  ASSERT_EQ(HandleUpdateSettings(Parse(UpdateRequest(kDefaultUpdateValues))), kStatusSuccess);
  const std::string before = folder.SettingsText();
  // AudioInput changes the values in force and restarts the stream, but the file stays as the
  // first update wrote it.
  EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(With(kDefaultUpdateValues, 8, "Line 2")))), kStatusSuccess);
  EXPECT_TRUE(folder.restartRequested);
  EXPECT_EQ(folder.Values().AudioInput, "Line 2");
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
  // The switch reads True, TRUE and 1 as on, and False and false as off. A request that matches
  // the current state still logs its start or stop line but requests no restart.
  const std::vector<Case> cases = {
      {false, "True", true, true, "Starting streaming"},  {true, "True", true, false, "Starting streaming"},
      {true, "False", false, true, "Stopping streaming"}, {false, "false", false, false, "Stopping streaming"},
      {false, "1", true, true, "Starting streaming"},     {false, "TRUE", true, true, "Starting streaming"},
  };
  for (const auto& c : cases) {
    folder.Set([&](ServiceSettings& s) { s.StreamActive = c.before; });
    folder.restartRequested = false;
    // Removing the file before each case shows that the switch saves even when the state does not
    // change.
    std::filesystem::remove(folder.folder().path() + kSettingsFileName);
    const std::size_t logged = folder.CountStartingWith(c.logged);
    EXPECT_EQ(HandleToggleStreaming(Parse(ToggleRequest(c.sent))), kStatusSuccess);
    EXPECT_EQ(folder.Values().StreamActive, c.after) << c.sent;
    EXPECT_EQ(folder.restartRequested, c.restart) << c.sent;
    EXPECT_TRUE(folder.SettingsExists()) << "saved also without a change";
    EXPECT_TRUE(WaitFor([&] { return folder.CountStartingWith(c.logged) == logged + 1; })) << c.sent;
  }
}

TEST_F(Handlers, ToggleWithUnreadableValueChangesNothingAndLogsNothing) {
  // An unreadable, empty or missing STREAMACTIVE is refused before anything is logged or saved.
  for (const std::string& r : {ToggleRequest("yes"), ToggleRequest(""), BuildRequest("MAIN", kCmdToggleStreaming)}) {
    EXPECT_EQ(HandleToggleStreaming(Parse(r)), kStatusInvalidSettings) << r;
  }
  EXPECT_FALSE(folder.Values().StreamActive);
  EXPECT_FALSE(folder.restartRequested);
  EXPECT_FALSE(folder.SettingsExists());
  ShutdownLogging();
  EXPECT_TRUE(folder.Messages().empty());
}

TEST_F(Handlers, FailedSaveChangesNothingButASwitch) {
  folder.MakeSettingsReadOnly();
  const std::string before = folder.SettingsText();
  // A refused save leaves the values in force and the stream as they were.
  EXPECT_EQ(HandleUpdateSettings(Parse(UpdateRequest(With(kDefaultUpdateValues, 2, "5004")))), kStatusUpdateFailed);
  // The port stays at 9876, the value in force before the request.
  EXPECT_EQ(folder.Values().MulticastPort, 9876);
  EXPECT_FALSE(folder.restartRequested);
  // Switching the stream on: the state stays in force, the client is told it was not saved.
  folder.restartRequested = false;
  // Unlike an update, a switch whose save fails still takes effect in memory and restarts the
  // stream, while its answer reports the failed save.
  EXPECT_EQ(HandleToggleStreaming(Parse(ToggleRequest("True"))), kStatusUpdateFailed);
  EXPECT_TRUE(folder.Values().StreamActive);
  EXPECT_TRUE(folder.restartRequested);
  EXPECT_EQ(folder.SettingsText(), before);
  // The update's value lines are still logged to the end, although its save failed.
  EXPECT_TRUE(folder.WaitForMessage("Audio Format: g711u"));
}

TEST_F(Handlers, ConfigReplyReportsWhatWasJustSent) {
  // Only the exact texts NONE and BAND keep their filter. Any other text, "band" included, is
  // reported as NOISE, as the expected value is worked out below.
  for (const char* filter : {"NONE", "BAND", "band", "NOISE"}) {
    ASSERT_EQ(HandleUpdateSettings(Parse(UpdateRequest(With(kDefaultUpdateValues, 5, filter)))), kStatusSuccess);
    pugi::xml_document doc = Parse(HandleGetConfigSettings());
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
  // A stream that is switched on reports the controller's state, except ssOff, which reads
  // Waiting. A stream that is switched off reads Off whatever the controller holds.
  const std::vector<Case> cases = {
      {true, ssStreaming, "Streaming"}, {true, ssWaiting, "Waiting"}, {true, ssOff, "Waiting"},
      {false, ssStreaming, "Off"},      {false, ssWaiting, "Off"},    {false, ssOff, "Off"},
  };
  for (const auto& c : cases) {
    folder.Set([&](ServiceSettings& s) { s.StreamActive = c.active; });
    folder.streamState = c.running;
    pugi::xml_document doc = Parse(HandleGetConfigSettings());
    EXPECT_STREQ(doc.document_element().attribute("STREAMSTATE").value(), c.reported)
        << c.active << " " << int(c.running);
  }
}

TEST_F(Handlers, DispatchByExactCommandName) {
  // Command names match exactly: the lower-case form and unknown names get an empty reply.
  // GETAUDIODEVICES also answers empty, an update without values answers invalid, and a message
  // with no VXCOMMAND throws.
  EXPECT_EQ(DispatchCommand(Parse(kConfigRequest)), HandleGetConfigSettings());
  EXPECT_EQ(DispatchCommand(Parse(BuildRequest("MAIN", "getconfigsettings"))), "");
  EXPECT_EQ(DispatchCommand(Parse(BuildRequest("MAIN", "NOSUCHCOMMAND"))), "");
  EXPECT_EQ(DispatchCommand(Parse(BuildRequest("MAIN", kCmdUpdateSettings))), kStatusInvalidSettings);
  EXPECT_EQ(DispatchCommand(Parse(BuildRequest("MAIN", kCmdGetAudioDevices))), "");
  EXPECT_THROW(DispatchCommand(Parse("<VXAPPCLIENT><VXOBJECT NAME=\"MAIN\"/></VXAPPCLIENT>")), std::runtime_error);
}

TEST_F(Handlers, AudioDevicesAreLoggedOneLineEachInOrder) {
  const std::vector<std::string> devices = GetAudioDevices();
  // The device names go to the log one line each, in the backend's order; the reply itself is
  // empty.
  EXPECT_EQ(HandleGetAudioDevices(), "");
  ShutdownLogging();
  EXPECT_EQ(folder.Messages(), devices);
}

TEST_F(Handlers, StreamSdpIsTheAnnouncedDescription) {
  folder.Set([&](ServiceSettings& s) { s.MulticastIP = "239.1.2.3"; });
  folder.Set([&](ServiceSettings& s) { s.MulticastPort = 5004; });
  folder.Set([&](ServiceSettings& s) { s.TTL = 7; });
  folder.Set([&](ServiceSettings& s) { s.AudioFormat = g722; });
  folder.Set([&](ServiceSettings& s) { s.InterfaceIP = "127.0.0.1"; });
  folder.Set([&](ServiceSettings& s) { s.SessionName = "Hall"; });
  pugi::xml_document doc;
  std::string error;
  // The bare result is wrapped with BuildReply so the client-side readers can parse it as they
  // would a reply line.
  const std::string result = DispatchCommand(Parse(BuildRequest("MAIN", kCmdGetStreamSdp)));
  ASSERT_TRUE(ParseMessage(BuildReply("MAIN", kCmdGetStreamSdp, result), doc, error)) << result;
  std::string sdp;
  ASSERT_TRUE(ReadStreamSdp(RecognizeReply(doc, kCmdGetStreamSdp), sdp)) << result;
  // What the announcements get, with the same version.
  EXPECT_EQ(sdp, folder.Descriptions().Describe(folder.Values()));
  // Takes the text after "o=- ", drops everything up to the first space, then cuts at the next
  // space. For example "o=- 12 7 IN IP4 ..." leaves "7", the description's version.
  const std::string version = sdp.substr(sdp.find("o=- ") + 4).substr(sdp.substr(sdp.find("o=- ") + 4).find(' ') + 1);
  EXPECT_EQ(sdp, BuildStreamSdp(DescribeStream(folder.Values(), "Hall", "127.0.0.1"),
                                std::stoull(version.substr(0, version.find(' ')))));
  // The session name line is followed directly by the connection line, which carries the group
  // address and the TTL.
  EXPECT_NE(sdp.find("s=Hall\r\nc=IN IP4 239.1.2.3/7\r\n"), std::string::npos) << sdp;
}

TEST_F(Handlers, DeviceListCarriesTheBackendsDevicesInOrder) {
  const std::vector<std::string> devices = GetAudioDevices();
  const std::string result = DispatchCommand(Parse(kListAudioDevicesRequest));
  pugi::xml_document doc;
  std::string error;
  ASSERT_TRUE(ParseMessage(BuildReply("MAIN", kCmdListAudioDevices, result), doc, error)) << result;
  std::vector<std::string> read;
  // The device list reply carries the backend's devices in its order and, unlike GETAUDIODEVICES,
  // logs nothing.
  ASSERT_TRUE(ReadDeviceList(RecognizeReply(doc, kCmdListAudioDevices), read)) << result;
  EXPECT_EQ(read, devices);
  ShutdownLogging();
  EXPECT_TRUE(folder.Messages().empty());
}

// Two connections updating at once: each update's value lines stay together and the stored
// settings are one client's whole set, never a mix.
TEST_F(Handlers, ConcurrentUpdatesDoNotInterleave) {
  // The two sets differ in every value, so each logged block and the saved file show which client
  // they came from.
  const UpdateValues a = {"239.1.1.1", "1111", "10.1.1.255", "11", "NONE", "160", "True", "A", "101", "0", "Device A"};
  const UpdateValues b = {"239.2.2.2", "2222", "10.2.2.255", "22", "BAND", "320", "False", "B", "200", "2", "Device B"};
  auto run = [this](const UpdateValues& v) {
    const auto doc = Parse(UpdateRequest(v));
    // Each thread reuses its one parsed document. 150 rounds per thread give 300 update blocks.
    for (int i = 0; i < 150; ++i) EXPECT_EQ(HandleUpdateSettings(doc), kStatusSuccess);
  };
  std::thread ta(run, a), tb(run, b);
  ta.join();
  tb.join();
  ShutdownLogging();
  const auto messages = folder.Messages();
  std::size_t blocks = 0;
  // Each block starts at a Device Name line, and the next ten lines must belong to that same
  // client, so a line from the other thread inside a block fails the test. Format 0 logs as g711u
  // and format 2 as g722.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].rfind("Device Name: ", 0) != 0) continue;
    ASSERT_LE(i + 11, messages.size());
    const bool isA = messages[i] == "Device Name: Device A";
    const UpdateValues& v = isA ? a : b;
    EXPECT_EQ(messages[i + 1], "Multicast IP: " + v[0]) << i;
    EXPECT_EQ(messages[i + 2], "Multicast Port: " + v[1]) << i;
    EXPECT_EQ(messages[i + 9], "Amplification: " + v[8]) << i;
    EXPECT_EQ(messages[i + 10], isA ? "Audio Format: g711u" : "Audio Format: g722") << i;
    ++blocks;
  }
  EXPECT_EQ(blocks, 300u);
  // The file must hold one client's complete set: its port decides which client it is, and then
  // its address and device must match that client.
  const std::string file = folder.SettingsText();
  const bool fileA = file.find("MulticastPort=1111") != std::string::npos;
  const UpdateValues& v = fileA ? a : b;
  EXPECT_NE(file.find("MulticastIP=" + v[0]), std::string::npos) << file;
  EXPECT_NE(file.find("DeviceName=" + v[10]), std::string::npos) << file;
  // The values in force must also pair the port and the device of one client.
  EXPECT_EQ(folder.Values().MulticastPort == 1111, folder.Values().DeviceName == "Device A");
}

}  // namespace

namespace {

std::string SetSettingsRequest(const std::vector<SettingValue>& values) { return BuildSetSettingsRequest(values); }

// A value other than the default for every row of the file, as the file spells it.
std::string OtherValue(const SettingRow& row) {
  const std::string d(row.defaultText);
  switch (row.type) {
    case SettingType::boolean: return d == "0" ? "1" : "0";
    case SettingType::integer: return std::to_string(row.range.min == std::stoi(d) ? row.range.min + 1 : row.range.min);
    case SettingType::audioFilter: return "afBand";
    case SettingType::audioFormat: return "2";
    case SettingType::text:
      return row.rule == TextRule::metricsFile ? "/var/lib/prometheus/node-exporter/tolvane.prom" : "Other value";
  }
  return {};
}

// The defaults with a stream that AES67 may follow (L24 to a group in 239.0.0.0/8), so that
// every row, AES67.Enabled too, may take its other value alone.
ServiceSettings RowBase() {
  ServiceSettings s = DefaultSettings();
  s.AudioFormat = l24;
  s.MulticastIP = "239.1.1.1";
  return s;
}

class SetSettings : public ::testing::Test {
protected:
  std::string Run(const std::string& line) { return folder.Handlers().Dispatch(Parse(line)); }
  ServiceFolder folder;
};

// Rows outside the file are skipped. A file-only row is refused by its qualified key. Any other
// row is applied, saved under its key, and restarts the stream only when the row is marked
// restartsStream.
TEST_F(SetSettings, EachRowRestartsTheStreamExactlyWhenMarked) {
  for (const SettingRow& row : SettingRows()) {
    if (!row.InFile()) continue;
    folder.Set([](ServiceSettings& s) { s = RowBase(); });
    folder.restartRequested = false;
    const std::string value = OtherValue(row);
    const std::string result =
        Run(SetSettingsRequest({{std::string(row.section), std::string(row.key), value}}));
    if (row.fileOnly) {
      // A row read from the file only is refused by name, and nothing changes.
      EXPECT_EQ(result, BuildRefusedKeyStatus(row.QualifiedKey())) << row.QualifiedKey();
      EXPECT_EQ(folder.Values(), RowBase()) << row.QualifiedKey();
      EXPECT_FALSE(folder.restartRequested.load()) << row.QualifiedKey();
      continue;
    }
    ASSERT_EQ(result.rfind("<SETTINGS COUNT=", 0), 0u) << row.QualifiedKey() << ": " << result;
    EXPECT_EQ(FileText(folder.Values(), row), value) << row.QualifiedKey();
    EXPECT_EQ(folder.restartRequested.load(), row.restartsStream) << row.QualifiedKey();
    EXPECT_NE(folder.SettingsText().find(std::string(row.key) + "=" + value), std::string::npos) << row.QualifiedKey();
  }
}

// The same change now arrives through the file: the row's other value is saved, then Reload must
// report the restart as the row marks it. The store's listener must set restartRequested to match.
TEST_F(SetSettings, EachRowThroughAReloadRestartsExactlyWhenMarked) {
  for (const SettingRow& row : SettingRows()) {
    if (!row.InFile()) continue;
    folder.Set([](ServiceSettings& s) { s = RowBase(); });
    SettingsStore::SaveFile(folder.folder().path() + kSettingsFileName, RowBase());
    ServiceSettings changed = RowBase();
    ASSERT_EQ(SetFromFileText(row, OtherValue(row), changed), "") << row.QualifiedKey();
    SettingsStore::SaveFile(folder.folder().path() + kSettingsFileName, changed);
    folder.restartRequested = false;
    SettingsLoadNotes notes;
    bool restart = false;
    ASSERT_TRUE(folder.Store().Reload(notes, restart)) << row.QualifiedKey();
    EXPECT_EQ(restart, row.restartsStream) << row.QualifiedKey();
    EXPECT_EQ(folder.restartRequested.load(), row.restartsStream) << row.QualifiedKey();
    EXPECT_EQ(FileText(folder.Values(), row), OtherValue(row)) << row.QualifiedKey();
  }
}

TEST_F(SetSettings, RefusalsNameTheFirstRefusedKeyAndChangeNothing) {
  struct Case {
    std::vector<SettingValue> values;
    const char* key;
  };
  // Only the first refused key is named, in request order. The lower-case main.multicastport
  // matches its row and is named Main.MulticastPort, and the later format 9 is never reached.
  // AudioInput is refused as not being a row of the file, and over-long texts and texts with
  // control characters are refused too.
  const Case cases[] = {
      {{{"Main", "NoSuchKey", "1"}}, "Main.NoSuchKey"},
      {{{"Nowhere", "TTL", "4"}}, "Nowhere.TTL"},
      {{{"Main", "AudioInput", "x"}}, "Main.AudioInput"},  // memory only: not a row of the file
      {{{"Main", "TTL", "256"}}, "Main.TTL"},
      {{{"Main", "TTL", "4"}, {"main", "multicastport", "0"}, {"Main", "AudioFormat", "9"}}, "Main.MulticastPort"},
      {{{"Main", "AudioFormat", "258"}}, "Main.AudioFormat"},
      {{{"Main", "DeviceName", std::string(1001, 'x')}}, "Main.DeviceName"},
      {{{"Main", "DeviceName", "a\x1b[2J"}}, "Main.DeviceName"},
      {{{"Announce", "SessionName", std::string(201, 'x')}}, "Announce.SessionName"},
      {{{"Announce", "SessionName", "Hall\rc=IN IP4 6.6.6.6"}}, "Announce.SessionName"},
      {{{"Announce", "SAP", "on"}}, "Announce.SAP"},
  };
  const std::string before = folder.SettingsText();
  for (const Case& c : cases) {
    EXPECT_EQ(Run(SetSettingsRequest(c.values)), BuildRefusedKeyStatus(c.key)) << c.key;
    // After every case the values, the restart flag and the file are unchanged. A refused key
    // therefore drops the whole request, including values before it such as the TTL 4 in the fifth
    // case.
    EXPECT_EQ(folder.Values(), DefaultSettings()) << c.key;
    EXPECT_FALSE(folder.restartRequested) << c.key;
    EXPECT_EQ(folder.SettingsText(), before) << c.key;
  }
  // A request with no values at all gets the general invalid status, not a named key.
  EXPECT_EQ(Run(BuildRequest("MAIN", kCmdSetSettings)), kStatusInvalidSettings);
}

// While AES67 is enabled the stream keeps to its profile: a request that leaves it is refused
// (-1001, the setting that keeps it out named) and changes nothing; one that fits is taken.
TEST_F(SetSettings, Aes67RefusesAStreamOutsideItsProfile) {
  struct Case {
    bool enabledBefore;
    std::vector<SettingValue> values;
    const char* refusedKey;  // nullptr: taken
  };
  // With AES67 on, format codes 0, 2 and 8 are refused and 6 is taken; packet time 4 is taken
  // while 2 and 5 are refused; and the multicast address must be a 239 group. The profile is
  // checked against the request's outcome, so switching AES67 off together with format 0 is taken,
  // while switching it on together with format 0 is refused.
  const Case cases[] = {
      {false, {{"AES67", "Enabled", "1"}, {"Main", "AudioFormat", "0"}}, "Main.AudioFormat"},
      {true, {{"Main", "AudioFormat", "2"}}, "Main.AudioFormat"},
      {true, {{"Main", "AudioFormat", "8"}}, "Main.AudioFormat"},
      {true, {{"Main", "MulticastIP", "224.10.1.1"}}, "Main.MulticastIP"},
      {true, {{"Main", "MulticastIP", "192.168.1.20"}}, "Main.MulticastIP"},
      {true, {{"Main", "PacketTime", "2"}}, "Main.PacketTime"},
      {true, {{"Main", "PacketTime", "5"}}, "Main.PacketTime"},
      {true, {{"Main", "AudioFormat", "6"}}, nullptr},
      {true, {{"Main", "PacketTime", "4"}}, nullptr},
      {true, {{"Main", "MulticastIP", "239.255.0.1"}}, nullptr},
      {true, {{"AES67", "Enabled", "0"}, {"Main", "AudioFormat", "0"}}, nullptr},
      {false, {{"Main", "AudioFormat", "0"}, {"Main", "PacketTime", "5"}}, nullptr},
      {false, {{"AES67", "Enabled", "1"}, {"AES67", "PtpDomain", "5"}}, nullptr},
  };
  for (const Case& c : cases) {
    ServiceSettings start = RowBase();
    start.Aes67Enabled = c.enabledBefore;
    folder.Set([&](ServiceSettings& s) { s = start; });
    SettingsStore::SaveFile(folder.folder().path() + kSettingsFileName, start);
    const std::string before = folder.SettingsText();
    folder.restartRequested = false;
    const std::string result = Run(SetSettingsRequest(c.values));
    // Each case is labelled by its last value, which is enough to tell the cases apart in the
    // output.
    const std::string label = c.values.back().key + "=" + c.values.back().value;
    if (c.refusedKey != nullptr) {
      EXPECT_EQ(result, BuildRefusedKeyStatus(c.refusedKey)) << label;
      EXPECT_EQ(folder.Values(), start) << label;
      EXPECT_EQ(folder.SettingsText(), before) << label;
      EXPECT_FALSE(folder.restartRequested) << label;
    } else {
      EXPECT_EQ(result.rfind("<SETTINGS COUNT=", 0), 0u) << label << ": " << result;
      EXPECT_TRUE(folder.restartRequested) << label;
    }
  }
}

// The window's update carries the format and address too: the same profile holds.
TEST_F(SetSettings, Aes67RefusesAnUpdateOutsideItsProfile) {
  ServiceSettings start = RowBase();
  start.Aes67Enabled = true;
  folder.Set([&](ServiceSettings& s) { s = start; });
  const UpdateValues fits = {"239.1.1.1", "9876", "192.168.2.255", "128", "NONE", "160",
                       "False",     "",     "100",           "7",   "Default Recording Device"};
  struct Case {
    std::size_t position;
    const char* value;
    const char* status;
  };
  // Position 10 is the format and position 1 the multicast address. Formats 0 and 8 and a 224
  // address are refused, while format 6 and another 239 group pass.
  const Case cases[] = {
      {10, "0", kStatusInvalidSettings}, {10, "8", kStatusInvalidSettings},
      {1, "224.10.1.1", kStatusInvalidSettings}, {10, "6", kStatusSuccess},
      {1, "239.2.2.2", kStatusSuccess},
  };
  for (const Case& c : cases) {
    folder.Set([&](ServiceSettings& s) { s = start; });
    EXPECT_EQ(Run(UpdateRequest(With(fits, c.position, c.value))), c.status) << c.position << "=" << c.value;
    // Only refusals are checked for unchanged values, since a success may change them.
    if (std::string(c.status) == kStatusInvalidSettings) {
      EXPECT_EQ(folder.Values(), start) << c.value;
    }
  }
}

TEST_F(SetSettings, SeveralValuesApplyTogetherWithOneSaveAndKeysIgnoreLetterCase) {
  // Keys and sections match in any letter case, the session name is trimmed, and all four values
  // land together with a restart.
  const std::string result = Run(SetSettingsRequest(
      {{"main", "ttl", "4"}, {"ANNOUNCE", "sap", "1"}, {"Announce", "SessionName", " Lobby "}, {"Main", "PacketSize", "320"}}));
  pugi::xml_document doc;
  std::string error;
  ASSERT_TRUE(ParseMessage(BuildReply("MAIN", kCmdSetSettings, result), doc, error));
  std::vector<SettingValue> values;
  ASSERT_TRUE(ReadSettingsReply(RecognizeReply(doc, kCmdSetSettings), values));
  const ServiceSettings now = folder.Values();
  EXPECT_EQ(now.TTL, 4);
  EXPECT_TRUE(now.AnnounceSAP);
  EXPECT_EQ(now.SessionName, "Lobby");
  EXPECT_EQ(now.PacketSize, 320);
  EXPECT_TRUE(folder.restartRequested);
  const std::string file = folder.SettingsText();
  EXPECT_NE(file.find("TTL=4"), std::string::npos) << file;
  // Sections are written under their own spelling rather than the request's: [Announce] holds SAP
  // before SessionName.
  EXPECT_NE(file.find("[Announce]\nSAP=1\nSessionName=Lobby\n"), std::string::npos) << file;
}

TEST_F(SetSettings, AFailedSaveAnswersUnableToUpdateAndAppliesNothing) {
  folder.MakeSettingsReadOnly();
  EXPECT_EQ(Run(SetSettingsRequest({{"Main", "TTL", "4"}})), kStatusUpdateFailed);
  // The TTL stays at the default 128.
  EXPECT_EQ(folder.Values().TTL, 128);
  EXPECT_FALSE(folder.restartRequested);
}

}  // namespace

namespace {

// Wraps the bare handler result into a full reply with BuildReply and reads it back as a client
// would. Failures are recorded, but a status is still returned.
StreamStatus StatusOf(const std::string& result) {
  pugi::xml_document doc;
  std::string error;
  StreamStatus status;
  EXPECT_TRUE(ParseMessage(BuildReply("MAIN", kCmdGetStreamStatus, result), doc, error)) << result;
  EXPECT_TRUE(ReadStreamStatus(RecognizeReply(doc, kCmdGetStreamStatus), status)) << result;
  return status;
}

}  // namespace

// The board's figures as they stand; the state as GETCONFIGSETTINGS reports it (a stream
// switched off reads Off with no source).
TEST_F(Handlers, StreamStatusReportsTheBoard) {
  StreamStatus board;
  board.state = ssSilent;
  board.source = StreamSource::main;
  board.levelRmsDbfs = -63.2;
  board.levelPeakDbfs = -60.1;
  board.silentSeconds = 31;
  board.packets = 1500;
  board.octets = 240000;
  board.runSeconds = 30;
  board.losses = 2;
  board.lastLoss = "the recording device is gone";
  folder.streamFigures = board;
  struct Case {
    bool active;
    StreamState running;
    StreamState reported;
    StreamSource source;
  };
  // The board's figures pass through unchanged; only the state and the source follow the switch.
  // Switched on with ssOff the stream reports Waiting, and switched off it reports Off with no
  // source, whatever the controller holds.
  for (const Case& c : {Case{true, ssSilent, ssSilent, StreamSource::main},
                        Case{true, ssFallback, ssFallback, StreamSource::main},
                        Case{true, ssOff, ssWaiting, StreamSource::main},
                        Case{false, ssStreaming, ssOff, StreamSource::none}}) {
    folder.Set([&](ServiceSettings& s) { s.StreamActive = c.active; });
    folder.streamState = c.running;
    const StreamStatus read = StatusOf(DispatchCommand(Parse(BuildRequest("MAIN", kCmdGetStreamStatus))));
    StreamStatus expected = board;
    expected.state = c.reported;
    expected.source = c.source;
    EXPECT_EQ(read, expected) << c.active << " " << int(c.running);
  }
}

// The clock the stream follows, as the descriptions hold it: ptp with its grandmaster, or local.
TEST_F(Handlers, StreamStatusNamesTheClock) {
  folder.Set([&](ServiceSettings& s) { s.StreamActive = true; });
  folder.streamState = ssStreaming;
  const std::string request = BuildRequest("MAIN", kCmdGetStreamStatus);
  // With no clock set in the descriptions, a default StreamReferenceClock comes back, which the
  // wire spells as local with an empty grandmaster.
  EXPECT_EQ(StatusOf(DispatchCommand(Parse(request))).clock, StreamReferenceClock{});
  const StreamReferenceClock ptp{true, "39-A7-94-FF-FE-07-CB-D0", 0};
  folder.Descriptions().SetClock(ptp);
  const std::string reply = DispatchCommand(Parse(request));
  EXPECT_NE(reply.find(" CLOCK=\"ptp\" GRANDMASTER=\"39-A7-94-FF-FE-07-CB-D0\""), std::string::npos) << reply;
  EXPECT_EQ(StatusOf(reply).clock.grandmaster, ptp.grandmaster);
  folder.Descriptions().SetClock({});
  EXPECT_NE(DispatchCommand(Parse(request)).find(" CLOCK=\"local\" GRANDMASTER=\"\""), std::string::npos);
}

// Clients poll the status and the settings table: their requests write no line, the other
// commands keep theirs.
TEST_F(Handlers, StreamStatusRequestsAreNotLogged) {
  // Three status polls and three settings-table polls, then one SDP request. Only the SDP request
  // writes a "Processing command" line, and no logged line contains a status or table reply.
  std::string reply;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(folder.Handlers().ProcessRequest(BuildRequest("MAIN", kCmdGetStreamStatus), reply));
  EXPECT_NE(reply.find("<STREAMSTATUS STATE=\"Off\""), std::string::npos) << reply;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(folder.Handlers().ProcessRequest(BuildRequest("MAIN", kCmdGetSettings), reply));
  EXPECT_NE(reply.find("Channels"), std::string::npos) << reply;
  ASSERT_TRUE(folder.Handlers().ProcessRequest(BuildRequest("MAIN", kCmdGetStreamSdp), reply));
  ShutdownLogging();
  const std::vector<std::string> lines = folder.Messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Processing command"), 1);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("STREAMSTATUS"), std::string::npos) << line;
    EXPECT_EQ(line.find("Channels"), std::string::npos) << line;
  }
}

// GETMETRICS: the metrics text of the board as the status reports it (a stream switched off
// is Off), the totals since the start, on one reply line; its requests write no line.
TEST_F(Handlers, MetricsGiveTheBoardAndAreNotLogged) {
  StreamStatus board;
  board.source = StreamSource::fallback;
  board.levelRmsDbfs = -20.5;
  board.packets = 10;
  board.packetsTotal = 123456;
  board.octetsTotal = 19752960;
  board.losses = 2;
  folder.streamFigures = board;
  folder.streamState = ssFallback;
  struct Case {
    bool active;
    const char* state;
    const char* fallback;
  };
  // Switched on in ssFallback, the metrics show state Fallback with the fallback flag at 1;
  // switched off, they show Off and 0. The totals come from packetsTotal and octetsTotal, not from
  // packets (10).
  for (const Case& c : {Case{true, "Fallback", "1"}, Case{false, "Off", "0"}}) {
    folder.Set([&](ServiceSettings& s) { s.StreamActive = c.active; });
    std::string reply;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(folder.Handlers().ProcessRequest(BuildRequest("MAIN", kCmdGetMetrics), reply));
    // The multi-line metrics text travels on one reply line. Each expected line is searched for
    // with a line feed on both sides, so it must match a whole line.
    EXPECT_EQ(reply.find('\n'), std::string::npos) << reply;
    pugi::xml_document doc;
    std::string error, text;
    ASSERT_TRUE(ParseMessage(reply, doc, error)) << error;
    ASSERT_TRUE(ReadMetrics(RecognizeReply(doc, kCmdGetMetrics), text)) << reply;
    EXPECT_EQ(text, folder.Handlers().MetricsText());
    for (const std::string& line :
         {std::string("tolvane_stream_state{state=\"") + c.state + "\"} 1", std::string("tolvane_fallback_active ") + c.fallback,
          std::string("tolvane_packets_sent_total 123456"), std::string("tolvane_octets_sent_total 19752960"),
          std::string("tolvane_stream_losses_total 2"), std::string("tolvane_receivers 0")})
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  ShutdownLogging();
  const std::vector<std::string> lines = folder.Messages();
  // Metrics polls write no log line at all.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Processing command"), 0);
  for (const std::string& line : lines) EXPECT_EQ(line.find("tolvane_"), std::string::npos) << line;
}
