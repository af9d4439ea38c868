#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "codecs/crossfade.h"

namespace {

// Interleaved tone, the same on every channel, starting at frame `start`.
template <typename Sample>
std::vector<Sample> Tone(double amplitude, double hz, double phase, unsigned rate, unsigned channels,
                         std::size_t start, std::size_t frames) {
  std::vector<Sample> v(frames * channels);
  for (std::size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(start + n) / rate;
    const auto s = static_cast<Sample>(std::lrint(amplitude * std::sin(2 * std::numbers::pi * hz * t + phase)));
    for (unsigned c = 0; c < channels; ++c) v[n * channels + c] = s;
  }
  return v;
}

// Largest step between neighbouring frames of one channel.
template <typename Sample>
double LargestStep(const std::vector<Sample>& v, unsigned channels) {
  double largest = 0;
  for (std::size_t i = channels; i < v.size(); ++i)
    largest = std::max(largest, std::abs(static_cast<double>(v[i]) - static_cast<double>(v[i - channels])));
  return largest;
}

TEST(Crossfade, FadeLengthIsLimitedToFiftyMilliseconds) {
  struct Case {
    Crossfade::Config config;
    std::size_t frames;
  } cases[] = {{{8000, 1, 20}, 160},  {{48000, 2, 50}, 2400}, {{48000, 2, 80}, 2400},
               {{44100, 1, 10}, 441}, {{8000, 1, 0}, 8}};
  for (const Case& c : cases) EXPECT_EQ(Crossfade(c.config).FadeFrames(), c.frames);
}

// A switch from one tone to another in 20 ms chunks, the switch falling inside a chunk's run
// of whole chunks. The largest sample step through the switch stays within the larger natural
// step of the two tones plus what the gain curve adds, where a hard switch jumps by almost
// twice the amplitude.
template <typename Sample>
void CheckSwitch(unsigned rate, unsigned channels, unsigned fadeMs, double amplitude) {
  SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " ch, " << fadeMs << " ms");
  const std::size_t chunk = rate / 50;
  const std::size_t chunks = 8;
  const std::size_t frames = chunk * chunks;
  // The outgoing tone is at its crest where the incoming one is at its trough.
  const double hzA = 440, hzB = 1000;
  const std::size_t switchChunk = 3;
  const double tSwitch = static_cast<double>(switchChunk * chunk) / rate;
  const double phaseA = std::numbers::pi / 2 - 2 * std::numbers::pi * hzA * tSwitch;
  const double phaseB = -std::numbers::pi / 2 - 2 * std::numbers::pi * hzB * tSwitch;
  const auto a = Tone<Sample>(amplitude, hzA, phaseA, rate, channels, 0, frames);
  const auto b = Tone<Sample>(amplitude, hzB, phaseB, rate, channels, 0, frames);

  std::vector<Sample> hard(a.begin(), a.begin() + switchChunk * chunk * channels);
  hard.insert(hard.end(), b.begin() + switchChunk * chunk * channels, b.end());

  Crossfade fade({rate, channels, fadeMs});
  std::vector<Sample> out(frames * channels);
  for (std::size_t k = 0; k < chunks; ++k) {
    const std::size_t at = k * chunk * channels, n = chunk * channels;
    std::span<const Sample> from(a.data() + at, n), to(b.data() + at, n);
    std::span<Sample> dst(out.data() + at, n);
    if (k < switchChunk) {
      std::copy(from.begin(), from.end(), dst.begin());
      continue;
    }
    if (k == switchChunk) fade.Start();
    if constexpr (sizeof(Sample) == 2)
      fade.Mix(from, to, dst);
    else
      fade.Mix24(from, to, dst);
  }
  EXPECT_FALSE(fade.Active());

  const double natural = std::max(LargestStep(a, channels), LargestStep(b, channels));
  const double curve = 2 * amplitude * std::numbers::pi / (2.0 * static_cast<double>(fade.FadeFrames()));
  EXPECT_GT(LargestStep(hard, channels), 1.8 * amplitude) << "the test must switch at a bad moment";
  EXPECT_LE(LargestStep(out, channels), natural + curve + 2);
  std::printf("%u Hz %u ch %u ms fade, amplitude %.0f: largest step %.0f through the fade, %.0f "
              "within the tones, %.0f at a hard switch\n",
              rate, channels, fadeMs, amplitude, LargestStep(out, channels), natural,
              LargestStep(hard, channels));
  // Through the fade the output follows the curve frame by frame; once it is over the output
  // is the incoming tone itself.
  const std::size_t first = switchChunk * chunk, n = fade.FadeFrames();
  for (std::size_t i = 0; i < n * channels; ++i) {
    const double g = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i / channels + 1) / n);
    const std::size_t at = first * channels + i;
    ASSERT_NEAR(out[at], a[at] * (1 - g) + b[at] * g, 1.0) << i;
  }
  const std::size_t over = (first + n) * channels;
  EXPECT_TRUE(std::equal(out.begin() + over, out.end(), b.begin() + over));
}

TEST(Crossfade, LargestStepAtASwitchBetweenTwoTones) {
  CheckSwitch<std::int16_t>(8000, 1, 20, 16000);
  CheckSwitch<std::int16_t>(8000, 1, 30, 32767);
  CheckSwitch<std::int16_t>(44100, 1, 50, 16000);
  CheckSwitch<std::int16_t>(48000, 2, 20, 16000);
  CheckSwitch<std::int32_t>(48000, 2, 20, 4000000);
  CheckSwitch<std::int32_t>(8000, 1, 5, 8388607);
}

TEST(Crossfade, FadeInFromSilence) {
  const unsigned rate = 8000;
  Crossfade fade({rate, 1, 20});
  const auto b = Tone<std::int16_t>(20000, 1000, std::numbers::pi / 2, rate, 1, 0, 320);
  std::vector<std::int16_t> out(320);
  fade.Start();
  fade.Mix({}, std::span(b).first(160), std::span(out).first(160));
  fade.Mix({}, std::span(b).subspan(160), std::span(out).subspan(160));
  // The first sample is barely above silence, and no step is larger than the tone's own plus
  // what the curve adds.
  EXPECT_LE(std::abs(out[0]), 20000 * 0.001 + 1);
  const double curve = 20000 * std::numbers::pi / (2.0 * 160);
  EXPECT_LE(LargestStep(out, 1), LargestStep(b, 1) + curve + 1);
  EXPECT_TRUE(std::equal(out.begin() + 160, out.end(), b.begin() + 160));
}

TEST(Crossfade, GainsAddUpToOne) {
  // The same source on both sides comes through unchanged at every point of the fade.
  Crossfade fade({8000, 2, 20});
  const auto a = Tone<std::int16_t>(30000, 700, 0.3, 8000, 2, 0, 160);
  std::vector<std::int16_t> out(a.size());
  fade.Start();
  fade.Mix(a, a, out);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_LE(std::abs(out[i] - a[i]), 1) << i;
}

TEST(Crossfade, OneGainPerFrameForBothChannels) {
  // Left: the same constant on both sides, so it must not move. Right: 0 to 10000, which must
  // rise in one curve, frame by frame.
  Crossfade fade({8000, 2, 20});
  std::vector<std::int16_t> from(320), to(320), out(320);
  for (std::size_t f = 0; f < 160; ++f) {
    from[2 * f] = to[2 * f] = 1000;
    from[2 * f + 1] = 0;
    to[2 * f + 1] = 10000;
  }
  fade.Start();
  fade.Mix(from, to, out);
  for (std::size_t f = 0; f < 160; ++f) {
    EXPECT_EQ(out[2 * f], 1000);
    const double g = 0.5 - 0.5 * std::cos(std::numbers::pi * (f + 1) / 160.0);
    EXPECT_NEAR(out[2 * f + 1], 10000 * g, 1.0) << f;
  }
}

TEST(Crossfade, WorksInPlace) {
  Crossfade fade({8000, 1, 10});
  const auto a = Tone<std::int16_t>(10000, 440, 0, 8000, 1, 0, 160);
  const auto b = Tone<std::int16_t>(10000, 1000, 1, 8000, 1, 0, 160);
  Crossfade reference({8000, 1, 10});
  std::vector<std::int16_t> expected(160);
  reference.Start();
  reference.Mix(a, b, expected);

  std::vector<std::int16_t> inTo = b;
  fade.Start();
  fade.Mix(a, inTo, inTo);
  EXPECT_EQ(inTo, expected);

  std::vector<std::int16_t> inFrom = a;
  fade.Start();
  fade.Mix(inFrom, b, inFrom);
  EXPECT_EQ(inFrom, expected);
}

// Turning round halfway: the sources swap and the fade goes back from where it stood, with no
// jump, and ends on the first source.
TEST(Crossfade, TurningRoundMidFade) {
  const unsigned rate = 8000;
  Crossfade fade({rate, 1, 20});
  const auto a = Tone<std::int16_t>(16000, 440, 0, rate, 1, 0, 480);
  const auto b = Tone<std::int16_t>(16000, 1000, 2.0, rate, 1, 0, 480);
  std::vector<std::int16_t> out(480);
  std::copy(a.begin(), a.begin() + 160, out.begin());
  fade.Start();
  fade.Mix(std::span(a).subspan(160, 60), std::span(b).subspan(160, 60), std::span(out).subspan(160, 60));
  ASSERT_TRUE(fade.Active());
  fade.Start();  // back to a
  fade.Mix(std::span(b).subspan(220, 260), std::span(a).subspan(220, 260), std::span(out).subspan(220, 260));
  EXPECT_FALSE(fade.Active());
  const double natural = std::max(LargestStep(a, 1), LargestStep(b, 1));
  const double curve = 2 * 16000 * std::numbers::pi / (2.0 * 160);
  EXPECT_LE(LargestStep(out, 1), natural + curve + 2);
  // Back on a after 60 frames of the way back.
  EXPECT_TRUE(std::equal(out.begin() + 280, out.end(), a.begin() + 280));
  // The way back starts from the mix the way there had reached: after 60 frames of 160 the
  // second source has 1 - g(100/160) of the gain.
  const double g = 0.5 - 0.5 * std::cos(std::numbers::pi * 101 / 160.0);
  EXPECT_NEAR(out[220], b[220] * (1 - g) + a[220] * g, 1.0);
}

TEST(Crossfade, WithoutAFadeTheIncomingSourcePassesThrough) {
  Crossfade fade({8000, 1, 20});
  const auto a = Tone<std::int16_t>(10000, 440, 0, 8000, 1, 0, 160);
  const auto b = Tone<std::int16_t>(10000, 1000, 1, 8000, 1, 0, 160);
  std::vector<std::int16_t> out(160);
  fade.Mix(a, b, out);
  EXPECT_EQ(out, b);
}

TEST(Crossfade, LimitsToTheSampleRange) {
  // 24-bit mixing keeps to 24 bits even when the inputs are outside them.
  Crossfade fade({8000, 1, 1});
  std::vector<std::int32_t> from(8, 9000000), to(8, 9000000), out(8);
  fade.Start();
  fade.Mix24(from, to, out);
  for (std::int32_t v : out) EXPECT_EQ(v, 8388607);
}

}  // namespace
