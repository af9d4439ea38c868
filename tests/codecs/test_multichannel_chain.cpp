/*
 * Tests MultichannelChain by running interleaved MusicSample blocks through it and expecting each
 * channel to equal what the single-channel HighpassFilter, LowpassFilter and Amplifier make of
 * that channel alone, fed as packed 24-bit mono with the same block sizes. Further tests check
 * that channels never leak into each other, that amplification saturates at the 24-bit limits,
 * that a 16-bit source matches the 16-bit amplifier after an L16 round trip, that partial frames
 * and unsupported channel counts are left untouched, and that Flush restarts the filters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include "codecs/amplifier.h"
#include "codecs/highpass_filter.h"
#include "codecs/lowpass_filter.h"
#include "codecs/multichannel_chain.h"
#include "codecs/pcm_linear.h"

namespace {

constexpr int kBlock = 960;  // 20 ms at 48 kHz

// One channel of a test signal: a sine of `freq` at `amp` (full scale 1.0) plus noise, with a
// DC offset so that the high-pass has work to do.
std::vector<MusicSample> Channel(int frames, double freq, double amp, unsigned seed) {
  // A fixed seed per channel makes every run, and every chain in one test, see identical input.
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, 0.02);
  std::vector<MusicSample> out(static_cast<std::size_t>(frames));
  for (int m = 0; m < frames; ++m) {
    const double x = 0.05 + amp * std::sin(2 * std::numbers::pi * freq * m / kMusicSampleRate) + noise(gen);
    // Clamping to [-1, 0.999] keeps the scaled value inside the sample range before rounding.
    out[static_cast<std::size_t>(m)] = static_cast<MusicSample>(std::lround(std::clamp(x, -1.0, 0.999) * kMusicFullScale));
  }
  return out;
}

// All channels must have the same length; the output is frame by frame, channel 0 first.
std::vector<MusicSample> Interleave(const std::vector<std::vector<MusicSample>>& channels) {
  std::vector<MusicSample> out;
  for (std::size_t m = 0; m < channels[0].size(); ++m)
    for (const auto& ch : channels) out.push_back(ch[m]);
  return out;
}

// Takes every channels-th sample, starting at index c.
std::vector<MusicSample> Deinterleave(const std::vector<MusicSample>& block, int channels, int c) {
  std::vector<MusicSample> out;
  for (std::size_t i = static_cast<std::size_t>(c); i < block.size(); i += static_cast<std::size_t>(channels))
    out.push_back(block[i]);
  return out;
}

// Block sizes the chain is fed with: 20 ms blocks with an odd one between them.
const std::vector<int> kBlocks = {kBlock, kBlock, 480, 1, kBlock, kBlock - 1, kBlock};

// The blocks total 5280 frames; each is processed in place, so filter state carries from one block
// to the next exactly as in RunMonoStages.
std::vector<MusicSample> RunChain(MultichannelChain& chain, std::vector<MusicSample> samples) {
  const auto channels = static_cast<std::size_t>(chain.Settings().channels);
  std::size_t at = 0;
  for (int frames : kBlocks) {
    const std::size_t n = static_cast<std::size_t>(frames) * channels;
    chain.Process(std::span(samples).subspan(at, n));
    at += n;
  }
  return samples;
}

// One channel through the telephone formats' stages as they stand, mono 24-bit packed.
std::vector<MusicSample> RunMonoStages(const MultichannelChain::Config& config, const std::vector<MusicSample>& in) {
  HighpassFilter highpass;
  LowpassFilter lowpass;
  Amplifier amplify;
  highpass.SetCutoff(0, config.highpassCutoff);
  lowpass.SetCutoff(0, config.lowpassCutoff);
  // SetVolume takes percent × 100, so 170 % becomes 17000.
  amplify.SetVolume(0, config.amplificationPercent * 100);
  highpass.fEnabled = lowpass.fEnabled = config.filters;
  // The amplifier always runs; the filters follow config.filters.
  amplify.fEnabled = true;
  std::vector<MusicSample> out;
  std::size_t at = 0;
  for (int frames : kBlocks) {
    std::vector<std::uint8_t> packed;
    // The low 24 bits of each sample, as three little-endian bytes.
    for (int m = 0; m < frames; ++m) {
      const auto u = static_cast<std::uint32_t>(in[at + static_cast<std::size_t>(m)]);
      packed.insert(packed.end(), {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                   static_cast<std::uint8_t>(u >> 16)});
    }
    const auto size = static_cast<std::int32_t>(packed.size());
    highpass.Process(packed.data(), size, config.sampleRate, 24, 1, false);
    lowpass.Process(packed.data(), size, config.sampleRate, 24, 1, false);
    amplify.Process(packed.data(), size, 24, 1, false);
    for (std::size_t i = 0; i < packed.size(); i += 3) {
      const std::uint32_t u = packed[i] | (packed[i + 1] << 8) | (packed[i + 2] << 16);
      // Shifting left then arithmetically right by 8 sign-extends bit 23: the bytes FD FF FF come
      // back as -3.
      out.push_back(static_cast<MusicSample>(u << 8) >> 8);
    }
    at += static_cast<std::size_t>(frames);
  }
  return out;
}

int TotalFrames() {
  int n = 0;
  for (int f : kBlocks) n += f;
  return n;
}

// Every channel comes out as the mono stages make it of that channel alone, block after block.
TEST(MultichannelChain, EachChannelAsTheMonoStagesMakeIt) {
  struct Case {
    int channels;
    bool filters;
    std::int32_t highpass;
    std::int32_t lowpass;
    std::int32_t percent;
  } cases[] = {
      {2, true, 200, 5000, 170}, {2, true, 20, 8000, 100}, {2, false, 200, 5000, 60},
      {2, true, 0, 10000, 200},  {1, true, 200, 5000, 150},
  };
  const int frames = TotalFrames();
  const std::vector<std::vector<MusicSample>> source = {Channel(frames, 1000, 0.4, 1),
                                                        Channel(frames, 9000, 0.3, 2)};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch, filters " << c.filters << " " << c.highpass
                                    << "/" << c.lowpass << ", " << c.percent << " %");
    MultichannelChain::Config config;
    config.channels = c.channels;
    config.filters = c.filters;
    config.highpassCutoff = c.highpass;
    config.lowpassCutoff = c.lowpass;
    config.amplificationPercent = c.percent;
    MultichannelChain chain(config);
    // Uses only the first c.channels source channels, so the mono case takes the 1000 Hz one.
    const std::vector<std::vector<MusicSample>> in(source.begin(), source.begin() + c.channels);
    const auto out = RunChain(chain, Interleave(in));
    for (int ch = 0; ch < c.channels; ++ch) {
      const auto expected = RunMonoStages(config, in[static_cast<std::size_t>(ch)]);
      EXPECT_EQ(Deinterleave(out, c.channels, ch), expected) << "channel " << ch;
      // Ensures that the equality above is not trivially met by stages that pass the input
      // through.
      EXPECT_NE(expected, in[static_cast<std::size_t>(ch)]) << "the stages did nothing";
    }
  }
}

// What one channel carries never reaches the other: silence stays silence beside a loud tone,
// and a channel's output is the same whatever the other channel carries.
TEST(MultichannelChain, ChannelsStaySeparate) {
  MultichannelChain::Config config;
  config.filters = true;
  config.highpassCutoff = 20;
  config.lowpassCutoff = 8000;
  config.amplificationPercent = 180;
  const int frames = TotalFrames();
  const auto left = Channel(frames, 1000, 0.5, 3);
  const auto right = Channel(frames, 440, 0.5, 4);
  const std::vector<MusicSample> silence(static_cast<std::size_t>(frames), 0);

  MultichannelChain both(config), leftOnly(config), rightOnly(config);
  const auto outBoth = RunChain(both, Interleave({left, right}));
  const auto outLeft = RunChain(leftOnly, Interleave({left, silence}));
  const auto outRight = RunChain(rightOnly, Interleave({silence, right}));

  // Zero input stays exactly zero beside a loud tone with a DC offset, through filters and 180 %
  // gain.
  EXPECT_EQ(Deinterleave(outLeft, 2, 1), silence);
  EXPECT_EQ(Deinterleave(outRight, 2, 0), silence);
  EXPECT_EQ(Deinterleave(outBoth, 2, 0), Deinterleave(outLeft, 2, 0));
  EXPECT_EQ(Deinterleave(outBoth, 2, 1), Deinterleave(outRight, 2, 1));
  // Guards against both channels coming out equal, which would make the checks above meaningless.
  EXPECT_NE(Deinterleave(outBoth, 2, 0), Deinterleave(outBoth, 2, 1));
}

TEST(MultichannelChain, AmplifierLimitsTo24Bits) {
  struct Case {
    MusicSample in;
    std::int32_t percent;
    MusicSample out;
  } cases[] = {
      {5000000, 200, kMusicSampleMax}, {-5000000, 200, kMusicSampleMin}, {kMusicSampleMax, 101, kMusicSampleMax},
      {kMusicSampleMin, 101, kMusicSampleMin}, {-3, 150, -4}, {3, 150, 4}, {-1001, 50, -500},
      {1234567, 0, 0}, {kMusicSampleMin, 0, 0}, {kMusicSampleMax, 100, kMusicSampleMax},
      {4194304, 200, kMusicSampleMax}, {4194303, 200, 8388606}, {-4194304, 200, kMusicSampleMin},
  };
  for (const Case& c : cases) {
    MultichannelChain::Config config;
    config.amplificationPercent = c.percent;
    MultichannelChain chain(config);
    // One stereo frame, with the same value in both channels.
    std::vector<MusicSample> frame = {c.in, c.in};
    chain.Process(frame);
    EXPECT_EQ(frame, (std::vector<MusicSample>{c.out, c.out})) << c.in << " at " << c.percent << " %";
  }
}

// A 16-bit source through the chain and out as L16 saturates as the 16-bit amplifier does:
// the same samples at 0, 100 and 200 percent, within one step elsewhere (the chain rounds
// the finer 24-bit result where the 16-bit amplifier truncates).
TEST(MultichannelChain, SixteenBitSourceSaturatesLikeTheSixteenBitAmplifier) {
  std::vector<std::int16_t> all;
  // All 65536 16-bit values.
  for (int v = -32768; v <= 32767; ++v) all.push_back(static_cast<std::int16_t>(v));
  for (std::int32_t percent : {0, 100, 200, 150, 170, 50, 101}) {
    SCOPED_TRACE(testing::Message() << percent << " %");
    std::vector<std::int16_t> expected = all;
    Amplifier amplify;
    amplify.fEnabled = true;
    amplify.SetVolume(0, percent * 100);
    // Size is in bytes: two per 16-bit sample.
    amplify.Process(expected.data(), static_cast<std::int32_t>(expected.size() * 2), 16, 1, true);

    std::vector<MusicSample> chainSamples(all.size());
    // Read as stereo, the 65536 samples make 32768 frames.
    ASSERT_EQ(CaptureToMusic(CaptureFormat::kS16,
                             std::span(reinterpret_cast<const std::uint8_t*>(all.data()), all.size() * 2), 2,
                             chainSamples, 2),
              all.size() / 2);
    MultichannelChain::Config config;
    config.amplificationPercent = percent;
    // Raised to the frame count of the whole block, which is processed in one call.
    config.maxBlockFrames = all.size() / 2;
    MultichannelChain chain(config);
    chain.Process(chainSamples);
    std::vector<std::uint8_t> l16(all.size() * 2);
    ASSERT_EQ(PackL16(chainSamples, l16), l16.size());

    const bool exact = percent == 0 || percent == 100 || percent == 200;
    int worst = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      // PackL16's output is read high byte first.
      const auto got = static_cast<std::int16_t>((l16[2 * i] << 8) | l16[2 * i + 1]);
      const int diff = std::abs(got - expected[i]);
      worst = std::max(worst, diff);
      // Saturated results must match exactly; only inner values may differ by one step.
      if (expected[i] == 32767 || expected[i] == -32768) {
        ASSERT_EQ(got, expected[i]) << all[i];
      }
    }
    // Gains of 0, 1 and 2 leave no fraction to round, so there the results must be identical.
    EXPECT_LE(worst, exact ? 0 : 1);
  }
}

TEST(MultichannelChain, LeavesPartialFramesAndOtherChannelCountsAlone) {
  MultichannelChain::Config config;
  config.filters = true;
  config.amplificationPercent = 200;
  MultichannelChain stereo(config);
  std::vector<MusicSample> block = {1000, 2000, 3000};  // one frame and a half
  // Three samples in stereo: only the first whole frame is processed, and the trailing half frame
  // is kept as it was.
  stereo.Process(block);
  EXPECT_NE(block[0], 1000);
  EXPECT_EQ(block[2], 3000);

  for (int channels : {0, 3, -1}) {
    config.channels = channels;
    MultichannelChain chain(config);
    std::vector<MusicSample> untouched = {1000, 2000, 3000, 4000, 5000, 6000};
    chain.Process(untouched);
    EXPECT_EQ(untouched, (std::vector<MusicSample>{1000, 2000, 3000, 4000, 5000, 6000})) << channels;
  }

  // Nothing switched on: the block is left as it is, even beyond the 24-bit range.
  MultichannelChain idle(MultichannelChain::Config{});
  // With no stage switched on, no clamping takes place either.
  std::vector<MusicSample> wide = {9000000, -9000000};
  idle.Process(wide);
  EXPECT_EQ(wide, (std::vector<MusicSample>{9000000, -9000000}));
}

TEST(MultichannelChain, FlushStartsTheFiltersAfresh) {
  MultichannelChain::Config config;
  config.filters = true;
  config.highpassCutoff = 50;
  const auto in = Interleave({Channel(kBlock, 1000, 0.5, 5), Channel(kBlock, 3000, 0.5, 6)});
  MultichannelChain chain(config);
  auto first = in;
  chain.Process(first);
  auto carried = in;
  // Differs from the first pass because the filters carry state over from it.
  chain.Process(carried);
  EXPECT_NE(carried, first);
  chain.Flush();
  auto afresh = in;
  // After Flush the same input gives the first pass's output again.
  chain.Process(afresh);
  EXPECT_EQ(afresh, first);
}

}  // namespace
