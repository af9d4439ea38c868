// The table of reporting receivers: figures per source and address, forgetting after 30 s,
// the limit of 64 against forged reports, and the summary the status shows.
#include <gtest/gtest.h>

#include <string>

#include "streaming/receiver_table.h"

using namespace std::chrono_literals;
using Clock = ReceiverTable::Clock;

namespace {

// A fixed point rather than Clock::now(), so every time in these tests is an exact offset and the
// results don't depend on when the tests run.
const Clock::time_point kT0{std::chrono::hours(5)};

// Sets only the reporter's source, the loss fraction (out of 256, as on the wire), the cumulative
// count and the jitter; the other fields keep their defaults.
RtcpReceptionReport Report(std::uint32_t ssrc, std::uint8_t fraction, std::int32_t cumulative, double jitterMs) {
  RtcpReceptionReport r;
  r.reporterSsrc = ssrc;
  r.fractionLost = fraction;
  r.cumulativeLost = cumulative;
  r.jitterMs = jitterMs;
  return r;
}

}  // namespace

TEST(ReceiverTable, EmptySummary) {
  ReceiverTable table;
  const ReceiverSummary s = table.Summary(kT0);
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(s.worstLossPercent, 0.0);
  EXPECT_EQ(s.worstJitterMs, 0.0);
  EXPECT_EQ(s.turnedAway, 0u);
  EXPECT_TRUE(table.Receivers(kT0).empty());
}

// Entries are keyed by the pair of source and address. The order checked below (source 7 at .2,
// source 7 at .3, source 8 at .2) fits both first arrival and ascending source then address.
TEST(ReceiverTable, LatestReportPerSourceAndAddress) {
  ReceiverTable table;
  ASSERT_TRUE(table.Update(Report(7, 13, 40, 2.5), "10.0.0.2:5005", kT0));
  // Same key, so this replaces the first report; its fraction 0, cumulative 41 and time kT0 + 5s
  // are what is read back.
  ASSERT_TRUE(table.Update(Report(7, 0, 41, 1.0), "10.0.0.2:5005", kT0 + 5s));  // same receiver, newer
  // Fraction 128 of 256 gives the 50 % checked below, and 30 ms is the largest jitter.
  ASSERT_TRUE(table.Update(Report(7, 128, 900, 30.0), "10.0.0.3:5005", kT0 + 1s));  // same source, other address
  // A negative cumulative count is kept as it is, not clamped to zero.
  ASSERT_TRUE(table.Update(Report(8, 26, -2, 4.0), "10.0.0.2:5005", kT0 + 2s));  // other source, same address

  const auto receivers = table.Receivers(kT0 + 6s);
  ASSERT_EQ(receivers.size(), 3u);
  EXPECT_EQ(receivers[0].ssrc, 7u);
  EXPECT_EQ(receivers[0].address, "10.0.0.2:5005");
  EXPECT_DOUBLE_EQ(receivers[0].fractionLostPercent, 0.0);
  EXPECT_EQ(receivers[0].cumulativeLost, 41);
  EXPECT_DOUBLE_EQ(receivers[0].jitterMs, 1.0);
  EXPECT_EQ(receivers[0].lastReport, kT0 + 5s);
  EXPECT_EQ(receivers[1].address, "10.0.0.3:5005");
  EXPECT_DOUBLE_EQ(receivers[1].fractionLostPercent, 50.0);
  EXPECT_EQ(receivers[2].ssrc, 8u);
  EXPECT_EQ(receivers[2].cumulativeLost, -2);

  const ReceiverSummary s = table.Summary(kT0 + 6s);
  EXPECT_EQ(s.count, 3u);
  // 50 % comes from the 128 entry. The replaced first report (13 of 256) no longer counts, since
  // the worst figures come only from current entries.
  EXPECT_DOUBLE_EQ(s.worstLossPercent, 50.0);
  EXPECT_DOUBLE_EQ(s.worstJitterMs, 30.0);
}

// Receiver "a" last reports at kT0 and "b" at kT0 + 10s. Exactly 30 s of silence already forgets:
// at 30s "a" goes, and at 40s "b" goes too (40 - 10 = 30).
TEST(ReceiverTable, ForgottenThirtySecondsAfterTheLatestReport) {
  struct Case {
    Clock::duration since;
    std::size_t count;
  } cases[] = {{0s, 2}, {29s, 2}, {29999ms, 2}, {30s, 1}, {31s, 1}, {40s, 0}};
  for (const Case& c : cases) {
    ReceiverTable table;
    // Jitter 99 makes "a" the worst while it is still kept, so the jitter check shows when it
    // leaves.
    table.Update(Report(1, 255, 0, 99.0), "a", kT0);
    table.Update(Report(2, 0, 0, 1.0), "b", kT0 + 10s);
    const ReceiverSummary s = table.Summary(kT0 + c.since);
    // Streams the offset in clock ticks so a failure names its case.
    EXPECT_EQ(s.count, c.count) << c.since.count();
    EXPECT_EQ(table.Receivers(kT0 + c.since).size(), c.count) << c.since.count();
    // The worst figures are those of the receivers still heard.
    EXPECT_DOUBLE_EQ(s.worstJitterMs, c.count == 2 ? 99.0 : c.count == 1 ? 1.0 : 0.0) << c.since.count();
  }
}

// Limit 64: the real receiver plus 63 forged ones get in, and the other 1000 - 63 = 937 updates
// are refused and counted.
TEST(ReceiverTable, AThousandForgedReceiversKeepSixtyFour) {
  ReceiverTable table;
  ASSERT_TRUE(table.Update(Report(1, 0, 0, 1.0), "10.0.0.2:5005", kT0));  // the real one, first
  int kept = 0;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    // Addresses repeat every 250 values of i, but each source differs, so every update is a new
    // key. The figures are the largest the wire allows: fraction 255 and 8388607, the top of the
    // signed 24-bit count.
    if (table.Update(Report(1000 + i, 255, 8388607, 1e6), "203.0.113." + std::to_string(i % 250) + ":9", kT0 + 1s))
      ++kept;
  }
  EXPECT_EQ(kept, 63);
  ReceiverSummary s = table.Summary(kT0 + 2s);
  EXPECT_EQ(s.count, 64u);
  EXPECT_EQ(s.turnedAway, 937u);
  EXPECT_EQ(table.Receivers(kT0 + 2s).size(), 64u);
  // Receivers already in the table keep reporting while it is full.
  EXPECT_TRUE(table.Update(Report(1, 5, 3, 2.0), "10.0.0.2:5005", kT0 + 20s));
  // Once the forged ones have been silent for 30 s, new receivers get in again.
  EXPECT_FALSE(table.Update(Report(5000, 0, 0, 1.0), "10.0.0.9:5005", kT0 + 30s));
  // The forged entries last reported at kT0 + 1s. At +30s they are 29 s old, so the table is still
  // full and the refusal makes 938. At +31s they are 30 s old and forgotten, leaving the real
  // receiver (jitter 2.0, updated at +20s) and the new one.
  EXPECT_TRUE(table.Update(Report(5000, 0, 0, 1.0), "10.0.0.9:5005", kT0 + 31s));
  s = table.Summary(kT0 + 31s);
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.turnedAway, 938u);
  EXPECT_DOUBLE_EQ(s.worstJitterMs, 2.0);
}

// Remove drops only the exact pair of source and address: source 1 at "b" and source 2 at "a"
// stay.
TEST(ReceiverTable, GoodbyeAndClear) {
  ReceiverTable table;
  table.Update(Report(1, 0, 0, 1.0), "a", kT0);
  table.Update(Report(1, 0, 0, 1.0), "b", kT0);
  table.Update(Report(2, 0, 0, 1.0), "a", kT0);
  table.Remove(1, "a");
  table.Remove(3, "a");  // unknown: nothing happens
  auto receivers = table.Receivers(kT0);
  ASSERT_EQ(receivers.size(), 2u);
  EXPECT_EQ(receivers[0].address, "b");
  EXPECT_EQ(receivers[1].ssrc, 2u);
  table.Clear();
  EXPECT_EQ(table.Summary(kT0).count, 0u);
}

TEST(ReceiverTable, SmallerLimitAndForgetTime) {
  // Limit 2 and a forget time of 5 s, in that order, as the checks below show.
  ReceiverTable table({2, 5s});
  EXPECT_TRUE(table.Update(Report(1, 0, 0, 0), "a", kT0));
  EXPECT_TRUE(table.Update(Report(2, 0, 0, 0), "a", kT0));
  // At +4s both entries are 4 s old, so the full table refuses source 3. At +5s both are
  // forgotten, so it gets in alone.
  EXPECT_FALSE(table.Update(Report(3, 0, 0, 0), "a", kT0 + 4s));
  EXPECT_TRUE(table.Update(Report(3, 0, 0, 0), "a", kT0 + 5s));
  EXPECT_EQ(table.Summary(kT0 + 5s).count, 1u);
}
