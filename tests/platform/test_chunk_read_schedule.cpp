// The capture thread's read schedule on simulated time: a server posts the audio its source
// captured in blocks of about 10 ms (each block as much as was captured since the last, as a
// null sink's monitor or a timer-driven source does), and the capture thread reads as the
// PulseAudio backend does: one posted block per loop turn, a pause when the schedule asks for
// one, otherwise a wait for the next block.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "platform/chunk_read_schedule.h"

using namespace std::chrono_literals;
using Clock = ChunkReadSchedule::Clock;

namespace {

constexpr std::size_t kChunkBytes = 320;  // 20 ms of 8000 Hz 16-bit mono
constexpr double kBytesPerSecond = 16000;

struct Scenario {
  const char* name;
  double ppm = 0;                       // the source's clock against the system clock
  double blockJitterMs = 0.5;           // each block posted 0 .. this late
  int lateBlockEvery = 0;               // every n-th block posted 9 ms late (0: never)
  double startBurstMs = 0;              // audio waiting before the first read
  double stallAtS = -1, stallMs = 0;    // the capture thread held up once
};

struct Outcome {
  std::size_t chunks = 0;
  std::size_t wakes = 0;               // pauses ended and waits for data, after the first second
  std::size_t chunksCounted = 0;       // chunks after the first second
  std::vector<double> lagMs;           // handover after the block that completed the chunk
};

Outcome Simulate(const Scenario& s, double seconds) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> jitter(0, s.blockJitterMs);
  const Clock::time_point t0{std::chrono::hours(1)};
  const auto at = [&](double sec) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sec));
  };
  const double rate = kBytesPerSecond * (1 + s.ppm * 1e-6);
  // Blocks: (posted at, bytes captured up to then), in order.
  struct Block {
    double posted;
    std::uint64_t upTo;
  };
  std::deque<Block> blocks;
  double last = 0;
  for (int b = 0; b * 0.010 < seconds + 1; ++b) {
    const double captured = b * 0.010;
    double posted = captured + jitter(random) / 1000;
    if (s.lateBlockEvery > 0 && b % s.lateBlockEvery == s.lateBlockEvery - 1) posted += 0.009;
    posted = std::max(posted, last);
    last = posted;
    const auto upTo = static_cast<std::uint64_t>((captured * rate + s.startBurstMs / 1000 * rate)) & ~1ull;
    blocks.push_back({posted, upTo});
  }

  ChunkReadSchedule schedule(kChunkBytes, 20ms, 10ms);
  Outcome out;
  double now = s.startBurstMs > 0 ? 0.0 : blocks.front().posted;
  std::uint64_t received = 0;
  bool stalled = false;
  double stallEnd = 0;
  std::vector<double> completedAt;  // when each chunk's last byte was posted
  while (!blocks.empty() && now < seconds) {
    if (blocks.front().posted > now) {  // nothing queued: wait for the next block
      now = blocks.front().posted;
      if (now >= 1.0) ++out.wakes;
    }
    const Block block = blocks.front();
    blocks.pop_front();
    const std::uint64_t before = received / kChunkBytes;
    received = block.upTo;
    for (std::uint64_t c = before; c < received / kChunkBytes; ++c) {
      // The first block holding chunk c's last byte is this one or an earlier one still queued.
      completedAt.push_back(block.posted);
      if (now >= 1.0 && block.posted >= stallEnd) {  // the stall's own lag is not the schedule's
        out.lagMs.push_back((now - block.posted) * 1000);
        ++out.chunksCounted;
      }
    }
    out.chunks = received / kChunkBytes;
    if (!stalled && s.stallAtS >= 0 && now >= s.stallAtS) {
      stalled = true;
      now += s.stallMs / 1000;
      stallEnd = now;
    }
    const Clock::time_point wake = schedule.AfterRead(received, at(now));
    if (wake > at(now)) {
      now = std::chrono::duration<double>(wake - t0).count();
      if (now >= 1.0) ++out.wakes;
    }
  }
  return out;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(std::lround(p / 100 * double(v.size() - 1))))];
}

class ReadSchedule : public ::testing::TestWithParam<Scenario> {};

// The thread wakes little more than once per chunk, where reading every block wakes it twice,
// and a chunk is handed over at most about one block time after the block that completed it
// (reading every block hands it over with that block; a chunk waiting for its block waits up
// to one block time either way).
TEST_P(ReadSchedule, WakesAboutOncePerChunkAndHandsChunksOverWithinABlock) {
  const Scenario s = GetParam();
  const Outcome out = Simulate(s, 60);
  ASSERT_GT(out.chunksCounted, 2900u);
  const double wakesPerChunk = double(out.wakes) / double(out.chunksCounted);
  EXPECT_LT(wakesPerChunk, 1.35) << s.name;
  EXPECT_LT(Percentile(out.lagMs, 99), 10.0) << s.name;
  EXPECT_LE(Percentile(out.lagMs, 100), 10.0 + s.blockJitterMs) << s.name;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ReadSchedule,
    ::testing::Values(Scenario{"steady"}, Scenario{"jittery", 0, 4.0},
                      Scenario{"device fast", 2000}, Scenario{"device slow", -2000},
                      Scenario{"a late block every second", 0, 0.5, 100},
                      Scenario{"audio waiting at the start", 0, 0.5, 0, 80},
                      Scenario{"capture thread stalled", 0, 0.5, 0, 0, 20.0, 130}),
    [](const auto& info) {
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

// A read that completes no chunk never pauses: the thread waits for the data instead.
TEST(ReadScheduleRule, NoPauseWithoutAWholeChunk) {
  ChunkReadSchedule schedule(kChunkBytes, 20ms, 10ms);
  const Clock::time_point t{std::chrono::hours(1)};
  EXPECT_EQ(schedule.AfterRead(160, t), t);
  EXPECT_GT(schedule.AfterRead(320, t + 10ms), t + 10ms);
  EXPECT_EQ(schedule.AfterRead(480, t + 30ms), t + 30ms);
  schedule.Reset();
  EXPECT_EQ(schedule.AfterRead(160, t + 40ms), t + 40ms);
}

}  // namespace
