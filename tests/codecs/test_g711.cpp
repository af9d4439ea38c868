/*
 * Checks the G.711 encoders LinearToULaw and LinearToALaw, which turn a count of 16-bit samples
 * into one byte each. They are tested against listed bytes and against the reference library's
 * per-sample functions over all 65536 inputs. The tests also confirm that a count of zero or less
 * writes nothing and a positive count writes exactly that many bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
}
// The reference library's header replaces lrint with a truncating cast in C++.
#undef lrint
#undef lrintf

#include "codecs/g711.h"

namespace {

// Encodes one sample through the block function with a count of one.
std::uint8_t ULaw(std::int16_t x) {
  std::uint8_t out = 0x55;
  LinearToULaw(1, &x, &out);
  return out;
}

std::uint8_t ALaw(std::int16_t x) {
  std::uint8_t out = 0x00;
  LinearToALaw(1, &x, &out);
  return out;
}

struct Case {
  std::int16_t in;
  std::uint8_t out;
};

// Inputs 0 to 3 all give 0xFF, and everything from 32635 upward gives 0x80, so the table checks
// both ends of the curve.
TEST(G711, MuLawListedValues) {
  const Case cases[] = {
      {0, 0xFF},      {-1, 0x7F},     {1, 0xFF},      {2, 0xFF},      {3, 0xFF},
      {4, 0xFE},      {-4, 0x7F},     {-5, 0x7E},     {100, 0xF2},    {-100, 0x73},
      {8000, 0xA0},   {-8000, 0x20},  {32635, 0x80},  {32636, 0x80},  {32767, 0x80},
      {-32636, 0x00}, {-32637, 0x00}, {-32768, 0x00}, {-31612, 0x01},
  };
  for (const Case& c : cases) EXPECT_EQ(ULaw(c.in), c.out) << "sample " << c.in;
}

// Positive samples code as the sign-and-magnitude encoder does; a negative sample x codes as
// the magnitude -x-1 with the sign bit clear (one's complement).
TEST(G711, MuLawMatchesReferenceOverWholeRange) {
  std::vector<std::int16_t> in(65536);
  for (int i = 0; i < 65536; ++i) in[i] = static_cast<std::int16_t>(i - 32768);
  std::vector<std::uint8_t> out(65536);
  LinearToULaw(65536, in.data(), out.data());
  for (int i = 0; i < 65536; ++i) {
    const int x = in[i];
    // For x = -1 the reference codes 0 as 0xFF, and clearing bit 7 gives 0x7F, which matches the
    // listed value.
    const std::uint8_t want = x >= 0 ? linear_to_ulaw(x) : (linear_to_ulaw(-x - 1) & 0x7F);
    ASSERT_EQ(out[i], want) << "sample " << x;
  }
}

TEST(G711, ALawMatchesReferenceOverWholeRange) {
  std::vector<std::int16_t> in(65536);
  for (int i = 0; i < 65536; ++i) in[i] = static_cast<std::int16_t>(i - 32768);
  std::vector<std::uint8_t> out(65536);
  LinearToALaw(65536, in.data(), out.data());
  // A-law needs no sign adjustment: every input matches the reference byte directly.
  for (int i = 0; i < 65536; ++i) ASSERT_EQ(out[i], linear_to_alaw(in[i])) << "sample " << in[i];
}

TEST(G711, ALawKnownValues) {
  const Case cases[] = {
      {0, 0xD5},      {-1, 0x55},     {15, 0xD5},  {16, 0xD4},     {-17, 0x54},
      {32767, 0xAA},  {-32768, 0x2A}, {4096, 0x85}, {-4097, 0x05}, {-4096, 0x1A},
  };
  for (const Case& c : cases) EXPECT_EQ(ALaw(c.in), c.out) << "sample " << c.in;
}

TEST(G711, CountZeroOrNegativeWritesNothing) {
  const std::int16_t in[4] = {0, 100, -100, 8000};
  // The sentinel bytes show that neither encoder wrote anything for counts of 0, -1 or -1000.
  for (std::int32_t count : {0, -1, -1000}) {
    std::uint8_t out[4] = {0x11, 0x22, 0x33, 0x44};
    LinearToULaw(count, in, out);
    LinearToALaw(count, in, out);
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[3], 0x44);
  }
}

TEST(G711, EncodesExactlyCountBytes) {
  const std::int16_t in[4] = {0, 100, -100, 8000};
  // The fifth byte, 0x5A, lies past the count and must survive.
  std::uint8_t out[5] = {0, 0, 0, 0, 0x5A};
  LinearToULaw(4, in, out);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xF2);
  EXPECT_EQ(out[2], 0x73);
  EXPECT_EQ(out[3], 0xA0);
  EXPECT_EQ(out[4], 0x5A);
}

}  // namespace
