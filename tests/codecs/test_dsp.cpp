/*
 * Exercises the amplifier and the two state-variable filters on raw buffers of every supported
 * sample format. Results are compared with hand-worked values or with ModelFilter, a plain
 * recurrence run in double arithmetic with float state. Every object starts disabled, so each test
 * sets fEnabled before calling Process. Process takes a byte count, the bit width, the channel
 * count and a flag that selects float samples at 32 bits; the 16-bit calls pass it as true and
 * still get integer results. Volume 10000 leaves samples as they are, cutoff 10000 means half the
 * sample rate, and the filters also take the rate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "codecs/amplifier.h"
#include "codecs/highpass_filter.h"
#include "codecs/lowpass_filter.h"

namespace {

// Wraps one Amplifier call on a mono 16-bit buffer; the byte count is twice the sample count, and
// the vector is taken by value so the caller's copy is left alone.
std::vector<std::int16_t> Amplify16(std::vector<std::int16_t> v, std::int32_t volume) {
  Amplifier amp;
  amp.fEnabled = true;
  amp.SetVolume(0, volume);
  amp.Process(v.data(), static_cast<std::int32_t>(v.size() * 2), 16, 1, true);
  return v;
}

// Channels 0 to 9 default to volume 10000, channel 10 reads 0, and a volume set on channel 12 does
// not stick.
TEST(DCAmplify, Defaults) {
  Amplifier amp;
  EXPECT_FALSE(amp.fEnabled);
  EXPECT_FALSE(amp.fSeperate);
  EXPECT_EQ(amp.fSampleSize, 8192u);
  for (std::uint8_t c = 0; c < 10; ++c) EXPECT_EQ(amp.GetVolume(c), 10000);
  EXPECT_EQ(amp.GetVolume(10), 0);
  amp.SetVolume(12, 500);
  EXPECT_EQ(amp.GetVolume(12), 0);
}

// Each result is in x volume / 10000 with the remainder dropped toward zero, then limited to the
// 16-bit range. For example, -3 x 15000 is -4.5 and is stored as -4, 7 x 14285 is 9.9995 and is
// stored as 9, and 20000 doubled is 40000, limited to 32767.
TEST(DCAmplify, Sixteen) {
  struct Case {
    std::int16_t in;
    std::int32_t volume;
    std::int16_t out;
  } cases[] = {
      {20000, 20000, 32767},  {-20000, 20000, -32768}, {-3, 15000, -4},   {3, 15000, 4},
      {12345, 10000, 12345},  {-32768, 10000, -32768}, {32767, 0, 0},     {-32768, 0, 0},
      {1000, 5000, 500},      {-1001, 5000, -500},     {32767, 65535, 32767},
      {-7, 14286, -10},       {7, 14285, 9},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Amplify16({c.in}, c.volume)[0], c.out) << c.in << " x " << c.volume;
}

// 8-bit samples are unsigned with 128 as zero. 138 is +10, which times 1.5 is 15, giving 143; 117
// is -11, which times 1.5 is -16.5, truncated to -16, giving 112; 200 is +72, doubled to 144 and
// limited to +127, giving 255.
TEST(DCAmplify, EightBitCentredOn128) {
  Amplifier amp;
  amp.fEnabled = true;
  struct Case {
    std::uint8_t in;
    std::int32_t volume;
    std::uint8_t out;
  } cases[] = {{200, 20000, 255}, {10, 20000, 0}, {255, 0, 128}, {0, 0, 128},
               {138, 15000, 143}, {117, 15000, 112}, {128, 20000, 128}};
  for (const Case& c : cases) {
    amp.SetVolume(0, c.volume);
    std::uint8_t b = c.in;
    amp.Process(&b, 1, 8, 1, true);
    EXPECT_EQ(b, c.out) << int(c.in) << " x " << c.volume;
  }
}

TEST(DCAmplify, TwentyFourAndThirtyTwoBitWide) {
  Amplifier amp;
  amp.fEnabled = true;
  amp.SetVolume(0, 20000);
  // 24-bit: 0x500000 doubled is limited to 8388607; -0x000003 x 1.5 truncated.
  std::uint8_t b24[6] = {0x00, 0x00, 0x50, 0xFD, 0xFF, 0xFF};
  // Each sample is three little-endian bytes. 0x500000 is 5242880, which doubled is 10485760 and
  // is limited to 8388607, stored as FF FF 7F.
  amp.Process(b24, 6, 24, 1, false);
  EXPECT_EQ(b24[0], 0xFF);
  EXPECT_EQ(b24[1], 0xFF);
  EXPECT_EQ(b24[2], 0x7F);
  // The second sample's bytes reassemble to 0xFFFFFA, the 24-bit pattern of -6, which is -3
  // doubled by the volume of 20000.
  EXPECT_EQ(b24[3] | (b24[4] << 8) | (b24[5] << 16), 0xFFFFFA);  // -6
  // 32-bit integers: products beyond 32 bits are formed exactly, limits are +-2147483647.
  std::int32_t s32[4] = {2000000000, -2000000000, -1073741824, 123456789};
  // -2000000000 doubled and -1073741824 doubled, which is exactly -2147483648, both come out as
  // -2147483647, so the low limit mirrors the high one.
  amp.Process(s32, 16, 32, 1, false);
  EXPECT_EQ(s32[0], 2147483647);
  EXPECT_EQ(s32[1], -2147483647);
  EXPECT_EQ(s32[2], -2147483647);
  EXPECT_EQ(s32[3], 246913578);
  amp.SetVolume(0, 3);
  std::int32_t small[2] = {2147483647, -2147483647};
  amp.Process(small, 8, 32, 1, false);
  EXPECT_EQ(small[0], 644245);  // 6442450941 div 10000
  EXPECT_EQ(small[1], -644245);
}

// Float samples are scaled by 1.5 with no limit, so 3e38 overflows to infinity and zero stays
// zero.
TEST(DCAmplify, FloatSamplesNotLimited) {
  Amplifier amp;
  amp.fEnabled = true;
  amp.SetVolume(0, 15000);
  float s[5] = {1.0f, -2.0f, 0.1f, 3e38f, 0.0f};
  amp.Process(s, 20, 32, 1, true);
  const float g = static_cast<float>(1.5);
  EXPECT_EQ(s[0], 1.0f * g);
  EXPECT_EQ(s[1], -2.0f * g);
  EXPECT_EQ(s[2], 0.1f * g);
  EXPECT_TRUE(std::isinf(s[3]));
  EXPECT_EQ(s[4], 0.0f);
}

// With fSeperate each interleaved sample takes its own channel's volume: channel 1 at 0 zeroes
// every odd sample, while channel 0 at 10000 leaves the even ones as they are.
TEST(DCAmplify, SeperateVolumesPerChannel) {
  Amplifier amp;
  amp.fEnabled = true;
  amp.fSeperate = true;
  amp.SetVolume(0, 10000);
  amp.SetVolume(1, 0);
  std::int16_t st[6] = {100, 200, -300, -400, 500, 600};
  amp.Process(st, 12, 16, 2, true);
  const std::int16_t want[6] = {100, 0, -300, 0, 500, 0};
  EXPECT_EQ(0, std::memcmp(st, want, sizeof st));
  // Without fSeperate channel 0's volume applies to every sample.
  amp.fSeperate = false;
  amp.SetVolume(0, 20000);
  std::int16_t st2[4] = {1, 2, 3, 4};
  amp.Process(st2, 8, 16, 2, true);
  const std::int16_t want2[4] = {2, 4, 6, 8};
  EXPECT_EQ(0, std::memcmp(st2, want2, sizeof st2));
}

// Volume 20000 would double any processed sample. Unchanged values therefore show that nothing ran
// when the amplifier is disabled, the size is below one sample, the width is 12 or 0 bits, or the
// size is zero or negative.
TEST(DCAmplify, LeavesBufferUnchanged) {
  struct Case {
    bool enabled;
    std::int32_t size;
    std::uint8_t bits;
  } cases[] = {{false, 8, 16}, {true, 1, 16}, {true, 8, 12}, {true, 8, 0}, {true, 0, 16},
               {true, -4, 16}};
  for (const Case& c : cases) {
    Amplifier amp;
    amp.fEnabled = c.enabled;
    amp.SetVolume(0, 20000);
    std::int16_t s[4] = {100, -100, 1000, 1};
    amp.Process(s, c.size, c.bits, 1, true);
    EXPECT_EQ(s[0], 100) << c.enabled << " " << c.size << " " << int(c.bits);
    EXPECT_EQ(s[3], 1);
  }
}

// The chunked loop covers the whole block contiguously: the same result as one step.
TEST(DCAmplify, ChunkedEqualsWhole) {
  // 20000 samples make 40000 bytes. With the default fSampleSize of 8192 they are processed in
  // steps of 8192, 8192 and 3616 frames.
  std::vector<std::int16_t> a(20000);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::int16_t>(i * 37);
  auto b = a;
  Amplifier whole, chunked;
  whole.fEnabled = chunked.fEnabled = true;
  whole.fSampleSize = 0;
  whole.SetVolume(0, 13000);
  chunked.SetVolume(0, 13000);
  whole.Process(a.data(), 40000, 16, 1, true);
  chunked.Process(b.data(), 40000, 16, 1, true);
  EXPECT_EQ(a, b);
  // The last sample lies in the short final step, so a loop that stopped after the full steps
  // would leave it unchanged.
  EXPECT_NE(a[19999], static_cast<std::int16_t>(19999 * 37));  // the tail was processed
}

// Straightforward model of the filter in double arithmetic with float state.
struct ModelFilter {
  // State is stored as float after every update, while the coefficient and the input stay double.
  float low = 0, band = 0, high = 0;
  // One step with damping of one: low moves by f x band, high is the input less low and band, then
  // band moves by f x the new high. Swapping the updates would change every output after the
  // first.
  float Tick(double f, double x, bool hp) {
    low = static_cast<float>(low + f * band);
    high = static_cast<float>(x - low - band);
    band = static_cast<float>(band + f * high);
    return hp ? high : low;
  }
};

// High-pass cutoffs start at 0 and low-pass cutoffs at 10000 (half the rate); the state is three
// rows by ten channels, all zero.
TEST(DCFilters, Defaults) {
  HighpassFilter hp;
  LowpassFilter lp;
  EXPECT_FALSE(hp.fEnabled);
  EXPECT_FALSE(lp.fEnabled);
  EXPECT_FALSE(hp.fSeperate);
  EXPECT_EQ(hp.fSampleSize, 8192u);
  EXPECT_EQ(lp.fSampleSize, 8192u);
  for (std::uint8_t c = 0; c < 10; ++c) {
    EXPECT_EQ(hp.GetCutoff(c), 0);
    EXPECT_EQ(lp.GetCutoff(c), 10000);
  }
  lp.SetCutoff(12, 500);
  EXPECT_EQ(lp.GetCutoff(12), 0);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 10; ++c) EXPECT_EQ(hp.fPreviousOutput[r][c], 0.0f);
}

TEST(DCFilters, HighpassFirstSampleWithHalfCoefficient) {
  // f = sin(pi * fc / rate) = 0.5 for fc = rate / 6: at 12000 Hz, 6000 * 3334 div 10000 = 2000.
  HighpassFilter hp;
  hp.fEnabled = true;
  hp.SetCutoff(0, 3334);
  std::int16_t s = 1000;
  // The trace gives low = 0 + 0.5 x 0 = 0, high = 1000 - 0 - 0 = 1000 and band = 0 + 0.5 x 1000 =
  // 500. The high-pass returns high, and the rows of fPreviousOutput hold low, band and high in
  // that order.
  hp.Process(&s, 2, 12000, 16, 1, true);
  EXPECT_EQ(s, 1000);
  EXPECT_FLOAT_EQ(hp.fPreviousOutput[0][0], 0.0f);
  EXPECT_FLOAT_EQ(hp.fPreviousOutput[2][0], 1000.0f);
  EXPECT_NEAR(hp.fPreviousOutput[1][0], 500.0f, 1e-3);
}

TEST(DCFilters, HighpassCutoffZeroDecaysConstantInput) {
  HighpassFilter hp;
  hp.fEnabled = true;
  std::vector<std::int16_t> dc(8000 * 10, 10000);
  // 80000 samples of 10000 are ten seconds at 8000 Hz.
  hp.Process(dc.data(), static_cast<std::int32_t>(dc.size() * 2), 8000, 16, 1, true);
  EXPECT_EQ(dc[0], 10000);
  // fc is raised to 1 Hz: f = sin(pi / 8000); after ten seconds the output is small.
  EXPECT_LT(std::abs(dc.back()), 200);
  // Matches the model sample by sample.
  ModelFilter m;
  const double f = std::sin(std::numbers::pi / 8000);
  std::vector<std::int16_t> want(dc.size());
  for (std::size_t i = 0; i < dc.size(); ++i)
    want[i] = static_cast<std::int16_t>(std::nearbyint(m.Tick(f, 10000, true)));
  EXPECT_EQ(dc, want);
}

TEST(DCFilters, LowpassAtHalfRateHasUnitCoefficient) {
  LowpassFilter lp;
  lp.fEnabled = true;
  std::int16_t s[3] = {1000, 1000, 1000};
  // Cutoff 10000 at 8000 Hz gives fc = 4000 x 10000 / 10000 = 4000, so f = sin(pi / 2) = 1.
  lp.Process(s, 6, 8000, 16, 1, true);
  // f = 1: low = 0, high = 1000, band = 1000; then low = 1000, high = -1000, band = 0; ...
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[1], 1000);
  EXPECT_EQ(s[2], 1000);
}

TEST(DCFilters, MatchModelForEveryFormat) {
  struct Case {
    std::uint8_t bits;
    bool isFloat;
  } cases[] = {{8, false}, {16, false}, {24, false}, {32, false}, {32, true}};
  const double pi = std::numbers::pi;
  for (const Case& c : cases) {
    for (bool hp : {true, false}) {
      const int rate = 8000;
      const int n = 400;
      // The amplitudes keep the tone inside each format's range: 100 for 8 bits, 30000 for 16, 8e6
      // for 24, 0.9 for float and 2e9 for 32-bit integers.
      const double scale = c.bits == 8 ? 100 : c.bits == 16 ? 30000 : c.bits == 24 ? 8e6 : c.isFloat ? 0.9 : 2e9;
      std::vector<double> x(n);
      for (int i = 0; i < n; ++i)
        x[i] = scale * (0.7 * std::sin(2 * pi * 300 * i / rate) + 0.3 * std::sin(2 * pi * 2500 * i / rate));
      const int bytes = c.bits / 8;
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(n * bytes));
      std::vector<double> in(n);
      for (int i = 0; i < n; ++i) {
        std::uint8_t* p = buf.data() + i * bytes;
        if (c.bits == 8) {
          const int v = static_cast<int>(std::lrint(x[i]));
          *p = static_cast<std::uint8_t>(v + 128);
          in[i] = v;
        } else if (c.bits == 16) {
          const std::int16_t v = static_cast<std::int16_t>(std::lrint(x[i]));
          std::memcpy(p, &v, 2);
          in[i] = v;
        } else if (c.bits == 24) {
          const std::int32_t v = static_cast<std::int32_t>(std::lrint(x[i]));
          // 24-bit samples are written as their low three bytes, little-endian.
          p[0] = v & 0xFF;
          p[1] = (v >> 8) & 0xFF;
          p[2] = (v >> 16) & 0xFF;
          in[i] = v;
        } else if (c.isFloat) {
          const float v = static_cast<float>(x[i]);
          std::memcpy(p, &v, 4);
          in[i] = v;
        } else {
          const std::int32_t v = static_cast<std::int32_t>(std::llrint(x[i]));
          std::memcpy(p, &v, 4);
          // 32-bit integer samples enter the filter divided by 32768, so the model sees the scaled
          // input, and the expected output below is scaled back by 32768 before limiting.
          in[i] = v / 32768.0;
        }
      }
      HighpassFilter h;
      LowpassFilter l;
      StateVariableFilter& flt = hp ? static_cast<StateVariableFilter&>(h) : l;
      flt.fEnabled = true;
      // At 8000 Hz, cutoff 200 gives fc = 4000 x 200 / 10000 = 80 Hz and cutoff 5000 gives 2000
      // Hz, which are the fc values the model uses.
      flt.SetCutoff(0, hp ? 200 : 5000);
      flt.Process(buf.data(), static_cast<std::int32_t>(buf.size()), rate, c.bits, 1, c.isFloat);
      const int fc = hp ? 80 : 2000;
      const double f = std::sin(pi * fc / rate);
      ModelFilter m;
      for (int i = 0; i < n; ++i) {
        const float out = m.Tick(f, in[i], hp);
        const std::uint8_t* p = buf.data() + i * bytes;
        SCOPED_TRACE(testing::Message() << "bits " << int(c.bits) << " float " << c.isFloat
                                        << " hp " << hp << " sample " << i);
        if (c.bits == 8) {
          ASSERT_EQ(*p, std::clamp(std::nearbyint(out), -128.0f, 127.0f) + 128);
        } else if (c.bits == 16) {
          std::int16_t v;
          std::memcpy(&v, p, 2);
          ASSERT_EQ(v, std::clamp(std::nearbyint(out), -32768.0f, 32767.0f));
        } else if (c.bits == 24) {
          // Shifting left by 8 and then arithmetically right by 8 sign-extends the 24-bit value.
          const std::int32_t v = static_cast<std::int32_t>((p[0] | (p[1] << 8) | (p[2] << 16)) << 8) >> 8;
          ASSERT_EQ(v, std::clamp<double>(std::nearbyint(out), -8388608, 8388607));
        } else if (c.isFloat) {
          float v;
          std::memcpy(&v, p, 4);
          // Float output is compared exactly, with no rounding or limit.
          ASSERT_EQ(v, out);
        } else {
          std::int32_t v;
          std::memcpy(&v, p, 4);
          ASSERT_EQ(v, std::clamp<double>(std::nearbyint(out) * 32768.0, -2147483647.0, 2147483647.0));
        }
      }
    }
  }
}

TEST(DCFilters, SixteenBitOutputIsLimited) {
  // A full-scale step through a low-pass with f = 1 overshoots: the output is limited.
  LowpassFilter lp;
  lp.fEnabled = true;
  std::int16_t s[4] = {32767, 32767, -32768, -32768};
  lp.Process(s, 8, 8000, 16, 1, true);
  // low: 0, 32767, 32767, -32768 -> band 32767, 0, -65535 ... -> then -98303 limited.
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[1], 32767);
  EXPECT_EQ(s[2], 32767);
  EXPECT_EQ(s[3], -32768);
  // The same trace on 8-bit bytes: 255 and 0 are +127 and -128 around 128, giving outputs of 0,
  // 127 and -128, stored as 128, 255 and 0.
  std::uint8_t b[4] = {255, 255, 0, 0};
  LowpassFilter lp8;
  lp8.fEnabled = true;
  lp8.Process(b, 4, 8000, 8, 1, true);
  EXPECT_EQ(b[0], 128);
  EXPECT_EQ(b[1], 255);
  EXPECT_EQ(b[3], 0);
}

TEST(DCFilters, StateCarriesAcrossBlocksAndChunks) {
  // 20000 samples, or 40000 bytes, of a sine plus a small seven-step ramp.
  std::vector<std::int16_t> in(40000 / 2);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<std::int16_t>(20000 * std::sin(0.05 * static_cast<double>(i)) + (i % 7) * 300);
  auto whole = in;
  HighpassFilter a;
  a.fEnabled = true;
  a.fSampleSize = 0;
  a.SetCutoff(0, 200);
  a.Process(whole.data(), 40000, 8000, 16, 1, true);
  // 8192-frame steps (16384 + 16384 + 7232 bytes).
  auto chunked = in;
  HighpassFilter b;
  b.fEnabled = true;
  b.SetCutoff(0, 200);
  b.Process(chunked.data(), 40000, 8000, 16, 1, true);
  EXPECT_EQ(chunked, whole);
  // 20 ms blocks one after another.
  auto blocks = in;
  HighpassFilter c;
  c.fEnabled = true;
  c.SetCutoff(0, 200);
  for (std::size_t off = 0; off < blocks.size(); off += 160)
    c.Process(blocks.data() + off, 320, 8000, 16, 1, true);
  EXPECT_EQ(blocks, whole);
  // Flush zeroes all three state rows; channel 0 is checked.
  c.Flush();
  for (int r = 0; r < 3; ++r) EXPECT_EQ(c.fPreviousOutput[r][0], 0.0f);
}

// Each call that does no work must also leave the state alone. A high value still at 0 shows no
// sample ran, since a first sample of 1000 sets high to 1000 whatever the cutoff.
TEST(DCFilters, DisabledOrUnsupportedLeavesBufferAndState) {
  HighpassFilter hp;
  hp.SetCutoff(0, 200);
  std::int16_t s[2] = {1000, 2000};
  hp.Process(s, 4, 8000, 16, 1, true);  // not enabled
  EXPECT_EQ(s[0], 1000);
  EXPECT_EQ(hp.fPreviousOutput[2][0], 0.0f);
  hp.fEnabled = true;
  hp.Process(s, 1, 8000, 16, 1, true);  // less than a sample
  hp.Process(s, 4, 8000, 12, 1, true);  // unknown format
  // Two bytes cannot hold a frame of two 16-bit channels.
  hp.Process(s, 2, 8000, 16, 2, true);  // less than a frame
  EXPECT_EQ(s[0], 1000);
  EXPECT_EQ(s[1], 2000);
  EXPECT_EQ(hp.fPreviousOutput[2][0], 0.0f);
}

TEST(DCFilters, ChannelsUseOwnOrFirstCutoffAndOwnState) {
  // Both channels carry the same input, so any difference between them comes from their cutoffs
  // alone.
  std::int16_t st[8] = {1000, 1000, 0, 0, 1000, 1000, 0, 0};
  LowpassFilter sep;
  sep.fEnabled = true;
  sep.fSeperate = true;
  sep.SetCutoff(0, 10000);
  // At 8000 Hz, cutoff 10000 gives f = 1 and cutoff 2500 gives fc = 1000, so f = sin(pi / 8).
  sep.SetCutoff(1, 2500);
  auto a = std::vector<std::int16_t>(st, st + 8);
  sep.Process(a.data(), 16, 8000, 16, 2, true);
  // Channel 1 differs from channel 0 once the cutoffs differ.
  EXPECT_NE(a[3], a[2]);
  LowpassFilter shared;
  shared.fEnabled = true;
  shared.SetCutoff(0, 10000);
  shared.SetCutoff(1, 2500);  // ignored without fSeperate
  auto b = std::vector<std::int16_t>(st, st + 8);
  shared.Process(b.data(), 16, 8000, 16, 2, true);
  // Both channels use channel 0's cutoff but keep their own state, so identical inputs give
  // identical pairs. Channel 0 matches the separate run because both use cutoff 10000 there.
  for (int i = 0; i < 8; i += 2) EXPECT_EQ(b[i], b[i + 1]);
  EXPECT_EQ(b[0], a[0]);
}

}  // namespace
