/*
 * Tests the control tool's command layer in two halves. The first half runs it offline:
 * ApplySetting and ReadAssignment turn KEY=VALUE text into settings or into a file row and value,
 * DeviceListText, StatusText, StatusJson and SettingsText render output, and RunTolvaneCtl turns a
 * command line into an exit code. The second half points RunTolvaneCtl at a ScriptedServer, whose
 * handler answers each request line and which keeps every request it received. This lets tests
 * check both what the tool prints and the exact requests it sent, including the fallback path to
 * UPDATESETTINGS when SETSETTINGS is answered with a plain success.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../config/scripted_server.h"
#include "common/stream_sdp.h"
#include "ctl/commands.h"

namespace {

using Answer = ScriptedServer::Answer;

// Keys match in any letter case and may carry their section ("Main.ttl"). Hex is accepted: 0x2694
// is 2·4096 + 6·256 + 9·16 + 4 = 9876. Booleans take 1/0, on/off and TRUE. Filters take a name
// with or without the "af" prefix. Formats take a name or a number. A text value keeps every '='
// after the first, and its outer spaces are trimmed.
TEST(CtlSet, KeysInAnyLetterCaseAndTheirSpellings) {
  struct Case {
    const char* assignment;
    std::string (*read)(const ServiceSettings&);
    const char* expected;
  };
  // These lambdas capture nothing, so each converts to the plain function pointer that Case::read
  // needs. Each one renders its field as text, which lets fields of every type be compared as
  // strings.
  const auto port = [](const ServiceSettings& s) { return std::to_string(s.MulticastPort); };
  const auto ttl = [](const ServiceSettings& s) { return std::to_string(s.TTL); };
  const auto active = [](const ServiceSettings& s) { return std::string(s.StreamActive ? "1" : "0"); };
  const auto filter = [](const ServiceSettings& s) { return std::to_string(s.AudioFilter); };
  const auto format = [](const ServiceSettings& s) { return std::to_string(s.AudioFormat); };
  const auto device = [](const ServiceSettings& s) { return s.DeviceName; };
  const auto ip = [](const ServiceSettings& s) { return s.MulticastIP; };
  const Case cases[] = {
      {"MulticastPort=5004", port, "5004"},
      {"multicastport=0x2694", port, "9876"},
      {"TTL=0", ttl, "0"},
      {"Main.ttl=255", ttl, "255"},
      {"streamactive=1", active, "1"},
      {"StreamActive=off", active, "0"},
      {"StreamActive=TRUE", active, "1"},
      {"AudioFilter=afBand", filter, "1"},
      {"audiofilter=NOISE", filter, "2"},
      {"AudioFormat=g722", format, "2"},
      {"AudioFormat=MP3", format, "4"},
      {"AudioFormat=g711a", format, "1"},
      {"AudioFormat=5", format, "5"},
      {"DeviceName=Monitor of Mikrof\xC3\xB6n", device, "Monitor of Mikrof\xC3\xB6n"},
      {"DeviceName=Mic = A, B", device, "Mic = A, B"},
      {"DeviceName=  Mic  ", device, "Mic"},
      {"DeviceName=", device, ""},
      {"MULTICASTIP=239.0.0.1", ip, "239.0.0.1"},
      {"Announce.SAP=on", [](const ServiceSettings& s) { return std::string(s.AnnounceSAP ? "1" : "0"); }, "1"},
      {"announce.sessionname=Lobby music", [](const ServiceSettings& s) { return s.SessionName; }, "Lobby music"},
  };
  for (const Case& c : cases) {
    // A fresh ServiceSettings for each case, so a value stored by one case cannot satisfy the
    // check of a later one.
    ServiceSettings s;
    std::string error;
    ASSERT_TRUE(ApplySetting(c.assignment, s, error)) << c.assignment << ": " << error;
    EXPECT_EQ(c.read(s), c.expected) << c.assignment;
  }
}

// Every refusal names the key (or the whole argument) and why; nothing is stored.
TEST(CtlSet, WhatIsRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string assignment;
    const char* named;  // the error names this
  };
  // Text that does not parse as a value gets "is no value for", while a parsed number outside its
  // range gets "must lie between". 0xFFFFFFFF is 4294967295, and 2147483648 is 2^31; both are
  // above the 32-bit signed maximum, so they fail parsing, not the range check. PacketTime=3 lies
  // within 1..5 but is not an allowed step, while 6 already fails the range. 0x102 is 258, refused
  // just like the decimal 258. The DeviceName of 1001 bytes is one over the 1000-byte limit. A
  // lone 0xE9 byte has no UTF-8 continuation byte.
  const Case cases[] = {
      {"TTL", "'TTL' is not KEY=VALUE"},
      {"=5", "'=5' is not KEY=VALUE"},
      {"AudioInput=x", "unknown setting 'AudioInput'"},
      {"Port=1", "unknown setting 'Port'"},
      {"SAP=1", "unknown setting 'SAP'"},
      {"Announce.Nope=1", "unknown setting 'Announce.Nope'"},
      {"Nope.SAP=1", "unknown setting 'Nope.SAP'"},
      {"TTL=", "'' is no value for TTL (a 32-bit integer)"},
      {"TTL=1.5", "'1.5' is no value for TTL"},
      {"TTL=99999999999", "'99999999999' is no value for TTL"},
      {"TTL=0xFFFFFFFF", "'0xFFFFFFFF' is no value for TTL"},
      {"TTL=0x-1", "'0x-1' is no value for TTL"},
      {"MulticastPort=2147483648", "'2147483648' is no value for MulticastPort"},
      {"TTL=-3", "TTL must lie between 0 and 255"},
      {"ttl=256", "TTL must lie between 0 and 255"},
      {"MulticastPort=0", "MulticastPort must lie between 1 and 65535"},
      {"PacketSize=801", "PacketSize must lie between 160 and 800"},
      {"Amplification=201", "Amplification must lie between 0 and 200"},
      {"MulticastIP=", "MulticastIP must not be empty"},
      {"StreamActive=2", "'2' is no value for StreamActive (0 or 1)"},
      {"Announce.SAP=yes", "'yes' is no value for Announce.SAP (0 or 1)"},
      {"AudioFilter=afnonee", "'afnonee' is no value for AudioFilter (afNone, afBand or afNoise)"},
      {"AudioFormat=flac", "'flac' is no value for AudioFormat (g711u, g711a, g722, mp3, l16, l24, opus or a number)"},
      {"AudioFormat=", "'' is no value for AudioFormat"},
      {"AudioFormat=-1", "AudioFormat is not a defined format"},
      {"AudioFormat=9", "AudioFormat is not a defined format"},
      {"PacketTime=3", "PacketTime must be one of 1, 2, 4, 5"},
      {"PacketTime=6", "PacketTime must lie between 1 and 5"},
      {"Channels=0", "Channels must lie between 1 and 2"},
      {"Channels=3", "Channels must lie between 1 and 2"},
      {"OpusBitrate=5999", "OpusBitrate must lie between 6000 and 510000"},
      {"AudioFormat=256", "AudioFormat is not a defined format"},
      {"AudioFormat=258", "AudioFormat is not a defined format"},
      {"AudioFormat=0x102", "AudioFormat is not a defined format"},
      {"DeviceName=caf\xE9", "is no value for DeviceName: it is not UTF-8 text"},
      {"DeviceName=" + std::string(1001, 'x'), "DeviceName is too long: 1001 bytes, at most 1000"},
      {"Announce.SessionName=a\tb", "Announce.SessionName holds a control character"},
  };
  for (const Case& c : cases) {
    ServiceSettings s;
    std::string error;
    EXPECT_FALSE(ApplySetting(c.assignment, s, error)) << c.assignment;
    EXPECT_NE(error.find(c.named), std::string::npos) << c.assignment << ": " << error;
    // Needs operator== on ServiceSettings; it proves that a refused assignment leaves every field
    // at its default, not just the field it named.
    EXPECT_EQ(s, ServiceSettings{}) << c.assignment;
  }
}

// What set sends: the row and the value as the settings file spells it.
TEST(CtlSet, AssignmentsCarryTheFilesSpelling) {
  struct Case {
    const char* assignment;
    const char* section;
    const char* key;
    const char* value;
  };
  // The value sent is normalised: ttl=0x10 goes out as decimal 16, "on" and "true" as 1, a filter
  // as its full name afBand, a format as its number (mp3 is 4, g711a is 1), and a text trimmed.
  // The section and key come out in the row's own letter case whatever case was typed. An empty
  // text stays a valid, empty value.
  const Case cases[] = {
      {"ttl=0x10", "Main", "TTL", "16"},
      {"StreamActive=on", "Main", "StreamActive", "1"},
      {"AudioFilter=band", "Main", "AudioFilter", "afBand"},
      {"AudioFormat=MP3", "Main", "AudioFormat", "4"},
      {"AudioFormat=g711a", "Main", "AudioFormat", "1"},
      {"DeviceName= USB Mic ", "Main", "DeviceName", "USB Mic"},
      {"ANNOUNCE.sap=true", "Announce", "SAP", "1"},
      {"Announce.SessionName=", "Announce", "SessionName", ""},
  };
  for (const Case& c : cases) {
    // row is reached through ->, so ReadAssignment leaves it pointing at the matched row of the
    // settings table.
    SettingAssignment a;
    std::string error;
    ASSERT_TRUE(ReadAssignment(c.assignment, a, error)) << c.assignment << ": " << error;
    EXPECT_EQ(a.row->section, c.section) << c.assignment;
    EXPECT_EQ(a.row->key, c.key) << c.assignment;
    EXPECT_EQ(a.value, c.value) << c.assignment;
  }
}

// A text with a control character cannot be stored in the settings file: refused with the
// reason, the character shown as an escape.
TEST(CtlSet, ControlCharactersInTextsAreRefusedWithTheReason) {
  // The error shows tab, newline and carriage return as \t, \n and \r, and any other control
  // character as \x with two lowercase hex digits. That is why 0x7F appears as \x7f.
  const struct {
    std::string assignment;
    std::string shown;
  } cases[] = {
      {"DeviceName=Line\tIn", "'Line\\tIn'"},
      {"DeviceName=Line\nIn", "'Line\\nIn'"},
      {"DeviceName=Bad\x1b[31m", "'Bad\\x1b[31m'"},
      {std::string("DeviceName=x\x01y"), "'x\\x01y'"},
      {"MulticastIP=239.0.0.1\r", "'239.0.0.1\\r'"},
      {"InterfaceIP=\x7F", "'\\x7f'"},
  };
  for (const auto& c : cases) {
    ServiceSettings s;
    // Only DeviceName is compared, taken from a default ServiceSettings before the call. The
    // MulticastIP and InterfaceIP cases still have to leave it unchanged.
    const std::string before = s.DeviceName;
    std::string error;
    EXPECT_FALSE(ApplySetting(c.assignment, s, error)) << c.assignment;
    EXPECT_NE(error.find(c.shown), std::string::npos) << error;
    EXPECT_NE(error.find("control character"), std::string::npos) << error;
    // The error text must not hold any of the raw characters under test, so writing the message
    // out never emits them.
    EXPECT_EQ(error.find_first_of("\t\n\r\x1b\x01\x7f"), std::string::npos) << error;
    EXPECT_EQ(s.DeviceName, before);
    std::ostringstream out, err;
    // The same refusal through the full command line ends with ceUsage and carries the reason to
    // the error stream.
    EXPECT_EQ(RunTolvaneCtl({"set", c.assignment}, out, err), ceUsage) << c.assignment;
    EXPECT_NE(err.str().find("control character"), std::string::npos) << err.str();
  }
}

TEST(CtlDevices, OneLinePerDeviceWithControlCharactersVisible) {
  EXPECT_EQ(DeviceListText({"Monitor of Mikrof\xC3\xB6n", "Line\nIn", "Tab\there", "Esc\x1b[2J", "C1\xC2\x85x",
                            "Back\\slash"}),
            "Monitor of Mikrof\xC3\xB6n\nLine\\nIn\nTab\\there\nEsc\\x1b[2J\nC1\\u0085x\nBack\\slash\n");
  EXPECT_EQ(DeviceListText({}), "");
}

// Output that cannot be written is an error of its own, also when the command did its work.
TEST(CtlOutput, UnwritableOutputEndsWith4AndSaysSo) {
  std::ostringstream out, err;
  // badbit is set before the run, so --help, which otherwise ends with ceOk, must return ceOutput
  // instead.
  out.setstate(std::ios::badbit);
  EXPECT_EQ(RunTolvaneCtl({"--help"}, out, err), ceOutput);
  EXPECT_NE(err.str().find("cannot write the output"), std::string::npos) << err.str();
}

TEST(CtlStatus, TextAndJsonCarryTheFilesValues) {
  // StatusText writes DeviceName raw, so its trailing newline produces the empty line before
  // StreamState. StatusJson escapes the quotes, backslash and newline. In both, AudioFilter
  // appears by name and AudioFormat by number (pcmmp3 is 4).
  ConfigValues v;
  v.settings.MulticastIP = "224.10.1.1";
  v.settings.MulticastPort = 9876;
  v.settings.InterfaceIP = "127.0.0.1";
  v.settings.TTL = 4;
  v.settings.AudioFilter = afNoise;
  v.settings.PacketSize = 160;
  v.settings.StreamActive = true;
  v.settings.Amplification = 100;
  v.settings.AudioFormat = pcmmp3;
  v.settings.DeviceName = "Mic \"A\"\\B\n";
  v.streamState = "Waiting";
  EXPECT_EQ(StatusText(v),
            "StreamActive=1\nMulticastIP=224.10.1.1\nMulticastPort=9876\nInterfaceIP=127.0.0.1\n"
            "TTL=4\nAudioFilter=afNoise\nPacketSize=160\nAmplification=100\nAudioFormat=4\n"
            "DeviceName=Mic \"A\"\\B\n\nStreamState=Waiting\n");
  EXPECT_EQ(StatusJson(v),
            "{\"StreamActive\": true, \"MulticastIP\": \"224.10.1.1\", \"MulticastPort\": 9876, "
            "\"InterfaceIP\": \"127.0.0.1\", \"TTL\": 4, \"AudioFilter\": \"afNoise\", "
            "\"PacketSize\": 160, \"Amplification\": 100, \"AudioFormat\": 4, "
            "\"DeviceName\": \"Mic \\\"A\\\"\\\\B\\n\", \"StreamState\": \"Waiting\"}\n");
}

TEST(CtlSettings, OneLinePerSettingAsSectionDotKey) {
  // Section and key are joined by a dot, and the value is written unchanged, including inner " = "
  // and an empty value.
  EXPECT_EQ(SettingsText({{"Main", "TTL", "4"}, {"Announce", "SessionName", "a = b"}, {"Announce", "SAP", ""}}),
            "Main.TTL=4\nAnnounce.SessionName=a = b\nAnnounce.SAP=\n");
}

TEST(CtlUsage, BadCommandLinesExit2AndHelpExits0) {
  // These cover no command, an unknown command, an unknown flag, missing or extra arguments, an
  // unknown key, and bad values. One bad assignment among good ones fails the whole command. Each
  // case must leave stdout empty and name --help on stderr.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"nope"}, {"status", "--yaml"}, {"set"}, {"set", "x=1"}, {"on", "1"}, {"settings", "x"},
           {"set", "TTL=1", "Announce.SAP=maybe"}, {"set", "TTL=999"}}) {
    std::ostringstream out, err;
    // The message uses args[0] only when args is non-empty; the first case has no arguments.
    EXPECT_EQ(RunTolvaneCtl(args, out, err), ceUsage) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(out.str().empty());
    EXPECT_NE(err.str().find("tolvanectl --help"), std::string::npos);
  }
  std::ostringstream out, err;
  EXPECT_EQ(RunTolvaneCtl({"--help"}, out, err), ceOk);
  EXPECT_EQ(out.str(), CtlHelpText());
}

// ---- Against a scripted service (in the test's private network namespace) -------------------

// A configuration reply as a service of today sends it, with DEVICENAME.
std::string ConfigReplyLine() {
  // DeviceName differs from the default so the fallback test can tell that UPDATESETTINGS carries
  // the values the service reported, not the defaults.
  ServiceSettings s = DefaultSettings();
  s.DeviceName = "Line 2";
  return BuildReply(kObjectMain, kCmdGetConfigSettings, BuildConfigReply(s, ssOff));
}

// A service from before GETSETTINGS and SETSETTINGS: every command it does not know gets the
// plain success, and changes nothing.
Answer OlderService(const std::string& request) {
  // Only the configuration read gets a real reply. The tests below show that the tool treats a
  // plain success to SETSETTINGS or GETSETTINGS as a service that does not know them.
  const std::string command = ScriptedServer::CommandOf(request);
  if (command == kCmdGetConfigSettings) return {ConfigReplyLine()};
  return {ScriptedServer::Reply(command, ScriptedServer::kSuccess)};
}

// One run's exit status and the text of both streams, captured so tests can assert on them after
// the stream objects are gone.
struct CtlRun {
  int status;
  std::string out;
  std::string err;
};

CtlRun RunCtl(const ScriptedServer& server, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  CtlOptions options;
  // Only the port is taken from the server; every other option keeps its default.
  options.port = server.Port();
  const int status = RunTolvaneCtl(args, out, err, options);
  return {status, out.str(), err.str()};
}

std::vector<std::string> Commands(ScriptedServer& server) {
  std::vector<std::string> commands;
  // Requests come back in the order they arrived. Keeping only the command names lets tests check
  // the sequence of commands without the full request text.
  for (const std::string& line : server.Requests()) commands.push_back(ScriptedServer::CommandOf(line));
  return commands;
}

TEST(CtlAgainstService, SettingsListsEveryRowAsTheServiceSpellsIt) {
  ServiceSettings s = DefaultSettings();
  // The listing has one line per row as Section.Key=value. The '&' in the session name comes out
  // plain, and the tool sends exactly one GETSETTINGS request.
  s.AnnounceSAP = true;
  s.SessionName = "Lobby & bar";
  ScriptedServer server([&](const std::string& request) {
    return Answer{ScriptedServer::Reply(ScriptedServer::CommandOf(request), BuildSettingsReply(s))};
  });
  const CtlRun r = RunCtl(server, {"settings"});
  EXPECT_EQ(r.status, ceOk) << r.err;
  EXPECT_EQ(r.out,
            "Main.StreamActive=0\nMain.MulticastIP=224.10.1.1\nMain.MulticastPort=9876\n"
            "Main.InterfaceIP=192.168.2.255\nMain.TTL=128\nMain.AudioFilter=afNone\nMain.PacketSize=160\n"
            "Main.Amplification=100\nMain.AudioFormat=0\nMain.DeviceName=Default Recording Device\n"
            "Main.Channels=2\nMain.PacketTime=1\nMain.OpusBitrate=128000\n"
            "Announce.SAP=1\nAnnounce.SessionName=Lobby & bar\nSilence.Threshold=-50\nSilence.After=30\nFallback.File=\nFallback.ReturnAfter=5\n"
            "AES67.Enabled=0\nAES67.PtpDomain=0\nAES67.PtpSocket=/var/run/ptp4l\n");
  EXPECT_EQ(server.Requests(),
            std::vector<std::string>{"<VXAPPCLIENT><VXOBJECTCOUNT NAME=\"MAIN\"/><VXCOMMAND NAME=\"GETSETTINGS\"/>"
                                     "</VXAPPCLIENT>"});
}

TEST(CtlAgainstService, SetSendsOneSetSettingsWithTheFilesSpellings) {
  ServiceSettings now = DefaultSettings();
  now.TTL = 16;
  now.AnnounceSAP = true;
  ScriptedServer server([&](const std::string& request) {
    return Answer{ScriptedServer::Reply(ScriptedServer::CommandOf(request), BuildSettingsReply(now))};
  });
  // Three assignments become one SETSETTINGS request whose SETTING elements follow the argument
  // order. They carry the normalised values 16, 1 and 2, and a successful set prints nothing.
  const CtlRun r = RunCtl(server, {"set", "ttl=0x10", "Announce.SAP=on", "AudioFormat=g722"});
  EXPECT_EQ(r.status, ceOk) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(server.Requests(),
            std::vector<std::string>{
                "<VXAPPCLIENT><VXOBJECTCOUNT NAME=\"MAIN\"/><VXCOMMAND NAME=\"SETSETTINGS\"/><PARAMETERS>"
                "<SETTING SECTION=\"Main\" KEY=\"TTL\" VALUE=\"16\"/>"
                "<SETTING SECTION=\"Announce\" KEY=\"SAP\" VALUE=\"1\"/>"
                "<SETTING SECTION=\"Main\" KEY=\"AudioFormat\" VALUE=\"2\"/>"
                "</PARAMETERS></VXAPPCLIENT>"});
}

TEST(CtlAgainstService, RefusedKeyIsNamed) {
  ScriptedServer server([](const std::string& request) {
    // The refusal reply names Announce.SAP. The tool passes the service's text on after its own
    // prefix and ends with ceRefused. It does not fall back to any other command.
    return Answer{ScriptedServer::Reply(ScriptedServer::CommandOf(request), BuildRefusedKeyStatus("Announce.SAP"))};
  });
  const CtlRun r = RunCtl(server, {"set", "TTL=4", "Announce.SAP=1"});
  EXPECT_EQ(r.status, ceRefused);
  EXPECT_EQ(r.err,
            "tolvanectl: the service refused: Error: -1001 - WARNING: Invalid settings; refused setting: "
            "Announce.SAP\n");
  EXPECT_EQ(Commands(server), std::vector<std::string>{kCmdSetSettings});
}

TEST(CtlAgainstService, OlderServiceGetsUpdateSettingsForMainKeys) {
  ScriptedServer server(OlderService);
  const CtlRun r = RunCtl(server, {"set", "TTL=4", "audioformat=mp3"});
  EXPECT_EQ(r.status, ceOk) << r.err;
  // Fallback order: the SETSETTINGS request first; then, on a plain success, the configuration
  // read; then UPDATESETTINGS built from the reported values.
  EXPECT_EQ(Commands(server),
            (std::vector<std::string>{kCmdSetSettings, kCmdGetConfigSettings, kCmdUpdateSettings}));
  // The eleven values as the service reported them, the two named ones changed.
  ServiceSettings expected = DefaultSettings();
  expected.DeviceName = "Line 2";
  expected.TTL = 4;
  expected.AudioFormat = pcmmp3;
  EXPECT_EQ(server.Requests().back(), BuildUpdateRequest(expected));
}

TEST(CtlAgainstService, OlderServiceCannotSetOtherSections) {
  ScriptedServer server(OlderService);
  const CtlRun r = RunCtl(server, {"set", "TTL=4", "Announce.SAP=1"});
  EXPECT_EQ(r.status, ceRefused);
  EXPECT_NE(r.err.find("cannot set Announce.SAP"), std::string::npos) << r.err;
  // UPDATESETTINGS has no place for an Announce key, so the whole set is refused after the first
  // request, TTL included, and the configuration is never read.
  EXPECT_EQ(Commands(server), std::vector<std::string>{kCmdSetSettings});
}

TEST(CtlAgainstService, OlderServiceListsNoSettings) {
  ScriptedServer server(OlderService);
  const CtlRun r = RunCtl(server, {"settings"});
  // Without GETSETTINGS there is nothing to list: the run ends with ceRefused, prints nothing to
  // stdout and gives the reason on stderr.
  EXPECT_EQ(r.status, ceRefused);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("does not list its settings"), std::string::npos) << r.err;
}

}  // namespace
