// PTP management messages as ptp4l answers them: the GET the client sends, the answers it
// reads (data sets, error status) and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ptp_management_message.h"

namespace {

const PtpPortIdentity kPort = {1, 2, 3, 4, 5, 6, 7, 8, 0x12, 0x34};

// ptp4l's answer to request: the request's header with action RESPONSE and the TLV given.
std::vector<std::uint8_t> Answer(std::vector<std::uint8_t> message, std::uint16_t tlvType, const std::vector<std::uint8_t>& value) {
  // Cutting the request to 48 bytes keeps the common header and the management fields up to the
  // action byte and the byte after it, and drops the request's own TLV so that the given one takes
  // its place.
  message.resize(48);
  // The request carries 0 here for GET, so setting 2 is the only change that turns it into an
  // answer.
  message[46] = 2;  // RESPONSE
  // The TLV type and then the value's length follow, both big-endian, and the length counts the
  // value bytes only: for a management id and 32 bytes of data it is 34.
  message.push_back(static_cast<std::uint8_t>(tlvType >> 8));
  message.push_back(static_cast<std::uint8_t>(tlvType));
  message.push_back(static_cast<std::uint8_t>(value.size() >> 8));
  message.push_back(static_cast<std::uint8_t>(value.size()));
  message.insert(message.end(), value.begin(), value.end());
  // The message length in bytes 2 and 3 is rewritten to the new total, for example 48 + 4 + 34 =
  // 86, because the parser is shown refusing answers whose length fields disagree with the bytes.
  message[2] = static_cast<std::uint8_t>(message.size() >> 8);
  message[3] = static_cast<std::uint8_t>(message.size());
  return message;
}

TEST(PtpManagementMessage, GetAsPtp4lReadsIt) {
  const std::vector<std::uint8_t> m = BuildPtpManagementGet(kPtpParentDataSet, 5, 0xBEEF, kPort);
  // 54 bytes is the 48 bytes of header and management fields, 4 bytes of TLV type and length, and
  // the 2-byte management id.
  ASSERT_EQ(m.size(), 54u);
  EXPECT_EQ(m[0], 0x0D);  // management
  EXPECT_EQ(m[1], 2);     // PTP version 2
  EXPECT_EQ((m[2] << 8) | m[3], 54);
  EXPECT_EQ(m[4], 5);  // domain
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin() + 20, m.begin() + 30), std::vector<std::uint8_t>(kPort.begin(), kPort.end()));
  EXPECT_EQ((m[30] << 8) | m[31], 0xBEEF);
  EXPECT_EQ(m[32], 4);     // control: management
  // The target port identity is ten bytes of 0xFF.
  for (int i = 34; i < 44; ++i) EXPECT_EQ(m[i], 0xFF) << i;  // every port
  EXPECT_EQ(m[44], 0);
  EXPECT_EQ(m[45], 0);    // the local clock only
  EXPECT_EQ(m[46], 0);    // GET
  // TLV type 1 with length 2 holds nothing but the management id, 0x2002 for the parent data set.
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin() + 48, m.end()), (std::vector<std::uint8_t>{0, 1, 0, 2, 0x20, 0x02}));
}

TEST(PtpManagementMessage, DataSetsAndTheirFields) {
  const auto request = BuildPtpManagementGet(kPtpParentDataSet, 0, 7, kPort);
  // PARENT_DATA_SET: port identity, flags, variance, rate, priority1, quality, priority2, grandmaster.
  std::vector<std::uint8_t> parent(32, 0);
  const std::uint8_t gm[8] = {0x39, 0xA7, 0x94, 0xFF, 0xFE, 0x07, 0xCB, 0xD0};
  // The grandmaster identity fills bytes 24 to 31 of the data set, and the reader prints it as
  // upper-case hex pairs joined by dashes.
  std::copy(gm, gm + 8, parent.begin() + 24);
  // The value starts with the management id. Because a.data passes the 32-byte reader but fails
  // when cut to 31 bytes, a.data holds only the bytes after the id.
  std::vector<std::uint8_t> value = {0x20, 0x02};
  value.insert(value.end(), parent.begin(), parent.end());
  PtpManagementAnswer a;
  const auto bytes = Answer(request, 0x0001, value);
  ASSERT_TRUE(ParsePtpManagementAnswer(bytes.data(), bytes.size(), a));
  EXPECT_FALSE(a.error);
  EXPECT_EQ(a.sequenceId, 7);
  EXPECT_EQ(a.managementId, kPtpParentDataSet);
  std::string identity;
  ASSERT_TRUE(ReadPtpParentDataSet(a.data, identity));
  EXPECT_EQ(identity, "39-A7-94-FF-FE-07-CB-D0");
  EXPECT_FALSE(ReadPtpParentDataSet(a.data.substr(0, 31), identity));

  // DEFAULT_DATA_SET: the domain at byte 18.
  std::string defaults(20, '\0');
  // The domain is taken from byte 18 alone.
  defaults[18] = 127;
  int domain = 0;
  ASSERT_TRUE(ReadPtpDefaultDataSet(defaults, domain));
  EXPECT_EQ(domain, 127);
  EXPECT_FALSE(ReadPtpDefaultDataSet(defaults.substr(0, 18), domain));

  // TIME_PROPERTIES_DATA_SET: the offset (signed) and the flags.
  struct Case {
    std::string data;
    int offset;
    bool valid, ptp;
  };
  // Bytes 0 and 1 are the signed offset, big-endian: 0x0025 gives 37 and 0xFFFE gives -2. In byte
  // 2, 0x04 sets the offset-valid flag and 0x08 sets the PTP timescale flag, and byte 3 changes
  // neither.
  const Case cases[] = {
      {std::string("\x00\x25\x0C\xA0", 4), 37, true, true},
      {std::string("\x00\x25\x08\xA0", 4), 37, false, true},
      {std::string("\x00\x25\x04\x20", 4), 37, true, false},
      {std::string("\xFF\xFE\x0C\x20", 4), -2, true, true},
  };
  for (const Case& c : cases) {
    PtpTimeProperties p;
    ASSERT_TRUE(ReadPtpTimeProperties(c.data, p));
    EXPECT_EQ(p.currentUtcOffset, c.offset);
    EXPECT_EQ(p.currentUtcOffsetValid, c.valid);
    EXPECT_EQ(p.ptpTimescale, c.ptp);
  }
}

TEST(PtpManagementMessage, ErrorStatusAndWhatIsNotAnAnswer) {
  const auto request = BuildPtpManagementGet(kPtpTimePropertiesDataSet, 0, 9, kPort);
  PtpManagementAnswer a;
  // TLV type 2 carries error status: error id 0x0002, then the management id 0x2003 that the
  // answer reports, then four more bytes.
  const auto error = Answer(request, 0x0002, {0x00, 0x02, 0x20, 0x03, 0, 0, 0, 0});
  ASSERT_TRUE(ParsePtpManagementAnswer(error.data(), error.size(), a));
  EXPECT_TRUE(a.error);
  EXPECT_EQ(PtpManagementErrorText(a.errorId), "NO_SUCH_ID");
  EXPECT_EQ(a.managementId, kPtpTimePropertiesDataSet);

  // A complete time-properties answer with offset 37 and both flags set; each case below differs
  // from it in one way.
  const auto good = Answer(request, 0x0001, {0x20, 0x03, 0, 37, 0x0C, 0xA0});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // The GET is refused for its action byte, the short copy because its length field still counts
  // the three bytes removed, and type 3 because only types 1 and 2 are read.
  std::vector<Case> cases = {
      {"our own GET", request},
      {"cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 3)},
      {"another TLV", Answer(request, 0x0003, {0x20, 0x03, 0, 0})},
  };
  auto sync = good;
  // Byte 0 holding 0 in place of 0x0D makes it a Sync message.
  sync[0] = 0x00;
  cases.push_back({"a Sync message", sync});
  auto version1 = good;
  version1[1] = 1;
  cases.push_back({"PTP version 1", version1});
  auto longTlv = good;
  // Byte 51 is the low byte of the TLV length: 40 claims more than the 6 value bytes that follow.
  longTlv[51] = 40;
  cases.push_back({"a TLV longer than the message", longTlv});
  for (const Case& c : cases) EXPECT_FALSE(ParsePtpManagementAnswer(c.bytes.data(), c.bytes.size(), a)) << c.what;
  // The unchanged answer still parses, so each refusal above comes from its one change.
  EXPECT_TRUE(ParsePtpManagementAnswer(good.data(), good.size(), a));
}

}  // namespace
