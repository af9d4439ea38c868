// The bridge from the device's clock to the network clock: a clean tone through it at devices
// fast and slow, and the frame count that follows the device's rate (nothing dropped or
// repeated) while the rate is steered.
#include "codecs/rate_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tone_analysis.h"

namespace {

constexpr double kNominal = kMusicSampleRate;
constexpr std::size_t kBlockFrames = 960;  // one 20 ms capture chunk

// A tone of cyclesPerFrame at amplitude (share of full scale) on every channel, from frame
// `first` on.
std::vector<MusicSample> Tone(std::size_t first, std::size_t frames, int channels, double cyclesPerFrame,
                              double amplitude) {
  std::vector<MusicSample> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t f = 0; f < frames; ++f) {
    const double v = amplitude * kMusicFullScale *
                     std::sin(2 * std::numbers::pi * cyclesPerFrame * static_cast<double>(first + f));
    for (int c = 0; c < channels; ++c)
      out[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          static_cast<MusicSample>(std::lround(v));
  }
  return out;
}

}  // namespace

struct ToneCase {
  double ppm;
  int channels;
};

class RateBridgeTone : public ::testing::TestWithParam<ToneCase> {};

// A 1 kHz tone through the bridge stays clean: THD+N at or below -90 dB on every channel, and
// the tone comes out at the frequency the device's 1 kHz has on the network clock.
TEST_P(RateBridgeTone, StaysCleanAndTakesTheNetworkRate) {
  const ToneCase t = GetParam();
  const double rate = kNominal * (1 + t.ppm * 1e-6);
  RateBridge bridge(t.channels);
  ASSERT_TRUE(bridge.Ready()) << bridge.Error();
  bridge.SetDeviceRate(rate);
  std::vector<std::vector<double>> out(static_cast<std::size_t>(t.channels));
  for (std::size_t first = 0; first < static_cast<std::size_t>(2.5 * rate); first += kBlockFrames) {
    const auto block = Tone(first, kBlockFrames, t.channels, 1000.0 / kNominal, 0.5);
    const auto result = bridge.Process(block);
    for (std::size_t i = 0; i < result.size(); ++i)
      out[i % static_cast<std::size_t>(t.channels)].push_back(result[i]);
  }
  for (int c = 0; c < t.channels; ++c) {
    auto& x = out[static_cast<std::size_t>(c)];
    ASSERT_GT(x.size(), 96000u);
    // One second from 0.5 s on: past the converter's start and its first slew.
    std::vector<double> span(x.begin() + 24000, x.begin() + 72000);
    // The device's 1 kHz is 1 kHz x rate / 48000 on the network clock: radians per network frame.
    const double expected = 2 * std::numbers::pi * 1000.0 / kNominal * (rate / kNominal);
    const tone::SineFit fit = tone::FitSine(span, expected / (2 * std::numbers::pi));
    std::printf("device %+.0f ppm, %d channel(s), channel %d: THD+N %.1f dB, tone %+.1f ppm from network 1 kHz\n",
                t.ppm, t.channels, c, fit.thdNoiseDb, (fit.cyclesPerFrame * kNominal / 1000 - 1) * 1e6);
    EXPECT_LE(fit.thdNoiseDb, -90.0);
    // A bridge that converts the wrong way (or not at all) leaves the tone 2000 ppm or more away.
    EXPECT_NEAR(fit.cyclesPerFrame * 2 * std::numbers::pi / expected, 1.0, 20e-6);
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, RateBridgeTone,
                         ::testing::Values(ToneCase{2000, 2}, ToneCase{-2000, 2}, ToneCase{2000, 1},
                                           ToneCase{-2000, 1}, ToneCase{200, 2}, ToneCase{0, 2}));

// The frames given follow the device's rate exactly while it is steered in steps, and a tone
// cut at a dropped or repeated frame would show: over each stretch at one rate the output
// grows by the input x 48000 / rate (within a frame), across block sizes that do not divide
// the chunk.
TEST(RateBridge, GivesNetworkFramesForDeviceFramesWhileSteered) {
  struct Step {
    double ppm;
    std::size_t blockFrames;
  };
  const Step steps[] = {{0, 960}, {2000, 960}, {-2000, 441}, {1500, 1024}, {-700, 960}, {0, 37}};
  RateBridge bridge(2);
  ASSERT_TRUE(bridge.Ready());
  std::size_t produced = 0, consumed = 0;
  for (const Step& s : steps) {
    const double rate = kNominal * (1 + s.ppm * 1e-6);
    bridge.SetDeviceRate(rate);
    EXPECT_DOUBLE_EQ(bridge.DeviceRate(), rate);
    // Past the slew to the new rate, then three seconds at it.
    for (int settle = 0; settle < 2; ++settle) {
      const std::size_t outBefore = produced, inBefore = consumed;
      const std::size_t frames = settle == 0 ? RateBridge::kSlewFrames + 4800 : static_cast<std::size_t>(3 * rate);
      for (std::size_t done = 0; done < frames; done += s.blockFrames) {
        const auto block = Tone(consumed, s.blockFrames, 2, 1000.0 / kNominal, 0.5);
        produced += bridge.Process(block).size() / 2;
        consumed += s.blockFrames;
      }
      if (settle == 0) continue;
      const double expected = static_cast<double>(consumed - inBefore) * kNominal / rate;
      EXPECT_NEAR(static_cast<double>(produced - outBefore), expected, 2.0) << "at " << s.ppm << " ppm";
    }
  }
  EXPECT_EQ(bridge.FramesIn(), consumed);
  EXPECT_EQ(bridge.FramesOut(), produced);
}

// A rate beyond what the bridge takes is held at its limit.
TEST(RateBridge, HoldsTheRateWithinItsRange) {
  RateBridge bridge(1);
  bridge.SetDeviceRate(kNominal * 1.5);
  EXPECT_DOUBLE_EQ(bridge.DeviceRate(), kNominal * (1 + RateBridge::kMaxOffset));
  bridge.SetDeviceRate(0);
  EXPECT_DOUBLE_EQ(bridge.DeviceRate(), kNominal * (1 - RateBridge::kMaxOffset));
}
