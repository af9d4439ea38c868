// RTCP compound packets: what the sender builds, byte by byte and read back, and the strict
// reading of what receivers send (report blocks about our source, malformed and foreign input).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "rtcp_bytes.h"
#include "streaming/rtcp_packets.h"

using namespace std::chrono_literals;

namespace {

// The source whose report blocks the parser keeps; blocks about any other source are dropped.
constexpr std::uint32_t kOurSsrc = 0x11223344;
// Ticks per second of the stream clock, so jitter in ms is ticks / 8: 80 ticks gives 10 ms.
constexpr std::uint32_t kClockRate = 8000;

// Reads the 16-bit length field in bytes 2 and 3 of the header at `at`. RTCP counts 32-bit words
// minus one, so the packet spans 4 + 4 * words bytes.
std::size_t Words(const Bytes& b, std::size_t at) { return (static_cast<std::size_t>(b[at + 2]) << 8 | b[at + 3]); }

// First octet: version in the top two bits, padding flag 0x20, count in the low five bits. For
// example, version 2, no padding, count 1 gives 0x81. A count above 31 would spill into the flag
// bits.
void Header(Bytes& b, int count, std::uint8_t type, std::size_t words, bool padded = false, int version = 2) {
  b.push_back(static_cast<std::uint8_t>(version << 6 | (padded ? 0x20 : 0) | count));
  b.push_back(type);
  b.push_back(static_cast<std::uint8_t>(words >> 8));
  b.push_back(static_cast<std::uint8_t>(words));
}

// One 24-byte report block with raw wire fields; lost24 holds the 24-bit two's complement count
// unconverted.
struct Block {
  std::uint32_t ssrc = kOurSsrc;
  std::uint8_t fraction = 0;
  std::uint32_t lost24 = 0;  // as on the wire
  std::uint32_t highest = 0;
  std::uint32_t jitter = 0;
  std::uint32_t lsr = 0;
  std::uint32_t dlsr = 0;
};
// Writes the source, the fraction octet, the three octets of the lost count high first, then four
// 32-bit words: 24 bytes in all.
void PutBlock(Bytes& b, const Block& k) {
  Put32(b, k.ssrc);
  b.push_back(k.fraction);
  b.push_back(static_cast<std::uint8_t>(k.lost24 >> 16));
  b.push_back(static_cast<std::uint8_t>(k.lost24 >> 8));
  b.push_back(static_cast<std::uint8_t>(k.lost24));
  Put32(b, k.highest);
  Put32(b, k.jitter);
  Put32(b, k.lsr);
  Put32(b, k.dlsr);
}
// Type 201, length 1 + 6n words: the reporter's source plus six words per block. One block gives
// 7, a 32-byte packet.
Bytes ReceiverReport(std::uint32_t reporter, const std::vector<Block>& blocks) {
  Bytes b;
  Header(b, static_cast<int>(blocks.size()), 201, 1 + 6 * blocks.size());
  Put32(b, reporter);
  for (const Block& k : blocks) PutBlock(b, k);
  return b;
}
// Type 200, 6 + 6n words: the sender's source plus five sender-info words, filled with distinct
// values no check reads.
Bytes SenderReportWithBlocks(std::uint32_t sender, const std::vector<Block>& blocks) {
  Bytes b;
  Header(b, static_cast<int>(blocks.size()), 200, 6 + 6 * blocks.size());
  Put32(b, sender);
  for (int i = 0; i < 5; ++i) Put32(b, 0x01010101u * static_cast<std::uint32_t>(i + 1));
  for (const Block& k : blocks) PutBlock(b, k);
  return b;
}
// Type 202, one chunk: source, item type 1, the name's length and text, then null octets ending
// the item list and reaching the next word. "abc" gives 4 + 2 + 3 = 9 bytes, padded to 12, so the
// length is 3 words.
Bytes Sdes(std::uint32_t ssrc, const std::string& cname) {
  Bytes chunk;
  Put32(chunk, ssrc);
  chunk.push_back(1);
  chunk.push_back(static_cast<std::uint8_t>(cname.size()));
  chunk.insert(chunk.end(), cname.begin(), cname.end());
  // do-while adds at least one null even when the item already ends on a word. With a 2-character
  // name 8 bytes become 9 and then 12.
  do chunk.push_back(0);
  while (chunk.size() % 4 != 0);
  Bytes b;
  Header(b, 1, 202, chunk.size() / 4);
  b.insert(b.end(), chunk.begin(), chunk.end());
  return b;
}
// Type 203: the count and the length both equal the number of sources, one word each, with no
// reason text.
Bytes Bye(const std::vector<std::uint32_t>& sources) {
  Bytes b;
  Header(b, static_cast<int>(sources.size()), 203, sources.size());
  for (std::uint32_t s : sources) Put32(b, s);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Fixes our source and the 8000 Hz clock for every parse in this file.
std::optional<RtcpFeedback> Parse(const Bytes& b) { return ParseRtcpFeedback(b, kOurSsrc, kClockRate); }

// The wall clock 1700000000 s + 250 ms reads as NTP seconds 3908988800 and fraction 0x40000000 (a
// quarter of 2^32), the values the sender report checks expect.
RtcpSenderInfo Info() {
  RtcpSenderInfo info;
  info.ssrc = kOurSsrc;
  info.wallClock = std::chrono::system_clock::time_point(1700000000s + 250ms);
  info.rtpTimestamp = 0xDEADBEEF;
  info.packetCount = 123456;
  info.octetCount = 123456u * 160u;
  return info;
}

}  // namespace

// Seconds since the NTP epoch taken modulo 2^32, and the fraction is the sub-second part times
// 2^32, cut. 1 µs gives 4294.967… and so 4294. 2085978496 + 2208988800 = 2^32, so that case wraps
// to 0, and -1 s lands one second below the offset.
TEST(NtpTime, FromWallClock) {
  struct Case {
    std::chrono::system_clock::duration sinceUnixEpoch;
    std::uint32_t seconds;
    std::uint32_t fraction;
  } cases[] = {
      {0s, 2208988800u, 0},
      {1700000000s + 500ms, 3908988800u, 0x80000000u},
      {1700000000s + 250ms, 3908988800u, 0x40000000u},
      {1s + 1us, 2208988801u, 4294u},  // 2^32 / 1e6, cut
      {2085978496s, 0u, 0u},           // 7 February 2036, 06:28:16 UTC: the next era starts
      {-1s, 2208988799u, 0u},
  };
  for (const Case& c : cases) {
    const NtpTimestamp t = ToNtp(std::chrono::system_clock::time_point(c.sinceUnixEpoch));
    EXPECT_EQ(t.seconds, c.seconds) << c.sinceUnixEpoch.count();
    EXPECT_EQ(t.fraction, c.fraction) << c.sinceUnixEpoch.count();
  }
  // Low 16 bits of the seconds (0x5678) followed by the high 16 bits of the fraction (0x9ABC).
  EXPECT_EQ((NtpTimestamp{0x12345678, 0x9ABCDEF0}.Middle32()), 0x56789ABCu);
}

// The fixed prefix comes before the host, and the whole name is cut to 255 characters because the
// SDES item length is a single octet.
TEST(RtcpCname, PrefixAndLimit) {
  EXPECT_EQ(RtcpCname("shop-12"), "tolvane@shop-12");
  const std::string cname = RtcpCname(std::string(400, 'h'));
  EXPECT_EQ(cname.size(), 255u);
  EXPECT_EQ(cname.rfind("tolvane@", 0), 0u);
}

// The SR is 28 bytes: header, source, two NTP words, RTP timestamp, packet count and octet count,
// hence a length field of 6.
TEST(SenderReport, FieldsAndCnameOnTheWire) {
  const RtcpSenderInfo info = Info();
  const Bytes b = BuildSenderReport(info, "tolvane@shop-12");
  // SR: 7 words.
  ASSERT_GE(b.size(), 28u);
  EXPECT_EQ(b[0], 0x80);  // version 2, no padding, no report blocks
  EXPECT_EQ(b[1], 200);
  EXPECT_EQ(Words(b, 0), 6u);
  EXPECT_EQ(Get32(b, 4), kOurSsrc);
  EXPECT_EQ(Get32(b, 8), 3908988800u);
  EXPECT_EQ(Get32(b, 12), 0x40000000u);
  EXPECT_EQ(Get32(b, 16), 0xDEADBEEFu);
  EXPECT_EQ(Get32(b, 20), 123456u);
  EXPECT_EQ(Get32(b, 24), 123456u * 160u);
  // SDES: one chunk with the CNAME item, the item list ended and padded with null octets.
  const Bytes expected = Sdes(kOurSsrc, "tolvane@shop-12");
  // The rest must match this file's own SDES builder exactly, null padding included.
  EXPECT_EQ(Bytes(b.begin() + 28, b.end()), expected);
  EXPECT_EQ(b[29], 202);
  // Version 2, one chunk.
  EXPECT_EQ(b[28], 0x81);
}

// Host lengths 0 to 300 cover every remainder modulo 4 and pass the 255 cut: with the prefix's
// eight characters, hosts longer than 247 all give 255.
TEST(SenderReport, SdesChunkEndsOnAWordForEveryNameLength) {
  for (std::size_t host = 0; host <= 300; ++host) {
    const std::string cname = RtcpCname(std::string(host, 'a'));
    const Bytes b = BuildSenderReport(Info(), cname);
    ASSERT_EQ(b.size() % 4, 0u);
    const std::size_t sdes = 28;
    // The length field must account for every byte, with nothing left over.
    ASSERT_EQ(b.size(), sdes + 4 + Words(b, sdes) * 4) << host;
    // After the 4 header bytes and the 4-byte source come the item type, its length, and from sdes
    // + 10 the text.
    EXPECT_EQ(b[sdes + 8], 1);  // CNAME
    ASSERT_EQ(b[sdes + 9], cname.size());
    EXPECT_EQ(std::string(b.begin() + sdes + 10, b.begin() + sdes + 10 + cname.size()), cname);
    // One to four null octets after the item.
    const std::size_t nulls = b.size() - (sdes + 10 + cname.size());
    EXPECT_GE(nulls, 1u);
    EXPECT_LE(nulls, 4u);
    for (std::size_t i = sdes + 10 + cname.size(); i < b.size(); ++i) EXPECT_EQ(b[i], 0);
    // What we send is a well-formed compound packet by our own reading.
    EXPECT_TRUE(Parse(b).has_value()) << host;
  }
}

// The goodbye is the unchanged report followed by an 8-byte BYE naming our source. The SR has no
// blocks, so no reports come back, only the goodbye.
TEST(SenderGoodbye, ReportSdesThenBye) {
  const Bytes report = BuildSenderReport(Info(), "tolvane@h");
  const Bytes b = BuildSenderGoodbye(Info(), "tolvane@h");
  ASSERT_EQ(b.size(), report.size() + 8);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(report.size())), report);
  EXPECT_EQ(b[report.size()], 0x81);
  EXPECT_EQ(b[report.size() + 1], 203);
  EXPECT_EQ(Words(b, report.size()), 1u);
  EXPECT_EQ(Get32(b, report.size() + 4), kOurSsrc);
  const auto parsed = Parse(b);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->reports.empty());
  EXPECT_EQ(parsed->goodbyes, std::vector<std::uint32_t>{kOurSsrc});
}

// Loss percent is fraction / 256 * 100 (64 gives 25). The lost field is read as signed 24-bit:
// 0xFFFFFB gives -5, 0x7FFFFF gives 8388607, 0x800000 gives -8388608. Jitter stays unsigned, ticks
// / 8: 80 gives 10 ms and 0xFFFFFFFF gives 4294967295 / 8.
TEST(ReceiverFeedback, ReportBlockFieldsAboutUs) {
  struct Case {
    const char* name;
    Block block;
    double lossPercent;
    std::int32_t cumulative;
    double jitterMs;
  } cases[] = {
      {"clean", {kOurSsrc, 0, 0, 0x0001FFFF, 0, 0, 0}, 0.0, 0, 0.0},
      {"quarter lost", {kOurSsrc, 64, 1234, 70000, 80, 0x12345678, 65536}, 25.0, 1234, 10.0},
      {"duplicates", {kOurSsrc, 0, 0xFFFFFB, 5, 4, 0, 0}, 0.0, -5, 0.5},
      {"largest positive", {kOurSsrc, 255, 0x7FFFFF, 1, 8000, 0, 0}, 255 * 100.0 / 256, 8388607, 1000.0},
      {"most negative", {kOurSsrc, 1, 0x800000, 1, 0xFFFFFFFF, 0, 0}, 100.0 / 256, -8388608,
       4294967295.0 / 8.0},
  };
  for (const Case& c : cases) {
    const auto parsed = Parse(ReceiverReport(0xCAFE0001, {c.block}));
    ASSERT_TRUE(parsed) << c.name;
    ASSERT_EQ(parsed->reports.size(), 1u) << c.name;
    const RtcpReceptionReport& r = parsed->reports[0];
    EXPECT_EQ(r.reporterSsrc, 0xCAFE0001u) << c.name;
    EXPECT_EQ(r.fractionLost, c.block.fraction) << c.name;
    EXPECT_DOUBLE_EQ(r.FractionLostPercent(), c.lossPercent) << c.name;
    EXPECT_EQ(r.cumulativeLost, c.cumulative) << c.name;
    EXPECT_EQ(r.extendedHighestSequence, c.block.highest) << c.name;
    EXPECT_EQ(r.jitter, c.block.jitter) << c.name;
    EXPECT_DOUBLE_EQ(r.jitterMs, c.jitterMs) << c.name;
    EXPECT_EQ(r.lastSenderReport, c.block.lsr) << c.name;
    EXPECT_EQ(r.delaySinceLastSenderReport, c.block.dlsr) << c.name;
  }
}

// 900 ticks are 10 ms at 90000 Hz and 112.5 ms at 8000 Hz. A clock rate of 0 yields 0 rather than
// a division by zero.
TEST(ReceiverFeedback, JitterInMillisecondsOfTheStreamClock) {
  const Bytes rr = ReceiverReport(7, {{kOurSsrc, 0, 0, 0, 900, 0, 0}});
  EXPECT_DOUBLE_EQ(ParseRtcpFeedback(rr, kOurSsrc, 90000)->reports[0].jitterMs, 10.0);
  EXPECT_DOUBLE_EQ(ParseRtcpFeedback(rr, kOurSsrc, 8000)->reports[0].jitterMs, 112.5);
  EXPECT_DOUBLE_EQ(ParseRtcpFeedback(rr, kOurSsrc, 0)->reports[0].jitterMs, 0.0);
}

// Blocks about us are taken from the SR and the RR alike, in packet order, and the block about the
// other source is skipped in each. The BYE sources come back in their order.
TEST(ReceiverFeedback, OnlyBlocksAboutUsFromEveryReportOfACompound) {
  Block other;
  other.ssrc = 0x99999999;
  other.fraction = 200;
  Block ours;
  ours.fraction = 10;
  Block ours2;
  ours2.fraction = 20;
  const Bytes b = Cat({SenderReportWithBlocks(0xA, {other, ours}), ReceiverReport(0xB, {ours2, other}),
                       Sdes(0xA, "gst@recv"), Bye({0xA, 0xB})});
  const auto parsed = Parse(b);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->reports.size(), 2u);
  EXPECT_EQ(parsed->reports[0].reporterSsrc, 0xAu);
  EXPECT_EQ(parsed->reports[0].fractionLost, 10);
  EXPECT_EQ(parsed->reports[1].reporterSsrc, 0xBu);
  EXPECT_EQ(parsed->reports[1].fractionLost, 20);
  EXPECT_EQ(parsed->goodbyes, (std::vector<std::uint32_t>{0xA, 0xB}));
}

// Well-formed input with nothing about us still yields a value, just with empty reports, unlike
// malformed input, which yields none.
TEST(ReceiverFeedback, ForeignButWellFormedGivesNothingAboutUs) {
  Block foreign;
  foreign.ssrc = 0x55555555;
  for (const Bytes& b : {ReceiverReport(3, {}), ReceiverReport(3, {foreign}), SenderReportWithBlocks(4, {}),
                         Cat({ReceiverReport(3, {foreign, foreign}), Sdes(3, "x")})}) {
    const auto parsed = Parse(b);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->reports.empty());
  }
}

// The padding flag is set, the last octet counts the padding including itself, and the length
// field covers it: 32 + 8 bytes gives 7 + 2 words.
TEST(ReceiverFeedback, PaddingInTheLastPacket) {
  Bytes rr = ReceiverReport(3, {Block{}});
  // Eight bytes of padding, the last one giving the count; the length grows by two words.
  for (int i = 0; i < 7; ++i) rr.push_back(0);
  rr.push_back(8);
  rr[0] |= 0x20;
  rr[3] = static_cast<std::uint8_t>(rr[3] + 2);
  const auto alone = Parse(rr);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->reports.size(), 1u);
  // Padding is also accepted on the last packet of a compound, here 4 octets with the count 4,
  // adding one word.
  const auto last = Parse(Cat({ReceiverReport(4, {}), [&] {
                                 Bytes sdes = Sdes(4, "abc");
                                 sdes.insert(sdes.end(), {0, 0, 0, 4});
                                 sdes[0] |= 0x20;
                                 sdes[3] = static_cast<std::uint8_t>(sdes[3] + 1);
                                 return sdes;
                               }()}));
  EXPECT_TRUE(last);
}

// The good datagram is 48 bytes: the RR with one block fills bytes 0–31, and the SDES starts at 32
// with its length octet at 35. The offsets in the cases below point there.
TEST(ReceiverFeedback, MalformedGivesNothing) {
  const Bytes good = Cat({ReceiverReport(3, {Block{}}), Sdes(3, "recv")});
  ASSERT_TRUE(Parse(good));
  // Copies the good datagram and applies one change, so each case differs from it in only that
  // change.
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"short", {0x80, 201, 0}},
      {"one word", {0x80, 201, 0, 0}},
      {"not whole words", with([](Bytes& b) { b.push_back(0); })},
      {"version 1", with([](Bytes& b) { b[0] = static_cast<std::uint8_t>((b[0] & 0x3F) | 0x40); })},
      {"version 3", with([](Bytes& b) { b[0] |= 0xC0; })},
      {"version 0 in the second packet", with([](Bytes& b) { b[32] &= 0x3F; })},
      {"first packet SDES", Cat({Sdes(3, "recv"), ReceiverReport(3, {Block{}})})},
      {"first packet BYE", Bye({3})},
      {"first packet APP", with([](Bytes& b) { b[1] = 204; })},
      {"length beyond the datagram", with([](Bytes& b) { b[3] = static_cast<std::uint8_t>(b[3] + 1); })},
      {"length beyond the datagram in the last packet", with([](Bytes& b) { b[35] = static_cast<std::uint8_t>(b[35] + 1); })},
      {"length short of the datagram", with([](Bytes& b) { b[35] = static_cast<std::uint8_t>(b[35] - 1); })},
      {"huge length", with([](Bytes& b) { b[2] = 0xFF; })},
      {"trailing zero word", with([](Bytes& b) { b.insert(b.end(), {0, 0, 0, 0}); })},
      {"more blocks than fit", with([](Bytes& b) { b[0] = 0x82; })},
      {"blocks cut by the length", with([](Bytes& b) { b[3] = 5; b.erase(b.begin() + 24, b.begin() + 32); })},
      {"padding in the first of two", with([](Bytes& b) { b[0] |= 0x20; b[31] = 4; })},
      {"padding count zero", with([](Bytes& b) { b[32] |= 0x20; b.back() = 0; })},
      {"padding beyond the packet", with([](Bytes& b) { b[32] |= 0x20; b.back() = 200; })},
      {"padding eating the blocks", [] {
         // A padding count of 8 leaves 24 bytes after the header, too few for the source word plus
         // one 24-byte block.
         Bytes rr = ReceiverReport(3, {Block{}});
         rr[0] |= 0x20;
         rr.back() = 8;
         return rr;
       }()},
      {"sender report too short", [] {
         // Length 1 covers only the source, leaving no room for the five sender-info words.
         Bytes b;
         Header(b, 0, 200, 1);
         Put32(b, 3);
         return b;
       }()},
      {"BYE list beyond its packet", Cat({ReceiverReport(3, {}), [] {
                                            // Count 2 while the length still covers one source, so
                                            // the second would lie past the BYE.
                                            Bytes bye = Bye({3});
                                            bye[0] = 0x82;
                                            return bye;
                                          }()})},
  };
  // Any one bad part rejects the whole compound.
  for (const Case& c : cases) EXPECT_FALSE(Parse(c.bytes)) << c.name;
}

// Only cuts that end on a packet boundary parse. The first boundary is the RR: 8 bytes of header
// and source plus two 24-byte blocks. An empty cut fails.
TEST(ReceiverFeedback, EveryCutOfACompoundIsWholeOrNothing) {
  const Bytes b = Cat({ReceiverReport(3, {Block{}, Block{}}), Sdes(3, "receiver"), Bye({3})});
  const std::size_t boundaries[] = {8 + 48, 8 + 48 + Sdes(3, "receiver").size(), b.size()};
  for (std::size_t n = 0; n <= b.size(); ++n) {
    const bool boundary = std::find(std::begin(boundaries), std::end(boundaries), n) != std::end(boundaries);
    EXPECT_EQ(Parse(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n))).has_value(), boundary) << n;
  }
}

// Mutated and random datagrams: reading stays within the datagram (the sanitizer builds and
// the fuzz target check that), and whatever is read is consistent with the datagram's size.
TEST(ReceiverFeedback, MutatedInputStaysConsistent) {
  // A fixed seed makes every run mutate the same way.
  std::mt19937 random(20);
  const Bytes seeds[] = {
      Cat({ReceiverReport(3, {Block{}, Block{}}), Sdes(3, "receiver"), Bye({3})}),
      Cat({SenderReportWithBlocks(9, {Block{}}), Bye({9, 10})}),
      BuildSenderGoodbye(Info(), "tolvane@h"),
  };
  int parsed = 0;
  for (int i = 0; i < 200000; ++i) {
    Bytes b = seeds[i % 3];
    // Each edit overwrites a byte, flips a bit, truncates, or appends whole words of one value.
    // Appending keeps the size a multiple of 4, so the size check alone doesn't reject every grown
    // datagram.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (random() % 4) {
        case 0: b[random() % b.size()] = static_cast<std::uint8_t>(random()); break;
        case 1: b[random() % b.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
        case 2: b.resize(random() % (b.size() + 1)); break;
        case 3: b.resize(b.size() + 4 * (random() % 3), static_cast<std::uint8_t>(random())); break;
      }
      // Keeps the datagram non-empty, so the next random() % b.size() never divides by zero.
      if (b.empty()) b.push_back(0x80);
    }
    const auto r = Parse(b);
    if (!r) continue;
    ++parsed;
    // Each report needs a 24-byte block and each goodbye 4 bytes, so their total can't exceed the
    // datagram.
    EXPECT_LE(r->reports.size() * 24 + r->goodbyes.size() * 4, b.size());
    // The lost count is signed 24-bit, so nothing read can go below -8388608.
    for (const RtcpReceptionReport& rep : r->reports) EXPECT_GE(rep.cumulativeLost, -8388608);
  }
  EXPECT_GT(parsed, 1000);  // the mutations reach the reading of blocks, not only the first check
}
