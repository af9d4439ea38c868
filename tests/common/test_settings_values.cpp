#include <gtest/gtest.h>

#include <string>

#include "common/settings.h"
#include "common/settings_values.h"

namespace {

TEST(SettingsValues, IntegerRanges) {
  struct Case {
    bool (*check)(std::int32_t);
    const char* name;
    std::int32_t below, min, max, above;
  };
  const Case cases[] = {{CheckMulticastPort, "port", 0, 1, 65535, 65536},
                         {CheckTTL, "TTL", -1, 0, 255, 256},
                         {CheckPacketSize, "packet size", 159, 160, 800, 801},
                         {CheckAmplification, "amplification", -1, 0, 200, 201}};
  for (const auto& c : cases) {
    EXPECT_FALSE(c.check(c.below)) << c.name;
    EXPECT_TRUE(c.check(c.min)) << c.name;
    EXPECT_TRUE(c.check(c.max)) << c.name;
    EXPECT_FALSE(c.check(c.above)) << c.name;
    EXPECT_FALSE(c.check(INT32_MIN)) << c.name;
    EXPECT_FALSE(c.check(INT32_MAX)) << c.name;
  }
}

TEST(SettingsValues, TextsAreTrimmedAndRefuseControlCharacters) {
  struct Case {
    const char* sent;
    bool ok;
    const char* stored;
  };
  const Case cases[] = {{"USB Mic", true, "USB Mic"},
                         {"  USB  Mic  ", true, "USB  Mic"},
                         {"", true, ""},
                         {"   ", true, ""},
                         {"Mic\n", false, ""},
                         {"Mic\r", false, ""},
                         {"\tMic", false, ""},
                         {"224.10.1.1\nMulticastPort=5004", false, ""},
                         {"a\x1b[31mb", false, ""},
                         {"a\x7f", false, ""},
                         {"Caf\xc3\xa9 ?", true, "Caf\xc3\xa9 ?"}};
  for (const auto& c : cases) {
    for (bool (*check)(std::string&) : {CheckDeviceName, CheckInterfaceIP, CheckAudioInput}) {
      std::string v = c.sent;
      EXPECT_EQ(check(v), c.ok) << c.sent;
      if (c.ok) {
        EXPECT_EQ(v, c.stored) << c.sent;
      }
    }
  }
  EXPECT_TRUE(CheckAudioFilterText("BAND "));
  EXPECT_FALSE(CheckAudioFilterText("BAND\n"));
}

TEST(SettingsValues, MulticastAddressMustNotBeEmpty) {
  for (const char* v : {"", "   "}) {
    std::string s = v;
    EXPECT_FALSE(CheckMulticastIP(s)) << '"' << v << '"';
  }
  std::string s = " 239.1.2.3 ";
  EXPECT_TRUE(CheckMulticastIP(s));
  EXPECT_EQ(s, "239.1.2.3");
}

TEST(SettingsValues, RecordCheckTrimsEveryTextAndStopsAtTheFirstBadValue) {
  ServiceSettings s;
  s.MulticastIP = " 239.1.2.3";
  s.MulticastPort = 5004;
  s.InterfaceIP = "10.0.0.255 ";
  s.TTL = 4;
  s.PacketSize = 160;
  s.AudioInput = " Line ";
  s.Amplification = 100;
  s.DeviceName = " Mic ";
  ASSERT_TRUE(CheckSettingsValues(s));
  EXPECT_EQ(s.MulticastIP, "239.1.2.3");
  EXPECT_EQ(s.InterfaceIP, "10.0.0.255");
  EXPECT_EQ(s.AudioInput, "Line");
  EXPECT_EQ(s.DeviceName, "Mic");
  for (auto spoil : {+[](ServiceSettings& x) { x.MulticastPort = 70000; },
                     +[](ServiceSettings& x) { x.TTL = 256; },
                     +[](ServiceSettings& x) { x.PacketSize = 1000; },
                     +[](ServiceSettings& x) { x.Amplification = 1000; },
                     +[](ServiceSettings& x) { x.MulticastIP = ""; },
                     +[](ServiceSettings& x) { x.DeviceName = "a\nb"; },
                     +[](ServiceSettings& x) { x.AudioInput = "a\rb"; },
                     +[](ServiceSettings& x) { x.InterfaceIP = "\x1b"; }}) {
    ServiceSettings bad = s;
    spoil(bad);
    EXPECT_FALSE(CheckSettingsValues(bad));
  }
}

}  // namespace
