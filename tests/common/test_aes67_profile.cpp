// The stream AES67 may follow: a settings file that enables it for another kind of stream keeps
// it off, with one note; a stream that fits keeps it on.
#include <gtest/gtest.h>

#include <string>

#include "common/aes67_profile.h"
#include "common/settings.h"
#include "common/settings_store.h"
#include "test_folder.h"

namespace {

struct FileCase {
  const char* main;   // [Main] lines of the file
  bool enabled;       // AES67 in force after the start
  const char* named;  // what the note names; nullptr: no note
};

const FileCase kFileCases[] = {
    {"AudioFormat=7\nMulticastIP=239.1.2.3\nPacketTime=1\n", true, nullptr},
    {"AudioFormat=6\nMulticastIP=239.255.0.1\nPacketTime=4\n", true, nullptr},
    {"AudioFormat=0\nMulticastIP=239.1.2.3\nPacketTime=1\n", false, "AudioFormat"},
    {"AudioFormat=8\nMulticastIP=239.1.2.3\nPacketTime=1\n", false, "AudioFormat"},
    {"AudioFormat=7\nMulticastIP=224.10.1.1\nPacketTime=1\n", false, "MulticastIP"},
    {"AudioFormat=7\nMulticastIP=192.168.1.20\nPacketTime=1\n", false, "MulticastIP"},
    {"AudioFormat=7\nMulticastIP=238.255.255.255\nPacketTime=1\n", false, "MulticastIP"},
    {"AudioFormat=7\nMulticastIP=239.1.2.3\nPacketTime=2\n", false, "PacketTime"},
    {"AudioFormat=6\nMulticastIP=239.1.2.3\nPacketTime=5\n", false, "PacketTime"},
};

std::string FileWith(const FileCase& c) { return "[Main]\n" + std::string(c.main) + "[AES67]\nEnabled=1\n"; }

TEST(Aes67Profile, AFileEnablingItForAnotherStreamKeepsItOffWithOneNote) {
  for (const FileCase& c : kFileCases) {
    TempFolder folder;
    folder.Write(kSettingsFileName, FileWith(c));
    SettingsStore store(folder.path() + kSettingsFileName);
    SettingsLoadNotes notes;
    std::string saveError;
    ASSERT_TRUE(store.Start(notes, saveError)) << c.main;
    EXPECT_EQ(store.Snapshot().Aes67Enabled, c.enabled) << c.main;
    // What the start writes back is what is in force.
    const std::string file = folder.Read(kSettingsFileName);
    EXPECT_NE(file.find(c.enabled ? "[AES67]\nEnabled=1\n" : "[AES67]\nEnabled=0\n"), std::string::npos) << file;
    if (c.named == nullptr) {
      EXPECT_TRUE(notes.values.empty()) << c.main << notes.values.front();
      continue;
    }
    ASSERT_EQ(notes.values.size(), 1u) << c.main;
    EXPECT_NE(notes.values[0].find("AES67.Enabled=1"), std::string::npos) << notes.values[0];
    EXPECT_NE(notes.values[0].find(c.named), std::string::npos) << notes.values[0];
  }
}

// A reload reads the same way: AES67 stays off, the rest of the file is taken.
TEST(Aes67Profile, AReloadKeepsItOffTheSameWay) {
  TempFolder folder;
  SettingsStore store(folder.path() + kSettingsFileName);
  SettingsLoadNotes notes;
  std::string saveError;
  store.Start(notes, saveError);
  folder.Write(kSettingsFileName, "[Main]\nAudioFormat=2\nTTL=9\n[AES67]\nEnabled=1\nPtpDomain=3\n");
  bool restart = false;
  ASSERT_TRUE(store.Reload(notes, restart));
  const ServiceSettings now = store.Snapshot();
  EXPECT_FALSE(now.Aes67Enabled);
  EXPECT_EQ(now.TTL, 9);
  EXPECT_EQ(now.PtpDomain, 3);
  ASSERT_EQ(notes.values.size(), 1u);
  EXPECT_NE(notes.values[0].find("AudioFormat"), std::string::npos) << notes.values[0];
}

// The setting that keeps a stream out, checked in order: format, address, packet time.
TEST(Aes67Profile, TheConflictNamesTheSettingThatKeepsTheStreamOut) {
  struct Case {
    bool enabled;
    AudioFormatCode format;
    const char* address;
    std::int32_t packetTime;
    const char* key;  // nullptr: fits
  };
  const Case cases[] = {
      {true, l24, "239.0.0.0", 1, nullptr},      {true, l16, "239.255.255.255", 4, nullptr},
      {false, g711u, "224.10.1.1", 5, nullptr},  {true, g722, "239.1.1.1", 1, "AudioFormat"},
      {true, opus, "224.1.1.1", 2, "AudioFormat"}, {true, l24, "240.1.1.1", 1, "MulticastIP"},
      {true, l24, "239.1.1", 1, "MulticastIP"},   {true, l24, "host.example", 1, "MulticastIP"},
      {true, l24, "239.1.1.1", 2, "PacketTime"},  {true, l16, "239.1.1.1", 5, "PacketTime"},
  };
  for (const Case& c : cases) {
    ServiceSettings s = DefaultSettings();
    s.Aes67Enabled = c.enabled;
    s.AudioFormat = c.format;
    s.MulticastIP = c.address;
    s.PacketTime = c.packetTime;
    const SettingRow* row = Aes67Conflict(s);
    if (c.key == nullptr) {
      EXPECT_EQ(row, nullptr) << c.address;
      EXPECT_EQ(Aes67ConflictText(s), "") << c.address;
      continue;
    }
    ASSERT_NE(row, nullptr) << c.address;
    EXPECT_EQ(row->key, c.key) << c.address;
    EXPECT_EQ(Aes67ConflictText(s).rfind(c.key, 0), 0u) << Aes67ConflictText(s);
  }
}

}  // namespace
