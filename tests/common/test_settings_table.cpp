// The table of settings, row by row: every row reads from the file, survives a save and a
// load, is carried by the protocol where it has an attribute, and refuses what its check
// refuses. A row without sample values here fails the first test, so a new setting gets its
// cases when it is added.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/protocol.h"
#include "common/settings.h"
#include "common/settings_store.h"
#include "test_folder.h"

namespace {

// One good and one bad spelling for a row, used by every table test below.
struct Samples {
  const char* good;  // a usable value other than the default, as the file spells it
  const char* bad;   // a value the row refuses, as the file spells it (nullptr: none)
};

// Rows in [Main] are keyed by the bare key, the others by section.key. The qualified key is what
// notes and failure messages name.
const std::map<std::string, Samples> kSamples = {
    {"StreamActive", {"1", "yes"}},
    {"MulticastIP", {"239.1.2.3", ""}},
    {"MulticastPort", {"5004", "70000"}},
    {"InterfaceIP", {"10.0.0.255", "10.0.0.255\x1b"}},
    {"TTL", {"4", "256"}},
    {"AudioFilter", {"afBand", "band"}},
    {"PacketSize", {"320", "159"}},
    {"Amplification", {"150", "201"}},
    {"AudioFormat", {"2", "258"}},
    {"DeviceName", {"USB Mic", "Mic\x1bX"}},
    {"Channels", {"1", "3"}},
    {"PacketTime", {"5", "3"}},
    {"OpusBitrate", {"64000", "5999"}},
    {"AudioInput", {"Line In", "a\x07"}},
    {"Announce.SAP", {"1", "on"}},
    {"Announce.SessionName", {"Lobby music", nullptr}},
    {"Silence.Threshold", {"-60", "-91"}},
    {"Silence.After", {"0", "3601"}},
    {"Fallback.File", {"/var/lib/tolvane/fallback.flac", "a\x07"}},
    {"Fallback.ReturnAfter", {"0", "-1"}},
    {"AES67.Enabled", {"1", "yes"}},
    {"AES67.PtpDomain", {"127", "128"}},
    {"AES67.PtpSocket", {"/run/ptp4l-tolvane", ""}},
};

std::string Key(const SettingRow& row) { return row.QualifiedKey(); }

TEST(SettingsTable, EveryRowHasSamplesAndAUsableDefault) {
  for (const SettingRow& row : SettingRows()) {
    ASSERT_TRUE(kSamples.count(Key(row))) << "no samples for " << Key(row);
    ServiceSettings s;
    // A default-constructed ServiceSettings must accept the row's own default text and give back
    // exactly that text, so the defaults survive a load and save unchanged.
    EXPECT_EQ(SetFromFileText(row, row.defaultText, s), "") << Key(row);
    EXPECT_EQ(FileText(s, row), row.defaultText) << Key(row);
  }
}

TEST(SettingsTable, EachRowLoadsSavesAndLoadsAgain) {
  for (const SettingRow& row : SettingRows()) {
    // Rows not stored in the file are skipped, since they cannot be loaded from it.
    if (!row.InFile()) continue;
    TempFolder folder;
    const std::string path = folder.path() + kSettingsFileName;
    const Samples& sample = kSamples.at(Key(row));
    folder.Write(kSettingsFileName, "[" + std::string(row.section) + "]\n" + std::string(row.key) + "=" + sample.good + "\n");
    ServiceSettings loaded = DefaultSettings();
    SettingsLoadNotes notes;
    ASSERT_TRUE(SettingsStore::LoadFile(path, loaded, notes)) << Key(row);
    EXPECT_TRUE(notes.values.empty()) << Key(row) << ": " << notes.values.front();
    EXPECT_EQ(FileText(loaded, row), sample.good) << Key(row);
    // This check rejects a good sample equal to the default, since the load could then pass
    // without reading the line at all.
    EXPECT_TRUE(ValuesDiffer(row, loaded, DefaultSettings())) << Key(row) << " sample is the default";

    SettingsStore::SaveFile(path, loaded);
    ServiceSettings again = DefaultSettings();
    ASSERT_TRUE(SettingsStore::LoadFile(path, again, notes)) << Key(row);
    EXPECT_EQ(FileText(again, row), sample.good) << Key(row) << "\n" << folder.Read(kSettingsFileName);
  }
}

TEST(SettingsTable, AValueTheRowRefusesFromTheFileLeavesWhatAMissingKeyGivesWithOneNote) {
  for (const SettingRow& row : SettingRows()) {
    const Samples& sample = kSamples.at(Key(row));
    // Filter rows are skipped because an unknown filter name is read as afNoise, which differs
    // from what a missing key gives.
    if (!row.InFile() || sample.bad == nullptr || row.type == SettingType::audioFilter) continue;
    TempFolder folder;
    const std::string path = folder.path() + kSettingsFileName;
    folder.Write(kSettingsFileName, "[" + std::string(row.section) + "]\n" + std::string(row.key) + "=" + sample.bad + "\n");
    ServiceSettings loaded = DefaultSettings();
    ServiceSettings missing = DefaultSettings();
    SettingsLoadNotes notes;
    ASSERT_TRUE(SettingsStore::LoadFile(path, loaded, notes));
    // The comparison is against a file with only the section header rather than against
    // DefaultSettings. A missing key can differ from the default there; a [Main] without
    // StreamActive loads as 1.
    folder.Write(kSettingsFileName, "[" + std::string(row.section) + "]\n");
    SettingsLoadNotes none;
    ASSERT_TRUE(SettingsStore::LoadFile(path, missing, none));
    EXPECT_EQ(FileText(loaded, row), FileText(missing, row)) << Key(row);
    ASSERT_EQ(notes.values.size(), 1u) << Key(row);
    // Exactly one note is expected, and it must name the row's qualified key.
    EXPECT_NE(notes.values[0].find(Key(row)), std::string::npos) << notes.values[0];
  }
}

TEST(SettingsTable, RequestsRefuseWhatTheRowRefuses) {
  for (const SettingRow& row : SettingRows()) {
    const Samples& sample = kSamples.at(Key(row));
    ServiceSettings s = DefaultSettings();
    // SetFromFileText returns an empty string when it takes the value and an error text when it
    // refuses.
    EXPECT_EQ(SetFromFileText(row, sample.good, s), "") << Key(row);
    if (sample.bad != nullptr) {
      ServiceSettings t = DefaultSettings();
      EXPECT_NE(SetFromFileText(row, sample.bad, t), "") << Key(row);
    }
  }
  // A text the file would clean is refused over the wire.
  const SettingRow* name = FindSettingRow("announce", "sessionname");
  ASSERT_NE(name, nullptr);
  ServiceSettings s;
  EXPECT_NE(SetFromFileText(*name, "Lobby\x1b[2J", s), "");
  EXPECT_NE(SetFromFileText(*name, std::string(201, 'a'), s), "");
  EXPECT_EQ(SetFromFileText(*name, std::string(200, 'a'), s), "");
}

// The music streams' settings: the values each row takes and refuses, and the formats that
// may be chosen.
TEST(SettingsTable, MusicSettingsTakeTheirValuesOnly) {
  struct Case {
    const char* key;
    const char* value;
    bool taken;
  };
  // Taken values shown: PacketTime 1, 2, 4 and 5; Channels 1 and 2; OpusBitrate from 6000 to
  // 510000 inclusive; AudioFormat up to 8. Every one of these rows is marked as restarting the
  // stream.
  const Case cases[] = {
      {"PacketTime", "1", true},    {"PacketTime", "2", true},     {"PacketTime", "4", true},
      {"PacketTime", "5", true},    {"PacketTime", "0", false},    {"PacketTime", "3", false},
      {"PacketTime", "6", false},   {"PacketTime", "20", false},   {"Channels", "0", false},
      {"Channels", "1", true},      {"Channels", "2", true},       {"Channels", "3", false},
      {"OpusBitrate", "5999", false}, {"OpusBitrate", "6000", true}, {"OpusBitrate", "510000", true},
      {"OpusBitrate", "510001", false}, {"AudioFormat", "6", true}, {"AudioFormat", "7", true},
      {"AudioFormat", "8", true}, {"AudioFormat", "9", false},
  };
  for (const Case& c : cases) {
    const SettingRow* row = FindSettingRow("Main", c.key);
    ASSERT_NE(row, nullptr) << c.key;
    ServiceSettings s = DefaultSettings();
    EXPECT_EQ(SetFromFileText(*row, c.value, s).empty(), c.taken) << c.key << "=" << c.value;
    EXPECT_TRUE(row->restartsStream) << c.key;
  }
  const ServiceSettings d = DefaultSettings();
  EXPECT_EQ(d.Channels, 2);
  EXPECT_EQ(d.PacketTime, 1);
  EXPECT_EQ(d.OpusBitrate, 128000);
}

TEST(SettingsTable, ConfigurationReplyAndUpdateCarryEachRowAtItsPosition) {
  for (const SettingRow* row : ConfigAttributeRows()) {
    ServiceSettings s = DefaultSettings();
    ASSERT_EQ(SetFromFileText(*row, kSamples.at(Key(*row)).good, s), "") << Key(*row);
    // The reply: OSTATUS first, the eleven in their order, DEVICENAME after them.
    pugi::xml_document doc;
    std::string error;
    ASSERT_TRUE(ParseMessage(BuildReply("MAIN", kCmdGetConfigSettings, BuildConfigReply(s, ssOff)), doc, error));
    const pugi::xml_node reply = RecognizeReply(doc, kCmdGetConfigSettings);
    // The reply carries OSTATUS at index 0 and each row at its position plus one, so position 0 is
    // attribute 1. DeviceName sits at 12 whatever its position.
    const std::size_t at = row->position == kDeviceNamePosition ? 12 : static_cast<std::size_t>(row->position) + 1;
    EXPECT_EQ(AttributeAt(reply, at), ProtocolValueText(s, *row)) << Key(*row);
    ConfigValues read;
    ASSERT_TRUE(ReadConfigReply(reply, read));
    EXPECT_FALSE(ValuesDiffer(*row, read.settings, s)) << Key(*row);
    // The request: the eleven by position.
    pugi::xml_document request;
    ASSERT_TRUE(ParseMessage(BuildUpdateRequest(s), request, error));
    // The update request keeps its parameters on the fourth child element, with the attributes
    // indexed directly by position, unlike the reply's offset of one.
    const pugi::xml_node params = ChildAt(request.document_element(), 3);
    EXPECT_EQ(AttributeAt(params, static_cast<std::size_t>(row->position)), ProtocolValueText(s, *row)) << Key(*row);
    ServiceSettings back = DefaultSettings();
    ASSERT_TRUE(ReadProtocolValue(*row, AttributeAt(params, static_cast<std::size_t>(row->position)), back));
    EXPECT_FALSE(ValuesDiffer(*row, back, s)) << Key(*row);
  }
}

TEST(SettingsTable, GetSettingsListsEveryFileRowInTableOrderAsTheFileSpellsIt) {
  ServiceSettings s = DefaultSettings();
  s.TTL = 4;
  // A multibyte letter and a < sign check that the value survives XML escaping unchanged.
  s.SessionName = "Caf\xc3\xa9 <1>";
  pugi::xml_document doc;
  std::string error;
  ASSERT_TRUE(ParseMessage(BuildReply("MAIN", kCmdGetSettings, BuildSettingsReply(s)), doc, error));
  std::vector<SettingValue> values;
  ASSERT_TRUE(ReadSettingsReply(RecognizeReply(doc, kCmdGetSettings), values));
  std::size_t i = 0;
  for (const SettingRow& row : SettingRows()) {
    // Only rows stored in the file are listed, in table order and spelled as the file would spell
    // them; the final count check rules out extra entries.
    if (!row.InFile()) continue;
    ASSERT_LT(i, values.size());
    EXPECT_EQ(values[i].section, row.section);
    EXPECT_EQ(values[i].key, row.key);
    EXPECT_EQ(values[i].value, FileText(s, row));
    ++i;
  }
  EXPECT_EQ(i, values.size());
}

TEST(SettingsTable, FilterAndSessionNameAreReadLenientlyFromTheFile) {
  TempFolder folder;
  const std::string path = folder.path() + kSettingsFileName;
  std::string longName(250, 'n');
  longName.replace(198, 2, "\xc3\xb6");  // a two-byte letter across the 200-byte limit
  folder.Write(kSettingsFileName, "[Main]\nAudioFilter=afband\n[Announce]\nSessionName=Lobby\x1b[2J " + longName + "\n");
  ServiceSettings s = DefaultSettings();
  SettingsLoadNotes notes;
  // The control byte is dropped and the name is cut to exactly 200 bytes. The only note concerns
  // the session name, so the misspelled filter becomes afNoise without a note.
  ASSERT_TRUE(SettingsStore::LoadFile(path, s, notes));
  EXPECT_EQ(s.AudioFilter, afNoise);
  EXPECT_EQ(s.SessionName.size(), 200u);
  EXPECT_EQ(s.SessionName.rfind("Lobby[2J nnn", 0), 0u) << s.SessionName;
  ASSERT_EQ(notes.values.size(), 1u);
  EXPECT_NE(notes.values[0].find("Announce.SessionName"), std::string::npos);
}

TEST(SettingsTable, OtherSectionsAreWrittenOnlyWhenPresentOrChanged) {
  TempFolder folder;
  const std::string path = folder.path() + kSettingsFileName;
  SettingsStore::SaveFile(path, DefaultSettings());
  // A save of defaults writes no [Announce] section. Once AnnounceSAP changes, the whole section
  // appears with both of its keys, and SessionName is written as empty.
  EXPECT_EQ(folder.Read(kSettingsFileName).find("[Announce]"), std::string::npos);
  ServiceSettings s = DefaultSettings();
  s.AnnounceSAP = true;
  SettingsStore::SaveFile(path, s);
  EXPECT_NE(folder.Read(kSettingsFileName).find("[Announce]\nSAP=1\nSessionName=\n"), std::string::npos)
      << folder.Read(kSettingsFileName);
}

}  // namespace
