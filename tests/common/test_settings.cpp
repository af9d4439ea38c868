/*
 * The fixture holds a temporary folder and a ServiceSettings seeded from DefaultSettings. Loading
 * reads the ini file into that object, and saving writes it back. StartWith follows the service's
 * start order of optional file, load, then save, so the rewritten file shows how each line was
 * read. The cases cover a missing file, single lines with good and bad values, keeping foreign
 * sections in place, notes for refused values, a FIFO in place of the file, leftovers of an
 * interrupted save, an unwritable target, integer parsing and the subnet broadcast address.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <stdexcept>

#include "common/settings.h"
#include "common/settings_store.h"
#include "test_folder.h"

namespace {

// This is what a save of defaults writes when no file existed. StreamActive is 0 here, while a
// file holding just [Main] loads as StreamActive=1.
const std::vector<std::string> kDefaultFile = {
    "[Main]",
    "StreamActive=0",
    "MulticastIP=224.10.1.1",
    "MulticastPort=9876",
    "InterfaceIP=192.168.2.255",
    "TTL=128",
    "AudioFilter=afNone",
    "PacketSize=160",
    "Amplification=100",
    "AudioFormat=0",
    "DeviceName=Default Recording Device",
    "Channels=2",
    "PacketTime=1",
    "OpusBitrate=128000",
};

class SettingsTest : public ::testing::Test {
protected:
  std::string Path() const { return folder.path() + "qmmusic.ini"; }
  bool LoadSettings(SettingsLoadNotes* notes = nullptr) {
    SettingsLoadNotes ignored;
    // LoadFile needs a notes object, so a null pointer from the caller is replaced by a local one
    // that is thrown away.
    return SettingsStore::LoadFile(Path(), Settings, notes ? *notes : ignored);
  }
  void SaveSettings() { SettingsStore::SaveFile(Path(), Settings); }
  // The start sequence of the service: defaults, load, save.
  void StartWith(const std::string* fileText) {
    if (fileText) folder.Write("qmmusic.ini", *fileText);
    // The load result is ignored because a missing file is a valid start that simply keeps the
    // defaults.
    LoadSettings();
    SaveSettings();
  }
  ServiceSettings Settings = DefaultSettings();
  std::vector<std::string> FileLines() const {
    return TempFolder::Lines(folder.Read("qmmusic.ini"));
  }
  TempFolder folder;
};

TEST_F(SettingsTest, NoFileGivesDefaultsAndTheElevenLines) {
  // LoadFile returns false when the file is absent; the settings stay at their defaults, and the
  // save then writes kDefaultFile.
  EXPECT_FALSE(LoadSettings());
  SaveSettings();
  EXPECT_EQ(FileLines(), kDefaultFile);
  EXPECT_FALSE(Settings.StreamActive);
}

TEST_F(SettingsTest, OnlyMainSectionMeansStreamActiveAndAllKeys) {
  const std::string text = "[Main]\n";
  StartWith(&text);
  EXPECT_TRUE(Settings.StreamActive);
  auto expected = kDefaultFile;
  expected[1] = "StreamActive=1";
  EXPECT_EQ(FileLines(), expected);
}

struct LineCase {
  const char* fileLine;     // line in [Main] before the start
  const char* writtenBack;  // the same key's line after the start
};

std::ostream& operator<<(std::ostream& os, const LineCase& c) { return os << c.fileLine; }

class SettingsLineTest : public SettingsTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(SettingsLineTest, ReadAndWrittenBack) {
  // The file holds only [Main] and the one line, so every other key comes from the defaults; the
  // check looks for the key's written-back line anywhere in the saved file.
  const std::string text = std::string("[Main]\n") + GetParam().fileLine + "\n";
  StartWith(&text);
  const auto lines = FileLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), GetParam().writtenBack), lines.end())
      << "file after start:\n" << folder.Read("qmmusic.ini");
}

// A wrong filter spelling or an empty one becomes afNoise, not the default afNone. Hex is accepted
// (TTL=0x10 gives 16), but 0xffffffff parses to -1 and is refused as a port. Ranges shown: port
// 1..65535, TTL 0..255, amplification up to 200, packet size at least 160. IP values are trimmed
// of spaces. Device names with control bytes fall back to the default, and a nonzero StreamActive
// is written as 1.
INSTANTIATE_TEST_SUITE_P(
    Values, SettingsLineTest,
    ::testing::Values(LineCase{"AudioFilter=afband", "AudioFilter=afNoise"},
                      LineCase{"AudioFilter=afBand", "AudioFilter=afBand"},
                      LineCase{"AudioFilter=", "AudioFilter=afNoise"},
                      LineCase{"AudioFormat=258", "AudioFormat=0"},
                      LineCase{"AudioFormat=5", "AudioFormat=5"},
                      LineCase{"AudioFormat=6", "AudioFormat=6"},
                      LineCase{"AudioFormat=9", "AudioFormat=0"},
                      LineCase{"AudioFormat=-1", "AudioFormat=0"},
                      LineCase{"AudioFormat=abc", "AudioFormat=0"},
                      LineCase{"TTL=abc", "TTL=128"},
                      LineCase{"TTL=0x10", "TTL=16"},
                      LineCase{"MulticastPort=0x2694", "MulticastPort=9876"},
                      LineCase{"MulticastPort=0X2694", "MulticastPort=9876"},
                      LineCase{"MulticastPort=5004", "MulticastPort=5004"},
                      LineCase{"Amplification=-20", "Amplification=100"},
                      LineCase{"Amplification=200", "Amplification=200"},
                      LineCase{"Amplification=201", "Amplification=100"},
                      LineCase{"MulticastPort=70000", "MulticastPort=9876"},
                      LineCase{"MulticastPort=0", "MulticastPort=9876"},
                      LineCase{"MulticastPort=0xffffffff", "MulticastPort=9876"},
                      LineCase{"MulticastPort=65535", "MulticastPort=65535"},
                      LineCase{"TTL=256", "TTL=128"},
                      LineCase{"TTL=-5", "TTL=128"},
                      LineCase{"TTL=0", "TTL=0"},
                      LineCase{"PacketSize=159", "PacketSize=160"},
                      LineCase{"PacketSize=800", "PacketSize=800"},
                      LineCase{"MulticastIP=", "MulticastIP=224.10.1.1"},
                      LineCase{"MulticastIP= 239.1.2.3 ", "MulticastIP=239.1.2.3"},
                      LineCase{"DeviceName=Mic\x1b[2J", "DeviceName=Default Recording Device"},
                      LineCase{"DeviceName=Mic\rX", "DeviceName=Default Recording Device"},
                      LineCase{"InterfaceIP=", "InterfaceIP="},
                      LineCase{"Amplification=1.5", "Amplification=100"},
                      LineCase{"StreamActive=7", "StreamActive=1"},
                      LineCase{"DeviceName=Monitor of Null Output", "DeviceName=Monitor of Null Output"}));

// Comments, other sections and unknown keys keep their places. The missing Main keys are inserted
// after the existing Main lines and before the blank line that precedes [Last].
TEST_F(SettingsTest, OtherSectionsAndKeysKeptInPlace) {
  const std::string text =
      "; written by hand\n"
      "[Other]\n"
      "Foo=bar\n"
      "[Main]\n"
      "TTL=16\n"
      "Extra=keep me\n"
      "\n"
      "[Last]\n"
      "X=1\n";
  StartWith(&text);
  const std::vector<std::string> expected = {
      "; written by hand", "[Other]", "Foo=bar", "[Main]", "TTL=16", "Extra=keep me",
      "StreamActive=1", "MulticastIP=224.10.1.1", "MulticastPort=9876",
      "InterfaceIP=192.168.2.255", "AudioFilter=afNone", "PacketSize=160",
      "Amplification=100", "AudioFormat=0", "DeviceName=Default Recording Device",
      "Channels=2", "PacketTime=1", "OpusBitrate=128000", "",
      "[Last]", "X=1"};
  EXPECT_EQ(FileLines(), expected);
}

TEST_F(SettingsTest, EachUnusableValueGivesOneNoteAndMissingKeysNone) {
  // The literal is split after \x1b so that the hex escape does not also absorb the following b,
  // which is a hex digit.
  folder.Write("qmmusic.ini", "[Main]\nMulticastPort=70000\nTTL=abc\nDeviceName=a\x1b" "b\n");
  SettingsLoadNotes notes;
  ASSERT_TRUE(LoadSettings(&notes));
  EXPECT_TRUE(notes.fileProblem.empty());
  // Three refused values give three notes in file order, and the load still succeeds with an empty
  // file problem. The port note names the value used instead, 9876.
  ASSERT_EQ(notes.values.size(), 3u);
  EXPECT_NE(notes.values[0].find("MulticastPort"), std::string::npos) << notes.values[0];
  EXPECT_NE(notes.values[0].find("9876"), std::string::npos) << notes.values[0];
  EXPECT_NE(notes.values[1].find("TTL"), std::string::npos) << notes.values[1];
  EXPECT_NE(notes.values[2].find("DeviceName"), std::string::npos) << notes.values[2];
  EXPECT_EQ(Settings.MulticastPort, 9876);
  EXPECT_EQ(Settings.DeviceName, kDefaultRecordingDevice);
}

TEST_F(SettingsTest, FifoInPlaceOfTheFileIsNotReadNotReplacedAndSavesFail) {
  const std::string path = folder.path() + "qmmusic.ini";
  // The test expects the load to report the FIFO without opening it, leave the defaults in place,
  // and make the save throw while the FIFO stays on disk, which lstat confirms.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  SettingsLoadNotes notes;
  EXPECT_FALSE(LoadSettings(&notes));  // would block for good if the FIFO were opened
  EXPECT_NE(notes.fileProblem.find("not a regular file"), std::string::npos) << notes.fileProblem;
  EXPECT_FALSE(Settings.StreamActive);
  EXPECT_EQ(Settings.MulticastPort, 9876);
  EXPECT_THROW(SaveSettings(), std::runtime_error);
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(SettingsTest, StartRemovesWhatAKilledSaveLeftBehind) {
  folder.Write("qmmusic.ini", "[Main]\nStreamActive=0\n");
  // This name has the shape of a temporary left by an interrupted save; a load must delete it and
  // ignore its truncated content.
  folder.Write(".qmmusic.ini.tmp-99999-3-42", "[Main]\nStreamAc");
  LoadSettings();
  EXPECT_FALSE(std::filesystem::exists(folder.path() + ".qmmusic.ini.tmp-99999-3-42"));
  EXPECT_FALSE(Settings.StreamActive);
}

TEST_F(SettingsTest, AudioInputIsNeverWritten) {
  Settings.AudioInput = "Line In";
  SaveSettings();
  EXPECT_EQ(folder.Read("qmmusic.ini").find("Line In"), std::string::npos);
  EXPECT_EQ(folder.Read("qmmusic.ini").find("AudioInput"), std::string::npos);
}

TEST_F(SettingsTest, UnwritableFileRaisesUnableToWrite) {
  if (geteuid() == 0) {
    // root writes through permission bits; a folder in place of the file cannot be written.
    std::filesystem::create_directory(folder.path() + "qmmusic.ini");
  } else {
    // Read and execute rights only, so no new file can be created in the folder.
    chmod(folder.path().c_str(), 0555);
  }
  try {
    SaveSettings();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + folder.path() + "qmmusic.ini");
  }
}

TEST(SettingsDefaults, InitialValuesBeforeDefaults) {
  // The constructor alone leaves MulticastIP empty and TTL 0, unlike DefaultSettings, so code that
  // skips DefaultSettings starts from these values.
  const ServiceSettings s;
  EXPECT_EQ(s.Amplification, 100);
  EXPECT_EQ(s.AudioFormat, g711u);
  EXPECT_EQ(s.DeviceName, "Default Recording Device");
  EXPECT_EQ(s.MulticastIP, "");
  EXPECT_EQ(s.TTL, 0);
  EXPECT_EQ(std::string(kVersionText), "Version 1.2");
}

TEST(SettingsIntegers, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t value;
  };
  // Decimal, 0x hex and negative numbers are taken; 0xffffffff wraps to -1 as 32 bits. Trailing
  // junk, empty text, a bare 0x, and numbers beyond 32 bits are refused.
  const Case cases[] = {{"9876", true, 9876}, {"0x2694", true, 9876}, {"-5", true, -5},
                        {"0xffffffff", true, -1}, {"abc", false, 0}, {"", false, 0},
                        {"12a", false, 0}, {"0x", false, 0}, {"99999999999", false, 0}};
  for (const auto& c : cases) {
    std::int32_t v = 0;
    EXPECT_EQ(ParseIniInteger(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(SubnetBroadcast, EndsWith255OrIsEmpty) {
  // The result depends on the host's network, so an empty string passes; otherwise it must be a
  // four-part dotted address ending in .255.
  const std::string b = GetSubnetBroadcast();
  if (!b.empty()) {
    ASSERT_GE(b.size(), 4u);
    EXPECT_EQ(b.substr(b.size() - 4), ".255");
    EXPECT_EQ(std::count(b.begin(), b.end(), '.'), 3);
  }
}

}  // namespace
