#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/stream_sdp.h"
#include "ctl/commands.h"

namespace {

TEST(CtlSet, KeysInAnyLetterCaseAndTheirSpellings) {
  struct Case {
    const char* assignment;
    std::string (*read)(const ServiceSettings&);
    const char* expected;
  };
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
      {"TTL=-3", ttl, "-3"},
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
      {"DeviceName=", device, ""},
      {"MULTICASTIP=239.0.0.1", ip, "239.0.0.1"},
  };
  for (const Case& c : cases) {
    ServiceSettings s;
    std::string error;
    ASSERT_TRUE(ApplySetting(c.assignment, s, error)) << c.assignment << ": " << error;
    EXPECT_EQ(c.read(s), c.expected) << c.assignment;
  }
}

TEST(CtlSet, WhatIsRefusedBeforeAnythingIsSent) {
  for (const char* a : {"TTL", "=5", "AudioInput=x", "Port=1", "TTL=", "TTL=1.5", "TTL=99999999999",
                        "StreamActive=2", "AudioFilter=afnonee", "AudioFormat=opus",
                        "AudioFormat=", "AudioFormat=-1", "AudioFormat=256", "AudioFormat=258",
                        "AudioFormat=6", "AudioFormat=0x102", "TTL=0xFFFFFFFF", "MulticastPort=2147483648",
                        "TTL=0x-1", "DeviceName=caf\xE9"}) {
    ServiceSettings s;
    std::string error;
    EXPECT_FALSE(ApplySetting(a, s, error)) << a;
    EXPECT_FALSE(error.empty()) << a;
  }
}

// A text with a control character cannot be stored in the settings file: refused with the
// reason, the character shown as an escape.
TEST(CtlSet, ControlCharactersInTextsAreRefusedWithTheReason) {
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
    const std::string before = s.DeviceName;
    std::string error;
    EXPECT_FALSE(ApplySetting(c.assignment, s, error)) << c.assignment;
    EXPECT_NE(error.find(c.shown), std::string::npos) << error;
    EXPECT_NE(error.find("control character"), std::string::npos) << error;
    EXPECT_EQ(error.find_first_of("\t\n\r\x1b\x01\x7f"), std::string::npos) << error;
    EXPECT_EQ(s.DeviceName, before);
    std::ostringstream out, err;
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
  out.setstate(std::ios::badbit);
  EXPECT_EQ(RunTolvaneCtl({"--help"}, out, err), ceOutput);
  EXPECT_NE(err.str().find("cannot write the output"), std::string::npos) << err.str();
}

TEST(CtlStatus, TextAndJsonCarryTheFilesValues) {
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

TEST(CtlUsage, BadCommandLinesExit2AndHelpExits0) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"nope"}, {"status", "--yaml"}, {"set"}, {"set", "x=1"}, {"on", "1"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(RunTolvaneCtl(args, out, err), ceUsage) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(out.str().empty());
  }
  std::ostringstream out, err;
  EXPECT_EQ(RunTolvaneCtl({"--help"}, out, err), ceOk);
  EXPECT_EQ(out.str(), CtlHelpText());
}

}  // namespace
