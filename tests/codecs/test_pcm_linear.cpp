/*
 * Checks the linear PCM helpers that move chain samples to and from byte buffers. PackL16 and
 * PackL24 write samples big-endian and in order, returning the bytes written or 0 when the payload
 * is too short. CaptureToMusic reads little-endian capture formats into chain samples, mapping
 * channels and returning whole frames. The last test chains both directions over every 16-bit
 * value and a spread of 24-bit values to show the wire bytes match the capture bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codecs/pcm_linear.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Pre-fills with 0xAA so any byte the packer skips would show in the comparison, and expects the
// whole buffer to be reported as written.
Bytes L16(std::vector<MusicSample> samples) {
  Bytes out(samples.size() * 2, 0xAA);
  EXPECT_EQ(PackL16(samples, out), out.size());
  return out;
}

Bytes L24(std::vector<MusicSample> samples) {
  Bytes out(samples.size() * 3, 0xAA);
  EXPECT_EQ(PackL24(samples, out), out.size());
  return out;
}

TEST(PcmLinear, L16RoundsTo16BitsBigEndian) {
  struct Case {
    MusicSample in;
    Bytes out;
  } cases[] = {
      {0, {0x00, 0x00}},          {256, {0x00, 0x01}},         {0x123456, {0x12, 0x34}},
      {0x1234C0, {0x12, 0x35}},   {127, {0x00, 0x00}},         {128, {0x00, 0x01}},
      {-128, {0x00, 0x00}},       {-129, {0xFF, 0xFF}},        {-256, {0xFF, 0xFF}},
      {0x7FFF00, {0x7F, 0xFF}},   {0x7FFF80, {0x7F, 0xFF}},    {kMusicSampleMax, {0x7F, 0xFF}},
      {kMusicSampleMin, {0x80, 0x00}}, {-0x123400, {0xED, 0xCC}},
      // Beyond the 24-bit range: limited, never wrapped.
      {9000000, {0x7F, 0xFF}},    {-9000000, {0x80, 0x00}},
  };
  // Each case packs a single sample. The dropped low byte rounds half up: 127 gives 0 and 128
  // gives 1, -128 (exactly half a step below zero) gives 0 and -129 gives -1. 0x7FFF80 would round
  // to 0x8000 but is held at 0x7FFF.
  for (const Case& c : cases) EXPECT_EQ(L16({c.in}), c.out) << c.in;
}

TEST(PcmLinear, L24KeepsAll24BitsBigEndian) {
  struct Case {
    MusicSample in;
    Bytes out;
  } cases[] = {
      {0, {0x00, 0x00, 0x00}},         {1, {0x00, 0x00, 0x01}},
      {0x123456, {0x12, 0x34, 0x56}},  {-1, {0xFF, 0xFF, 0xFF}},
      {-0x123456, {0xED, 0xCB, 0xAA}}, {kMusicSampleMax, {0x7F, 0xFF, 0xFF}},
      {kMusicSampleMin, {0x80, 0x00, 0x00}},
      {9000000, {0x7F, 0xFF, 0xFF}},   {-9000000, {0x80, 0x00, 0x00}},
  };
  // Negative values keep their two's-complement bytes, so -0x123456 becomes 0xEDCBAA. Inputs
  // beyond 24 bits clamp to the extremes.
  for (const Case& c : cases) EXPECT_EQ(L24({c.in}), c.out) << c.in;
}

TEST(PcmLinear, PackKeepsSampleOrderAndRefusesShortPayload) {
  const std::vector<MusicSample> frames = {0x010203, 0x040506, 0x070809, 0x0A0B0C};  // L R L R
  // L16 keeps the top two bytes of each sample. The low bytes 3, 6, 9 and 12 are all below 0x80,
  // so none of them round up.
  EXPECT_EQ(L24(frames), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(L16(frames), (Bytes{1, 2, 4, 5, 7, 8, 10, 11}));

  // One byte short of the twelve needed: packing is all-or-nothing, returning 0 and leaving every
  // byte as it was.
  Bytes shortPayload(11, 0xAA);
  EXPECT_EQ(PackL24(frames, shortPayload), 0u);
  EXPECT_EQ(shortPayload, Bytes(11, 0xAA));
  Bytes shortL16(7, 0xAA);
  EXPECT_EQ(PackL16(frames, shortL16), 0u);
  EXPECT_EQ(shortL16, Bytes(7, 0xAA));
}

TEST(PcmLinear, PayloadSizesOfPacketTimes) {
  // One packet per 1, 2, 4 or 5 ms; L24 stereo at 5 ms is the largest at 1440 bytes.
  struct Case {
    int ms;
    int channels;
    std::size_t l16;
    std::size_t l24;
  } cases[] = {{1, 1, 96, 144}, {1, 2, 192, 288}, {2, 2, 384, 576}, {4, 2, 768, 1152}, {5, 2, 960, 1440}};
  for (const Case& c : cases) {
    // The expected sizes need kMusicFramesPerMs to be 48: 1 ms mono is 48 samples, which is 96
    // bytes at L16 and 144 at L24. The 1440-byte payload fits the largest case.
    const std::vector<MusicSample> samples(static_cast<std::size_t>(kMusicFramesPerMs * c.ms * c.channels));
    Bytes payload(1440);
    EXPECT_EQ(PackL16(samples, payload), c.l16) << c.ms << " ms " << c.channels;
    EXPECT_EQ(PackL24(samples, payload), c.l24) << c.ms << " ms " << c.channels;
  }
}

TEST(PcmLinear, CaptureFormatsToChainSamples) {
  struct Case {
    CaptureFormat format;
    Bytes in;
    MusicSample out;
  } cases[] = {
      {CaptureFormat::kS16, {0x34, 0x12}, 0x123400},
      {CaptureFormat::kS16, {0xFF, 0xFF}, -256},
      {CaptureFormat::kS16, {0x00, 0x80}, kMusicSampleMin},
      {CaptureFormat::kS16, {0xFF, 0x7F}, 0x7FFF00},
      {CaptureFormat::kS24, {0x56, 0x34, 0x12}, 0x123456},
      {CaptureFormat::kS24, {0xFF, 0xFF, 0xFF}, -1},
      {CaptureFormat::kS24, {0x00, 0x00, 0x80}, kMusicSampleMin},
      {CaptureFormat::kS24, {0xFF, 0xFF, 0x7F}, kMusicSampleMax},
      {CaptureFormat::kS24In32, {0x56, 0x34, 0x12, 0x00}, 0x123456},
      {CaptureFormat::kS24In32, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {CaptureFormat::kS24In32, {0x00, 0x00, 0x80, 0x00}, kMusicSampleMin},  // top byte ignored
      {CaptureFormat::kS24In32, {0xFF, 0xFF, 0x7F, 0xFF}, kMusicSampleMax},
      {CaptureFormat::kS32, {0x00, 0x56, 0x34, 0x12}, 0x123456},
      {CaptureFormat::kS32, {0xFF, 0x56, 0x34, 0x12}, 0x123456},  // low byte dropped
      {CaptureFormat::kS32, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {CaptureFormat::kS32, {0x00, 0x00, 0x00, 0x80}, kMusicSampleMin},
      {CaptureFormat::kS32, {0xFF, 0xFF, 0xFF, 0x7F}, kMusicSampleMax},
  };
  for (const Case& c : cases) {
    // The input size must match the format's width, so each case decodes exactly one frame. The
    // output starts at 0x5A5A5A so that an unwritten sample fails. kS32 truncates rather than
    // rounds, as the 0xFF low-byte case shows.
    ASSERT_EQ(c.in.size(), CaptureBytesPerSample(c.format));
    std::vector<MusicSample> out(1, 0x5A5A5A);
    EXPECT_EQ(CaptureToMusic(c.format, c.in, 1, out, 1), 1u);
    EXPECT_EQ(out[0], c.out) << "format " << static_cast<int>(c.format) << " value " << c.out;
  }
}

TEST(PcmLinear, ChannelsFromCapture) {
  // Three stereo frames of 16-bit capture: L = 1, 2, 3 and R = -1, -2, -3.
  const Bytes stereo = {1, 0, 0xFF, 0xFF, 2, 0, 0xFE, 0xFF, 3, 0, 0xFD, 0xFF};
  std::vector<MusicSample> out(6, 0);
  // The arguments are format, bytes, capture channels, output and chain channels, and the result
  // counts frames. 16-bit values move to the top of the 24-bit range, so 1 becomes 256.
  EXPECT_EQ(CaptureToMusic(CaptureFormat::kS16, stereo, 2, out, 2), 3u);
  EXPECT_EQ(out, (std::vector<MusicSample>{256, -256, 512, -512, 768, -768}));

  // A mono capture fills both channels of every frame.
  const Bytes mono = {0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00};
  std::fill(out.begin(), out.end(), 0);
  EXPECT_EQ(CaptureToMusic(CaptureFormat::kS24, mono, 1, out, 2), 3u);
  EXPECT_EQ(out, (std::vector<MusicSample>{0x123456, 0x123456, -1, -1, 1, 1}));

  // Whole frames only, as many as both sides hold.
  std::vector<MusicSample> two(4, 7);
  // Dropping the last byte leaves 2 whole capture frames, and the partial third is ignored. In the
  // next call the two-frame output is what limits the count.
  EXPECT_EQ(CaptureToMusic(CaptureFormat::kS16, Bytes(stereo.begin(), stereo.end() - 1), 2, out, 2), 2u);
  EXPECT_EQ(CaptureToMusic(CaptureFormat::kS16, stereo, 2, two, 2), 2u);
  EXPECT_EQ(two, (std::vector<MusicSample>{256, -256, 512, -512}));

  // Channel counts that do not fit change nothing.
  struct Refused {
    int capture;
    int chain;
  } refused[] = {{2, 1}, {3, 2}, {1, 3}, {0, 1}, {1, 0}, {3, 3}};
  // Each pairing here returns 0 and writes nothing, unlike the 2-to-2 and 1-to-2 mappings above.
  for (const Refused& r : refused) {
    std::vector<MusicSample> untouched(12, 7);
    EXPECT_EQ(CaptureToMusic(CaptureFormat::kS16, stereo, r.capture, untouched, r.chain), 0u)
        << r.capture << " -> " << r.chain;
    EXPECT_EQ(untouched, std::vector<MusicSample>(12, 7));
  }
}

// Capture to wire without processing: 16-bit capture leaves as L16 byte for byte (swapped to
// big-endian), 24-bit capture as L24 with its low byte intact.
TEST(PcmLinear, CaptureToWireIsExact) {
  Bytes s16;
  for (int v = -32768; v <= 32767; ++v) {
    s16.push_back(static_cast<std::uint8_t>(v));
    s16.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  std::vector<MusicSample> chain(65536);
  // The 65536 little-endian values are read as 32768 stereo frames. Each chain sample's low byte
  // is zero, so L16's rounding never alters it and each byte pair must simply come out swapped.
  ASSERT_EQ(CaptureToMusic(CaptureFormat::kS16, s16, 2, chain, 2), 32768u);
  Bytes l16(s16.size());
  ASSERT_EQ(PackL16(chain, l16), l16.size());
  for (std::size_t i = 0; i < s16.size(); i += 2) {
    ASSERT_EQ(l16[i], s16[i + 1]) << i;
    ASSERT_EQ(l16[i + 1], s16[i]) << i;
  }

  // Every 24-bit value whose middle byte is one of a spread of values, all low bytes.
  Bytes s24;
  // 256 high bytes × 6 middle bytes × 256 low bytes give 393216 mono samples, covering sign
  // changes and carries around the middle bytes 0x7F/0x80 and 0xFF.
  for (int hi = 0; hi < 256; ++hi)
    for (int mid : {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF})
      for (int lo = 0; lo < 256; ++lo) {
        s24.push_back(static_cast<std::uint8_t>(lo));
        s24.push_back(static_cast<std::uint8_t>(mid));
        s24.push_back(static_cast<std::uint8_t>(hi));
      }
  std::vector<MusicSample> chain24(s24.size() / 3);
  ASSERT_EQ(CaptureToMusic(CaptureFormat::kS24, s24, 1, chain24, 1), chain24.size());
  Bytes l24(s24.size());
  ASSERT_EQ(PackL24(chain24, l24), l24.size());
  // L24 must reverse each three-byte group exactly. ASSERT stops at the first mismatch and reports
  // its byte offset.
  for (std::size_t i = 0; i < s24.size(); i += 3) {
    ASSERT_EQ(l24[i], s24[i + 2]) << i;
    ASSERT_EQ(l24[i + 1], s24[i + 1]) << i;
    ASSERT_EQ(l24[i + 2], s24[i]) << i;
  }
}

}  // namespace
