// The interval between a sender's RTCP reports: the computation of RFC 3550 appendix A.7 over
// a table of groups, the spread a lone sender gets from real random numbers, the early first
// report, and the running average of the packet size.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "streaming/rtcp_interval.h"

namespace {

constexpr double kE32 = 2.718281828459045 - 1.5;
// A G.711 stream: 50 packets a second of 172 bytes with UDP and IP headers.
constexpr double kG711SessionBandwidth = 50 * (172 + 28);
constexpr double kFirstPacketSize = 28 + 48;  // SR and SDES with a short CNAME

std::vector<double> Draw(RtcpInterval& interval, int n, std::size_t receivers) {
  std::vector<double> seconds;
  for (int i = 0; i < n; ++i) seconds.push_back(interval.Next({receivers + 1, 1, true}).count());
  return seconds;
}

}  // namespace

TEST(RtcpIntervalSeconds, AppendixA7Table) {
  struct Case {
    const char* name;
    RtcpGroup group;
    double rtcpBandwidth;  // bytes per second
    double averageSize;
    bool initial;
    double u;
    double expected;
  } cases[] = {
      {"lone sender, least", {2, 1, true}, 500, 100, false, 0.0, 5 * 0.5 / kE32},
      {"lone sender, most", {2, 1, true}, 500, 100, false, 1.0, 5 * 1.5 / kE32},
      {"lone sender, middle", {2, 1, true}, 500, 100, false, 0.5, 5 / kE32},
      {"first report, least", {2, 1, true}, 500, 100, true, 0.0, 2.5 * 0.5 / kE32},
      {"first report, most", {2, 1, true}, 500, 100, true, 1.0, 2.5 * 1.5 / kE32},
      // Senders a quarter of the group or less: a sender shares a quarter of the bandwidth.
      {"sender share above the minimum", {10, 1, true}, 50, 100, false, 0.5, 100 * 1 / 12.5 / kE32},
      {"receiver share above the minimum", {10, 1, false}, 50, 100, false, 0.5, 100 * 9 / 37.5 / kE32},
      // More senders than a quarter: everybody shares the whole bandwidth.
      {"many senders", {4, 2, true}, 50, 100, false, 0.5, 100 * 4 / 50.0 / kE32},
      {"large group still at the minimum", {65, 1, true}, 500, 100, false, 0.5, 5 / kE32},
      {"no bandwidth", {2, 1, true}, 0, 100, false, 0.5, 5 / kE32},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(RtcpInterval::Seconds(c.group, c.rtcpBandwidth, c.averageSize, c.initial, c.u), c.expected, 1e-9)
        << c.name;
  }
}

TEST(RtcpInterval, LoneSenderSpreadsOverTwoToSixPointTwoSeconds) {
  std::mt19937 random(3550);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  RtcpInterval interval({kG711SessionBandwidth, kFirstPacketSize}, [&] { return uniform(random); });
  const double first = interval.Next({2, 1, true}).count();
  EXPECT_GE(first, 2.5 * 0.5 / kE32);
  EXPECT_LE(first, 2.5 * 1.5 / kE32);
  // Any number of receivers the table keeps: the minimum rules at this bandwidth.
  for (std::size_t receivers : {1u, 8u, 64u}) {
    const std::vector<double> s = Draw(interval, 20000, receivers);
    const auto [low, high] = std::minmax_element(s.begin(), s.end());
    double mean = 0;
    for (double v : s) mean += v / static_cast<double>(s.size());
    EXPECT_GE(*low, 2.05) << receivers;
    EXPECT_LT(*low, 2.1) << receivers;
    EXPECT_LE(*high, 6.16) << receivers;
    EXPECT_GT(*high, 6.1) << receivers;
    EXPECT_NEAR(mean, 5 / kE32, 0.03) << receivers;
    // Spread evenly: each second of the range holds its share.
    const auto inFirstHalf = std::count_if(s.begin(), s.end(), [](double v) { return v < 5 / kE32; });
    EXPECT_NEAR(static_cast<double>(inFirstHalf) / static_cast<double>(s.size()), 0.5, 0.02) << receivers;
  }
}

TEST(RtcpInterval, FirstReportEarlyAndOnlyOnce) {
  std::vector<double> script{0.0, 0.0, 0.999};
  std::size_t next = 0;
  RtcpInterval interval({kG711SessionBandwidth, kFirstPacketSize}, [&] { return script[next++ % script.size()]; });
  EXPECT_TRUE(interval.Initial());
  EXPECT_NEAR(interval.Next({2, 1, true}).count(), 1.25 / kE32, 1e-9);
  EXPECT_FALSE(interval.Initial());
  EXPECT_NEAR(interval.Next({2, 1, true}).count(), 2.5 / kE32, 1e-9);
  EXPECT_NEAR(interval.Next({2, 1, true}).count(), 5 * 1.499 / kE32, 1e-9);
}

TEST(RtcpInterval, RandomSourceOutOfRangeIsHeldToTheSpread) {
  std::vector<double> script{-3.0, 7.0};
  std::size_t next = 0;
  RtcpInterval interval({kG711SessionBandwidth, kFirstPacketSize}, [&] { return script[next++]; });
  interval.Next({2, 1, true});
  EXPECT_NEAR(interval.Next({2, 1, true}).count(), 5 * 1.5 / kE32, 1e-9);
}

TEST(RtcpInterval, AverageSizeFollowsThePacketsWithTheirHeaders) {
  RtcpInterval interval({kG711SessionBandwidth, 100}, [] { return 0.5; });
  EXPECT_DOUBLE_EQ(interval.AverageSize(), 100);
  interval.CountPacket(172);  // 200 bytes with UDP and IP headers
  EXPECT_DOUBLE_EQ(interval.AverageSize(), 100 * 15.0 / 16 + 200.0 / 16);
  for (int i = 0; i < 400; ++i) interval.CountPacket(172);
  EXPECT_NEAR(interval.AverageSize(), 200, 1e-6);
  // Large packets at a low bandwidth lengthen the interval past the minimum.
  RtcpInterval slow({1000, 1000}, [] { return 0.5; });
  slow.Next({10, 1, true});
  EXPECT_NEAR(slow.Next({10, 1, true}).count(), 1000.0 / (1000 * 0.05 * 0.25) / kE32, 1e-9);
}
