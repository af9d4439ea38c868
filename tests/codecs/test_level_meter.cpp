/*
 * Tests the level meter by building known signals, feeding one second of them to LevelMeter in 20
 * ms chunks and to MeasureBlock or MeasureBlock24 whole, and comparing RMS and peak dBFS with
 * values worked out by hand, to within 0.01 dB. Both paths share the LevelCases table, so the
 * streaming meter and the block function must agree on every case. Further tests pin FormatDbfs
 * rounding, a reading that changes only when a whole second completes, blocks that straddle a
 * second boundary, and Reset dropping a partial second.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

#include "codecs/level_meter.h"

namespace {

// The magnitudes of the most negative 16-bit and 24-bit samples (2^15 and 2^23), so 1.0 maps one
// step past the largest positive sample.
constexpr double kFull16 = 32768.0;
constexpr double kFull24 = 8388608.0;

// Amplitude ratio to decibels: 0.5 gives -6.02, 0.1 gives -20.
double Db(double ratio) { return 20.0 * std::log10(ratio); }

// Interleaved frames from one generator per channel (value at frame n, in full-scale units).
template <typename Sample>
std::vector<Sample> Frames(std::size_t frames, double fullScale,
                           const std::vector<std::function<double(std::size_t)>>& channels) {
  // Frame n, channel c lands at n * channels + c; with two channels, left is at 2n and right at 2n
  // + 1. Each value is rounded to the nearest integer with lrint.
  std::vector<Sample> v(frames * channels.size());
  for (std::size_t n = 0; n < frames; ++n)
    for (std::size_t c = 0; c < channels.size(); ++c)
      v[n * channels.size() + c] = static_cast<Sample>(std::lrint(channels[c](n) * fullScale));
  return v;
}

std::function<double(std::size_t)> Sine(double amplitude, double hz, unsigned rate) {
  // At 1000 Hz each tested rate holds exactly 1000 cycles per second, so one second's RMS is
  // amplitude / √2.
  return [=](std::size_t n) {
    return amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / rate);
  };
}
std::function<double(std::size_t)> Constant(double v) {
  return [=](std::size_t) { return v; };
}
// A pulse of the given height every 100 frames, zero in between.
std::function<double(std::size_t)> Pulses(double height) {
  // The mean square over a second is height² / 100, so the RMS is height / 10.
  return [=](std::size_t n) { return n % 100 == 0 ? height : 0.0; };
}

// The crest rounds to 32767 and so fits the 16-bit cast; its peak, Db(32767/32768) ≈ -0.0003,
// still lies within 0.01 of 0.0.
const double kMaxSine16 = 32767.0 / kFull16;
const double kMaxSine24 = 8388607.0 / kFull24;

struct LevelCase {
  const char* name;
  unsigned rate;
  bool is24;
  std::vector<std::function<double(std::size_t)>> channels;
  // Expected dBFS values; -120 is the floor that silence reads.
  double rms;
  double peak;
};

std::vector<LevelCase> LevelCases() {
  // 0.5 / 10 = 0.05, about -26.02 dB.
  const double pulseRms = Db(0.5 / std::sqrt(100.0));
  // -3.0103 is Db(1/√2). One 24-bit LSB is about -138.5 dB, below the -120 floor; one 16-bit LSB
  // is -90.3 dB, above it. In the mixed stereo cases the 0.2 sine's RMS (-23.0) beats the pulses'
  // (-26.0), while the pulses' peak (-6.0) beats the sine's, so each measure takes its own maximum
  // over the channels.
  return {
      {"full-scale sine 16-bit", 8000, false, {Sine(kMaxSine16, 1000, 8000)}, -3.0103, 0.0},
      {"full-scale sine 24-bit", 48000, true, {Sine(kMaxSine24, 1000, 48000)}, -3.0103, 0.0},
      {"-20 dB sine 44.1 kHz", 44100, false, {Sine(0.1, 1000, 44100)}, -23.0103, -20.0},
      {"-60 dB sine 24-bit", 48000, true, {Sine(0.001, 1000, 48000)}, -63.0103, -60.0},
      {"square at half scale", 8000, false, {[](std::size_t n) { return n % 8 < 4 ? 0.5 : -0.5; }},
       Db(0.5), Db(0.5)},
      {"one LSB of DC, 16-bit", 8000, false, {Constant(1.0 / kFull16)}, Db(1 / kFull16), Db(1 / kFull16)},
      {"most negative sample", 8000, false, {[](std::size_t n) { return n == 3 ? -1.0 : 0.0; }},
       Db(1.0 / std::sqrt(8000.0)), 0.0},
      {"digital silence", 8000, false, {Constant(0.0)}, -120.0, -120.0},
      {"one LSB of 24-bit is under the floor", 48000, true, {Constant(1.0 / kFull24)}, -120.0, -120.0},
      {"stereo: the louder right channel", 48000, false,
       {Sine(0.1, 1000, 48000), Sine(0.5, 1000, 48000)}, Db(0.5 / std::sqrt(2.0)), Db(0.5)},
      {"stereo: the louder left channel", 8000, true,
       {Sine(0.5, 1000, 8000), Sine(0.1, 1000, 8000)}, Db(0.5 / std::sqrt(2.0)), Db(0.5)},
      {"stereo: RMS from one channel, peak from the other", 8000, false,
       {Pulses(0.5), Sine(0.2, 1000, 8000)}, Db(0.2 / std::sqrt(2.0)), Db(0.5)},
      {"stereo: RMS from one channel, peak from the other (swapped)", 8000, false,
       {Sine(0.2, 1000, 8000), Pulses(0.5)}, Db(0.2 / std::sqrt(2.0)), Db(0.5)},
      {"stereo: pulses alone", 8000, false, {Pulses(0.5), Constant(0.0)}, pulseRms, Db(0.5)},
  };
}

TEST(LevelMeter, OneSecondOfKnownSignals) {
  for (const LevelCase& c : LevelCases()) {
    SCOPED_TRACE(c.name);
    const unsigned channels = static_cast<unsigned>(c.channels.size());
    LevelMeter meter({c.rate, channels});
    // 160, 882 and 960 frames divide their rates exactly, so 50 chunks make exactly one second.
    const std::size_t chunk = c.rate / 50;  // 20 ms
    if (c.is24) {
      const auto v = Frames<std::int32_t>(c.rate, kFull24, c.channels);
      for (std::size_t i = 0; i < v.size(); i += chunk * channels)
        meter.Add24(std::span(v).subspan(i, chunk * channels));
    } else {
      const auto v = Frames<std::int16_t>(c.rate, kFull16, c.channels);
      for (std::size_t i = 0; i < v.size(); i += chunk * channels)
        meter.Add(std::span(v).subspan(i, chunk * channels));
    }
    // Asserted first, because the reading is only meaningful once a second has completed.
    ASSERT_EQ(meter.Seconds(), 1u);
    EXPECT_NEAR(meter.Reading().rmsDbfs, c.rms, 0.01);
    EXPECT_NEAR(meter.Reading().peakDbfs, c.peak, 0.01);
  }
}

TEST(LevelMeter, MeasureBlockMatchesTheMeter) {
  for (const LevelCase& c : LevelCases()) {
    SCOPED_TRACE(c.name);
    const unsigned channels = static_cast<unsigned>(c.channels.size());
    LevelReading r;
    // The whole second goes in at once, with the same expectations as the chunked meter.
    if (c.is24)
      r = MeasureBlock24(Frames<std::int32_t>(c.rate, kFull24, c.channels), channels);
    else
      r = MeasureBlock(Frames<std::int16_t>(c.rate, kFull16, c.channels), channels);
    EXPECT_NEAR(r.rmsDbfs, c.rms, 0.01);
    EXPECT_NEAR(r.peakDbfs, c.peak, 0.01);
  }
}

TEST(LevelMeter, FullScaleSineShowsAsMinusThreeAndZero) {
  const auto v = Frames<std::int16_t>(8000, kFull16, {Sine(kMaxSine16, 1000, 8000)});
  const LevelReading r = MeasureBlock(v, 1);
  // -3.0103 and the peak's -0.0003 must print as "-3.0" and "0.0", not "-0.0".
  EXPECT_EQ(FormatDbfs(r.rmsDbfs), "-3.0");
  EXPECT_EQ(FormatDbfs(r.peakDbfs), "0.0");
}

TEST(LevelMeter, FormatDbfs) {
  struct Case {
    double dbfs;
    const char* text;
  } cases[] = {{-120.0, "-120.0"}, {-3.0103, "-3.0"}, {-0.0003, "0.0"}, {-0.04, "0.0"},
               {0.0, "0.0"},       {-23.06, "-23.1"}, {-49.94, "-49.9"}, {2.5, "2.5"}};
  for (const Case& c : cases) EXPECT_EQ(FormatDbfs(c.dbfs), c.text) << c.dbfs;
}

TEST(LevelMeter, ReadingChangesOnlyWithEachWholeSecond) {
  LevelMeter meter({8000, 1});
  EXPECT_EQ(meter.Seconds(), 0u);
  EXPECT_EQ(meter.Reading().rmsDbfs, -120.0f);
  EXPECT_EQ(meter.Reading().peakDbfs, -120.0f);

  // 160 frames are 20 ms at 8000 Hz, so the 50th chunk completes the second.
  const auto loud = Frames<std::int16_t>(160, kFull16, {Sine(0.1, 1000, 8000)});
  const std::vector<std::int16_t> quiet(160, 0);
  for (int i = 0; i < 49; ++i) meter.Add(loud);
  EXPECT_EQ(meter.Seconds(), 0u) << "49 chunks are not a second";
  meter.Add(loud);
  ASSERT_EQ(meter.Seconds(), 1u);
  // 0.1 / √2 is -23.01 dB.
  EXPECT_NEAR(meter.Reading().rmsDbfs, -23.01, 0.01);

  for (int i = 0; i < 49; ++i) meter.Add(quiet);
  EXPECT_NEAR(meter.Reading().rmsDbfs, -23.01, 0.01) << "the last second stands until the next";
  meter.Add(quiet);
  ASSERT_EQ(meter.Seconds(), 2u);
  EXPECT_EQ(meter.Reading().rmsDbfs, -120.0f);
  EXPECT_EQ(meter.Reading().peakDbfs, -120.0f);
}

// Blocks that straddle the second boundary: the part before it counts to the old second, the
// part after it to the new one, nothing leaks across.
TEST(LevelMeter, BlocksAcrossTheSecondBoundary) {
  for (unsigned channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    const unsigned rate = 44100;
    std::vector<std::function<double(std::size_t)>> loudGen(channels, Sine(0.5, 1000, rate));
    std::vector<std::function<double(std::size_t)>> quietGen(channels, Constant(0.0));
    auto signal = Frames<std::int16_t>(rate, kFull16, loudGen);
    const auto silence = Frames<std::int16_t>(rate, kFull16, quietGen);
    signal.insert(signal.end(), silence.begin(), silence.end());
    LevelMeter meter({rate, channels});
    std::vector<LevelReading> readings;
    // 44100 = 132 × 333 + 144, so block 132 carries the last 144 loud frames and the first 189
    // silent ones.
    const std::size_t block = 333 * channels;
    for (std::size_t i = 0; i < signal.size(); i += block) {
      // The last block is shorter: 88200 − 264 × 333 = 288 frames.
      const std::size_t n = std::min(block, signal.size() - i);
      const std::uint64_t before = meter.Seconds();
      meter.Add(std::span(signal).subspan(i, n));
      if (meter.Seconds() != before) readings.push_back(meter.Reading());
    }
    ASSERT_EQ(readings.size(), 2u);
    // Only loud frames in the first second and pure silence in the second prove that the
    // straddling block was split at the boundary.
    EXPECT_NEAR(readings[0].rmsDbfs, Db(0.5 / std::sqrt(2.0)), 0.01);
    EXPECT_NEAR(readings[0].peakDbfs, Db(0.5), 0.01);
    EXPECT_EQ(readings[1].rmsDbfs, -120.0f);
    EXPECT_EQ(readings[1].peakDbfs, -120.0f);
  }
}

TEST(LevelMeter, ResetDropsThePartialSecondAndTheReading) {
  LevelMeter meter({8000, 1});
  const auto loud = Frames<std::int16_t>(8000, kFull16, {Sine(0.5, 1000, 8000)});
  meter.Add(loud);
  // Leaves half a second (4000 frames) pending in the meter.
  meter.Add(std::span(loud).first(4000));
  meter.Reset();
  EXPECT_EQ(meter.Seconds(), 0u);
  EXPECT_EQ(meter.Reading().rmsDbfs, -120.0f);
  const std::vector<std::int16_t> quiet(8000, 0);
  meter.Add(std::span(quiet).first(7999));
  // Had the 4000 frames survived Reset, the second would already have completed here.
  EXPECT_EQ(meter.Seconds(), 0u);
  meter.Add(std::span(quiet).first(1));
  EXPECT_EQ(meter.Seconds(), 1u);
  EXPECT_EQ(meter.Reading().peakDbfs, -120.0f) << "the dropped half second must not count";
}

}  // namespace
