/*
 * Tests how setting rows check values placed in a ServiceSettings: integer ranges, text trimming,
 * refusal of control characters, byte limits, reading the audio format from file text, and the
 * UTF-8 cutting and control-stripping helpers. Each check starts from DefaultSettings and writes
 * one field through the row's member pointer. An empty message from CheckValue or SetFromFileText
 * counts as acceptance.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "common/settings.h"
#include "common/settings_values.h"

namespace {

// Looks the key up in the Main section first, then scans every row, keeping the last row whose key
// matches. The expectation names a key that no row has.
const SettingRow& Row(const char* key) {
  const SettingRow* row = FindSettingRow("Main", key);
  if (row == nullptr)
    for (const SettingRow& r : SettingRows())
      if (r.key == key) row = &r;
  EXPECT_NE(row, nullptr) << key;
  return *row;
}

// The check of one integer row on value.
bool CheckInteger(const char* key, std::int32_t value) {
  ServiceSettings s = DefaultSettings();
  // std::get takes the int32 member pointer out of the row's field variant; a row holding another
  // kind of member throws bad_variant_access.
  s.*std::get<std::int32_t ServiceSettings::*>(Row(key).field) = value;
  return CheckValue(Row(key), s).empty();
}

// The check of one text row on value; the stored (trimmed) text in stored.
bool CheckText(const char* key, const std::string& value, std::string& stored) {
  ServiceSettings s = DefaultSettings();
  std::string& field = s.*std::get<std::string ServiceSettings::*>(Row(key).field);
  field = value;
  const bool ok = CheckValue(Row(key), s).empty();
  // Read after CheckValue so that stored shows what the check left in the field, e.g. "  USB  Mic
  // " comes back as "USB  Mic".
  stored = field;
  return ok;
}

TEST(SettingsValues, IntegerRanges) {
  struct Case {
    const char* key;
    std::int32_t below, min, max, above;
  };
  // Each row is tried at both ends of its range and one step past each end; PacketSize takes 160
  // to 800 and refuses 159 and 801.
  const Case cases[] = {{"MulticastPort", 0, 1, 65535, 65536},
                        {"TTL", -1, 0, 255, 256},
                        {"PacketSize", 159, 160, 800, 801},
                        {"Amplification", -1, 0, 200, 201}};
  for (const auto& c : cases) {
    EXPECT_FALSE(CheckInteger(c.key, c.below)) << c.key;
    EXPECT_TRUE(CheckInteger(c.key, c.min)) << c.key;
    EXPECT_TRUE(CheckInteger(c.key, c.max)) << c.key;
    EXPECT_FALSE(CheckInteger(c.key, c.above)) << c.key;
    EXPECT_FALSE(CheckInteger(c.key, INT32_MIN)) << c.key;
    EXPECT_FALSE(CheckInteger(c.key, INT32_MAX)) << c.key;
  }
}

TEST(SettingsValues, TextsAreTrimmedAndRefuseControlCharacters) {
  struct Case {
    const char* sent;
    bool ok;
    const char* stored;
  };
  // Only leading and trailing spaces are removed and inner ones stay. Any control byte, including
  // ESC and DEL, refuses the whole value, while UTF-8 bytes pass.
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
    for (const char* key : {"DeviceName", "InterfaceIP", "AudioInput"}) {
      std::string stored;
      EXPECT_EQ(CheckText(key, c.sent, stored), c.ok) << key << ": " << c.sent;
      if (c.ok) {
        EXPECT_EQ(stored, c.stored) << c.sent;
      }
    }
  }
}

TEST(SettingsValues, TextsHaveAByteLimit) {
  struct Case {
    const char* key;
    std::size_t maxBytes;
  };
  for (const Case& c : {Case{"DeviceName", 1000}, Case{"AudioInput", 1000}, Case{"MulticastIP", 255},
                        Case{"InterfaceIP", 64}}) {
    std::string stored;
    // Exactly maxBytes bytes pass and one more fails.
    EXPECT_TRUE(CheckText(c.key, std::string(c.maxBytes, 'a'), stored)) << c.key;
    EXPECT_FALSE(CheckText(c.key, std::string(c.maxBytes + 1, 'a'), stored)) << c.key;
  }
  // Bytes, not characters: 500 two-byte letters fill DeviceName, one more does not fit.
  std::string umlauts;
  for (int i = 0; i < 500; ++i) umlauts += "\xc3\xb6";
  std::string stored;
  EXPECT_TRUE(CheckText("DeviceName", umlauts, stored));
  EXPECT_FALSE(CheckText("DeviceName", umlauts + "\xc3\xb6", stored));
}

TEST(SettingsValues, MulticastAddressMustNotBeEmpty) {
  std::string stored;
  // Unlike the other texts, a value that trims to empty is refused here.
  for (const char* v : {"", "   "}) EXPECT_FALSE(CheckText("MulticastIP", v, stored)) << '"' << v << '"';
  EXPECT_TRUE(CheckText("MulticastIP", " 239.1.2.3 ", stored));
  EXPECT_EQ(stored, "239.1.2.3");
}

TEST(SettingsValues, OnlyDefinedFormatsAreTaken) {
  const SettingRow& row = Row("AudioFormat");
  for (const char* text : {"0", "1", "2", "3", "4", "5", "6", "7", "8"}) {
    ServiceSettings s;
    EXPECT_TRUE(SetFromFileText(row, text, s).empty()) << text;
  }
  // 256 and 258 are refused even though their low byte is 0 or 2.
  for (const char* text : {"9", "-1", "255", "256", "258", "g722", ""}) {
    ServiceSettings s;
    EXPECT_FALSE(SetFromFileText(row, text, s).empty()) << text;
  }
}

TEST(SettingsValues, CutAtCharacterBoundaryKeepsWholeLetters) {
  EXPECT_EQ(CutAtCharacterBoundary("abc", 5), "abc");
  // The two-byte letter does not fit in 3 bytes and is dropped whole; the four-byte one cut at 3
  // leaves nothing.
  EXPECT_EQ(CutAtCharacterBoundary("ab\xc3\xb6", 3), "ab");
  EXPECT_EQ(CutAtCharacterBoundary("ab\xc3\xb6", 4), "ab\xc3\xb6");
  EXPECT_EQ(CutAtCharacterBoundary("\xf0\x9f\x98\x80x", 3), "");
  // Tab, CR, LF and ESC are removed, but the printable "[1m" after the ESC stays.
  EXPECT_EQ(WithoutControlCharacters("A\x1b[1m\tB\r\n"), "A[1mB");
}

}  // namespace
