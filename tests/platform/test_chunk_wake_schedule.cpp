// The capture thread's wake schedule on simulated time: a sound server's blocks arrive as a
// table of sources makes them, the reader reads all that has come whenever it wakes, and the
// schedule decides when it looks again. Counted: wakes per chunk, and how long after the block
// that completed a chunk the chunk was handed over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "platform/chunk_wake_schedule.h"

namespace {

using Clock = ChunkWakeSchedule::Clock;
using std::chrono::microseconds;

constexpr std::size_t kChunkBytes = 320;  // 20 ms of 8 kHz 16-bit mono
constexpr double kBytesPerUs = kChunkBytes / 20000.0;

struct Block {
  double atUs;        // arrival at the capture connection
  std::size_t bytes;
};

struct SourceCase {
  std::string name;
  double blockUs;          // audio per block
  double ppm;              // the device's clock against ours
  double jitterUs;         // arrival jitter (uniform, +-)
  bool irregular;          // blocks of random sizes (a pipe source)
  double firstBlockShare;  // the first block's share of a block (1: blocks on the chunks' grid)
  double readerDelayUs;    // the reader gets the processor up to this late (uniform)
  double stallAtUs;        // the reader is held up once, from here ...
  double stallUs;          // ... for this long (0: never)
  double maxWakesPerChunk;
  double p99LagUs;         // handed over at most this long after the completing block (99 %)
};

std::ostream& operator<<(std::ostream& os, const SourceCase& c) { return os << c.name; }

std::vector<Block> Blocks(const SourceCase& c, double seconds, std::mt19937& rng) {
  std::uniform_real_distribution<double> jitter(-c.jitterUs, c.jitterUs);
  std::uniform_real_distribution<double> size(0.1, 1.5);
  std::vector<Block> blocks;
  double audioUs = 0;
  const double scale = 1.0 / (1.0 + c.ppm / 1e6);
  while (audioUs < seconds * 1e6) {
    const double us = c.irregular ? c.blockUs * size(rng) : blocks.empty() ? c.blockUs * c.firstBlockShare : c.blockUs;
    const auto bytes = static_cast<std::size_t>(std::llround(us * kBytesPerUs / 2)) * 2;
    if (bytes == 0) continue;
    audioUs += bytes / kBytesPerUs;
    blocks.push_back({audioUs * scale + jitter(rng) + 2000, bytes});
  }
  // Jitter must not reorder what one connection carries.
  for (std::size_t i = 1; i < blocks.size(); ++i) blocks[i].atUs = std::max(blocks[i].atUs, blocks[i - 1].atUs);
  return blocks;
}

struct Outcome {
  std::size_t chunks = 0;
  std::size_t wakes = 0;
  std::vector<double> lagUs;  // per chunk: handed over after the arrival of its last byte
};

Outcome Simulate(const SourceCase& c, double seconds) {
  std::mt19937 rng(7);
  const std::vector<Block> blocks = Blocks(c, seconds, rng);
  std::uniform_real_distribution<double> delay(0, c.readerDelayUs);
  ChunkWakeSchedule schedule({microseconds(20000), kChunkBytes, microseconds(1000), microseconds(100),
                              microseconds(3000)});
  const Clock::time_point t0{};
  const auto at = [&](double us) { return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(us)); };

  Outcome out;
  std::size_t next = 0;     // first block not read yet
  std::size_t filled = 0;
  double nowUs = 0;
  std::optional<double> pauseUntilUs;
  bool stalled = false;
  while (next < blocks.size()) {
    if (pauseUntilUs) {
      nowUs = std::max(nowUs, *pauseUntilUs);  // the pause's end wakes the thread
      ++out.wakes;
      if (blocks[next].atUs > nowUs) {          // nothing came: the next arrival wakes it again
        nowUs = blocks[next].atUs;
        ++out.wakes;
      }
    } else {
      nowUs = std::max(nowUs, blocks[next].atUs);
      ++out.wakes;
    }
    nowUs += delay(rng);
    if (c.stallUs > 0 && !stalled && nowUs >= c.stallAtUs) {
      nowUs += c.stallUs;
      stalled = true;
    }
    const double readAtUs = nowUs;
    std::size_t chunks = 0;
    while (next < blocks.size() && blocks[next].atUs <= readAtUs) {
      filled += blocks[next].bytes;
      while (filled >= kChunkBytes) {
        filled -= kChunkBytes;
        ++chunks;
        out.lagUs.push_back(readAtUs - blocks[next].atUs);
      }
      ++next;
    }
    out.chunks += chunks;
    const auto until = schedule.AfterRead(at(readAtUs), chunks, filled);
    pauseUntilUs.reset();
    if (until) pauseUntilUs = std::chrono::duration<double, std::micro>(*until - t0).count();
  }
  return out;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

class WakeSchedule : public testing::TestWithParam<SourceCase> {};

TEST_P(WakeSchedule, WakesAboutOncePerChunkAndHandsOverSoonAfterTheAudio) {
  const SourceCase& c = GetParam();
  const Outcome out = Simulate(c, 120);
  ASSERT_GT(out.chunks, 5900u);
  const double wakesPerChunk = static_cast<double>(out.wakes) / static_cast<double>(out.chunks);
  const double p99 = Percentile(out.lagUs, 0.99);
  const double worst = *std::max_element(out.lagUs.begin(), out.lagUs.end());
  RecordProperty("wakes_per_chunk", std::to_string(wakesPerChunk));
  std::printf("%-34s wakes/chunk %.3f  lag p50 %.2f p99 %.2f max %.2f ms\n", c.name.c_str(), wakesPerChunk,
              Percentile(out.lagUs, 0.5) / 1000, p99 / 1000, worst / 1000);
  EXPECT_LE(wakesPerChunk, c.maxWakesPerChunk);
  EXPECT_LE(p99, c.p99LagUs);
  // Never behind for good: the worst lag is the stall (if any) and one chunk at most.
  EXPECT_LE(worst, c.stallUs + 20000 + c.readerDelayUs + c.jitterUs * 2);
  // After the stall, the capture is back within a few chunks.
  if (c.stallUs > 0) {
    const auto stalledChunk = static_cast<std::size_t>((c.stallAtUs - 2000) / 20000);
    const std::size_t settledFrom = stalledChunk + static_cast<std::size_t>(c.stallUs / 20000) + 5;
    for (std::size_t i = settledFrom; i < std::min(out.lagUs.size(), settledFrom + 50); ++i)
      EXPECT_LE(out.lagUs[i], 3000 + c.readerDelayUs) << "chunk " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, WakeSchedule,
    testing::Values(
        //          name                        block  ppm    jitter irregular first delay stallAt stall  wakes  p99 lag
        SourceCase{"steady 10 ms blocks",       10000, 0,     0,     false,    1,    50,   0,      0,     1.15,  1300},
        SourceCase{"steady 5 ms blocks",        5000,  0,     0,     false,    1,    50,   0,      0,     1.15,  1300},
        SourceCase{"10 ms blocks off the grid", 10000, 0,     0,     false,    0.37, 50,   0,      0,     1.15,  1300},
        SourceCase{"device 2000 ppm fast",      10000, 2000,  0,     false,    1,    50,   0,      0,     1.2,   1300},
        SourceCase{"device 2000 ppm slow",      10000, -2000, 0,     false,    0.37, 50,   0,      0,     1.2,   1300},
        SourceCase{"arrivals +-1 ms",           10000, 0,     1000,  false,    1,    50,   0,      0,     1.15,  3000},
        SourceCase{"reader up to 2 ms late",    10000, 0,     0,     false,    1,    2000, 0,      0,     1.15,  5000},
        // Blocks of random sizes cannot be foreseen: fewer wakes than reading each block
        // (about 2.5 per chunk here), a chunk handed over at most about a block late.
        SourceCase{"pipe source, random blocks", 10000, 0,    0,     true,     1,    50,   0,      0,     1.4,   11000},
        SourceCase{"reader held up 130 ms",     10000, 0,     0,     false,    1,    50,   60e6,   130e3, 1.15,  1300}),
    [](const testing::TestParamInfo<SourceCase>& info) {
      std::string n;
      for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

}  // namespace
