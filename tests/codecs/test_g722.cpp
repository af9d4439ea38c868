/*
 * Checks g722enc against the reference library's g722_encode byte for byte in eleven modes that
 * combine 48, 56 and 64 kbit/s, 8 or 16 kHz input, and packing. Each mode is run on random and on
 * tonal input, and with the input split into calls of various sizes. Reference encodes the whole
 * input in one library call, while Ours feeds a fresh g722enc through a cycle of call sizes and
 * joins the bytes each call returns. Further tests check the fields g722_encode_init sets, empty,
 * negative and odd lengths, the byte range in one mode, and the helpers asr and saturate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
}
// The reference library's header replaces lrint with a truncating cast in C++.
#undef lrint
#undef lrintf

#include "codecs/g722_encoder.h"

namespace {

struct Mode {
  int rate;
  int options;  // bit 0: 8 kHz input, bit 1: packed
};

// Uniform over the whole 16-bit range from a fixed seed, so every run sees the same input.
std::vector<std::int16_t> RandomSignal(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(-32768, 32767);
  std::vector<std::int16_t> v(n);
  for (auto& s : v) s = static_cast<std::int16_t>(dist(gen));
  return v;
}

// Tones, a slow level sweep through full scale and beyond (clipped), silence in between.
std::vector<std::int16_t> TonalSignal(std::size_t n, double sampleRate) {
  std::vector<std::int16_t> v(n);
  const double pi = std::acos(-1.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / sampleRate;
    // The level swings between 0 and 40000 at 0.7 Hz and the tone weights sum to one, so peaks
    // pass full scale and are clipped below.
    const double level = 40000.0 * std::fabs(std::sin(2 * pi * 0.7 * t));
    double x = level * (0.6 * std::sin(2 * pi * 440 * t) + 0.3 * std::sin(2 * pi * 1875 * t) +
                        0.1 * std::sin(2 * pi * 3300 * t));
    // Every fifth run of 4000 samples is silent; for example, samples 16000 to 19999.
    if ((i / 4000) % 5 == 4) x = 0;
    x = std::fmax(-32768.0, std::fmin(32767.0, x));
    v[i] = static_cast<std::int16_t>(std::lrint(x));
  }
  return v;
}

std::vector<std::uint8_t> Reference(const Mode& m, const std::vector<std::int16_t>& in) {
  // The output buffer is cut to the byte count the library returns.
  g722_encode_state_t* st = g722_encode_init(nullptr, m.rate, m.options);
  std::vector<std::uint8_t> out(in.size() + 8);
  const int n = g722_encode(st, out.data(), in.data(), static_cast<int>(in.size()));
  g722_encode_free(st);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Encodes `in` in calls of the given sizes (cycled), as the service does block by block.
std::vector<std::uint8_t> Ours(const Mode& m, const std::vector<std::int16_t>& in,
                               const std::vector<int>& calls) {
  g722enc enc;
  enc.g722_encode_init(m.rate, m.options);
  std::vector<std::uint8_t> out(in.size() + 8);
  std::size_t pos = 0;
  std::size_t n = 0;
  for (std::size_t c = 0; pos < in.size(); ++c) {
    // Call sizes repeat through c % calls.size(), and the last call is cut to the samples left;
    // for example, 60000 samples in calls of 160 make 375 calls.
    const std::size_t len = std::min<std::size_t>(calls[c % calls.size()], in.size() - pos);
    n += static_cast<std::size_t>(
        enc.g722_encode(out.data() + n, in.data() + pos, static_cast<std::int32_t>(len)));
    pos += len;
  }
  out.resize(n);
  return out;
}

class G722Reference : public testing::TestWithParam<Mode> {};

TEST_P(G722Reference, RandomInputBitExact) {
  const Mode m = GetParam();
  // The seed differs per mode, so each mode gets different random input.
  const auto in = RandomSignal(200000, 1234 + m.rate + m.options);
  const auto want = Reference(m, in);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(Ours(m, in, {static_cast<int>(in.size())}), want);
}

TEST_P(G722Reference, TonalInputBitExact) {
  const Mode m = GetParam();
  // The tone is built at the mode's own input rate.
  const auto in = TonalSignal(240000, (m.options & G722_SAMPLE_RATE_8000) ? 8000.0 : 16000.0);
  EXPECT_EQ(Ours(m, in, {static_cast<int>(in.size())}), Reference(m, in));
}

TEST_P(G722Reference, SplitCallsBitExact) {
  const Mode m = GetParam();
  const auto in = TonalSignal(60000, 8000.0);
  const auto want = Reference(m, in);
  // Call sizes as the service uses them and uneven ones (even, for the 16 kHz mode's pairs).
  for (const std::vector<int>& calls :
       std::vector<std::vector<int>>{{160}, {80}, {2, 6, 318, 4000, 1002}, {14, 1000, 22}}) {
    EXPECT_EQ(Ours(m, in, calls), want) << "first call size " << calls[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, G722Reference,
    testing::Values(Mode{64000, G722_SAMPLE_RATE_8000}, Mode{56000, G722_SAMPLE_RATE_8000},
                    Mode{48000, G722_SAMPLE_RATE_8000},
                    Mode{56000, G722_SAMPLE_RATE_8000 | G722_PACKED},
                    Mode{48000, G722_SAMPLE_RATE_8000 | G722_PACKED}, Mode{64000, 0},
                    Mode{56000, 0}, Mode{48000, 0}, Mode{56000, G722_PACKED},
                    Mode{48000, G722_PACKED}, Mode{64000, G722_PACKED}),
    [](const testing::TestParamInfo<Mode>& info) {
      // Names read like 56000_8k_packed.
      return std::to_string(info.param.rate) +
             ((info.param.options & G722_SAMPLE_RATE_8000) ? "_8k" : "_16k") +
             ((info.param.options & G722_PACKED) ? "_packed" : "");
    });

TEST(G722, OptionBitsMatchReferenceValues) {
  // The same Mode options go to both encoders, so the option bits must have equal values.
  EXPECT_EQ(g722enc::optSampleRate8000, G722_SAMPLE_RATE_8000);
  EXPECT_EQ(g722enc::optPacked, G722_PACKED);
}

// Silence codes as 0xFA until the predictor's own small output starts to move the codes; the
// whole run matches the reference.
TEST(G722, SilenceInServiceModeStartsWithFA) {
  // Options 1 selects 8 kHz input at 64 kbit/s, one byte per sample: 1600 samples in 160-sample
  // calls give 1600 bytes.
  const Mode m{64000, 1};
  const std::vector<std::int16_t> in(1600, 0);
  const auto out = Ours(m, in, {160});
  ASSERT_EQ(out.size(), 1600u);
  for (int i = 0; i < 44; ++i) ASSERT_EQ(out[i], 0xFA) << i;
  EXPECT_EQ(out, Reference(m, in));
}

TEST(G722, ServiceModeOneByteWithHighBitsPerSample) {
  g722enc enc;
  enc.g722_encode_init(64000, 1);
  const auto in = RandomSignal(8000, 7);
  std::vector<std::uint8_t> out(8001, 0x00);
  ASSERT_EQ(enc.g722_encode(out.data(), in.data(), 8000), 8000);
  // On random input every byte is at least 0xC0, so its top two bits are set.
  for (int i = 0; i < 8000; ++i) ASSERT_GE(out[i], 0xC0);
  EXPECT_EQ(out[8000], 0x00);  // nothing written past the result
}

TEST(G722, LengthZeroOrNegativeWritesNothing) {
  // Both 8 kHz (1) and 16 kHz (0) input are tried.
  for (int options : {1, 0}) {
    g722enc enc;
    enc.g722_encode_init(64000, options);
    const std::int16_t in[2] = {1000, -1000};
    std::uint8_t out[2] = {0x11, 0x22};
    EXPECT_EQ(enc.g722_encode(out, in, 0), 0);
    EXPECT_EQ(enc.g722_encode(out, in, -5), 0);
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[1], 0x22);
  }
}

TEST(G722, OddLengthIn16kModeLeavesLastSampleOut) {
  g722enc enc;
  enc.g722_encode_init(64000, 0);
  const std::int16_t in[3] = {1000, -1000, 500};
  std::uint8_t out[3] = {0, 0x5A, 0x5A};
  // 16 kHz input is taken in pairs: three samples give one byte and leave the third, and a single
  // sample gives no byte.
  EXPECT_EQ(enc.g722_encode(out, in, 3), 1);
  EXPECT_EQ(out[1], 0x5A);
  EXPECT_EQ(enc.g722_encode(out, in, 1), 0);
}

TEST(G722, InitSelectsCodeSizeAndPacking) {
  struct Case {
    int rate, options;
    int bits;
    bool packed, eightK;
  } cases[] = {
      {64000, 1, 8, false, true},  {64000, 2, 8, false, false}, {56000, 2, 7, true, false},
      {48000, 3, 6, true, true},   {48000, 1, 6, false, true},  {32000, 3, 8, false, true},
  };
  // Packing applies only below 8 bits per sample: 64000 with the packed bit stays unpacked, and
  // 32000 gives 8 bits.
  for (const Case& c : cases) {
    g722enc enc;
    enc.g722_encode_init(c.rate, c.options);
    EXPECT_EQ(enc.s.bits_per_sample, c.bits) << c.rate << "/" << c.options;
    EXPECT_EQ(enc.s.gpacked, c.packed) << c.rate << "/" << c.options;
    EXPECT_EQ(enc.s.eight_k, c.eightK) << c.rate << "/" << c.options;
    EXPECT_EQ(enc.s.band[0].scale, 32);
    EXPECT_EQ(enc.s.band[1].scale, 8);
  }
}

// Two calls of 80 samples give the same 160 bytes as one call, since the state carries across the
// split.
TEST(G722, TwoHalfCallsEqualOneWholeCall) {
  const auto in = RandomSignal(160, 99);
  g722enc whole, halves;
  whole.g722_encode_init(64000, 1);
  halves.g722_encode_init(64000, 1);
  std::uint8_t a[160], b[160];
  ASSERT_EQ(whole.g722_encode(a, in.data(), 160), 160);
  ASSERT_EQ(halves.g722_encode(b, in.data(), 80), 80);
  ASSERT_EQ(halves.g722_encode(b + 80, in.data() + 80, 80), 80);
  EXPECT_EQ(std::vector<std::uint8_t>(a, a + 160), std::vector<std::uint8_t>(b, b + 160));
}

TEST(G722, ArithmeticHelpers) {
  // asr shifts right arithmetically, rounding toward minus infinity, so -3 gives -2 and -1 stays
  // -1; saturate limits values to the 16-bit range.
  EXPECT_EQ(g722enc::asr(-1, 1), -1);
  EXPECT_EQ(g722enc::asr(-3, 1), -2);
  EXPECT_EQ(g722enc::asr(3, 1), 1);
  EXPECT_EQ(g722enc::asr(-32768, 15), -1);
  EXPECT_EQ(g722enc::saturate(40000), 32767);
  EXPECT_EQ(g722enc::saturate(-40000), -32768);
  EXPECT_EQ(g722enc::saturate(-32768), -32768);
  EXPECT_EQ(g722enc::saturate(123), 123);
}

}  // namespace
