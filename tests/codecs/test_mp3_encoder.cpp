// The MP3 encoder on the system's LAME library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "codecs/mp3_encoder.h"
#include "codecs/mp3_frame_scanner.h"

namespace {

// Mono 16-bit PCM at 44100 Hz in native byte order; offset continues the phase, so consecutive
// chunks join into one unbroken tone.
std::vector<std::uint8_t> Tone(std::size_t samples, double hz, std::size_t offset = 0) {
  std::vector<std::uint8_t> pcm(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * hz * double(i + offset) / 44100));
    std::memcpy(&pcm[i * 2], &v, 2);
  }
  return pcm;
}

TEST(Mp3Encoder, EncodesWholeBlocksOfTheFrameSizeAsChunksArrive) {
  Mp3Encoder enc;
  ASSERT_TRUE(enc.Load()) << enc.LastError();
  ASSERT_TRUE(enc.Configure()) << enc.LastError();
  ASSERT_TRUE(enc.Open());
  ASSERT_EQ(enc.SamplesPerBlock(), 1152);
  // 20 ms chunks of 1764 bytes against 2304-byte blocks.
  const std::size_t expectedQueue[] = {1764, 1224, 684, 144, 1908};
  for (int i = 0; i < 5; ++i) {
    const auto chunk = Tone(882, 440, 882 * i);
    ASSERT_TRUE(enc.EncodeChunk(chunk.data(), chunk.size()));
    EXPECT_EQ(enc.QueuedBytes(), expectedQueue[i]) << "chunk " << i + 1;
  }
}

TEST(Mp3Encoder, ProducesCbr128MonoLayer3FramesWithoutTagOrCrc) {
  std::vector<std::uint8_t> out;
  {
    Mp3Encoder enc;
    ASSERT_TRUE(enc.Load() && enc.Configure() && enc.Open()) << enc.LastError();
    // Collects every encoded byte that the encoder hands over.
    enc.OnData = [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); };
    for (int i = 0; i < 100; ++i) {  // 2 s of audio
      const auto chunk = Tone(882, 1000, 882 * i);
      enc.EncodeChunk(chunk.data(), chunk.size());
    }
    // Close is called inside the scope so that the final output reaches out before the encoder is
    // destroyed.
    enc.Close();
  }
  ASSERT_GT(out.size(), 30000u);
  // The stream starts with an audio frame: no Xing/Info tag frame, no ID3 tag.
  ASSERT_EQ(out[0], 0xFF);
  // The 4-byte header plus 17 bytes of MPEG 1 mono side information: where a tag frame would carry
  // its tag.
  const std::size_t sideInfoEnd = 4 + 17;
  EXPECT_NE(std::memcmp(&out[sideInfoEnd], "Info", 4), 0);
  EXPECT_NE(std::memcmp(&out[sideInfoEnd], "Xing", 4), 0);
  ByteStreamView s(out.data(), out.size());
  int frames = 0;
  while (s.Remaining() >= 4) {
    ASSERT_TRUE(Mp3FrameScanner::IsFrameHeader(s)) << "at " << s.Position();
    const std::uint8_t* h = out.data() + s.Position();
    EXPECT_EQ(h[1], 0xFB) << "MPEG 1, Layer III, no CRC";
    EXPECT_EQ(h[2] >> 4, 9) << "128 kbit/s";
    EXPECT_EQ((h[2] >> 2) & 3, 0) << "44100 Hz";
    EXPECT_EQ(h[3] >> 6, 3) << "mono";
    EXPECT_EQ(h[3] & 0x0F, 0) << "no copyright/original bits, no emphasis";
    double duration = 0;
    std::int32_t length = 0;
    Mp3FrameScanner::GetFrameInfo(s, duration, length);
    // 417 bytes, or 418 when the frame carries a padding byte.
    EXPECT_TRUE(length == 417 || length == 418) << length;
    s.Seek(length);
    ++frames;
  }
  EXPECT_EQ(s.Remaining(), 0);
  // 88200 samples / 1152 per frame = 76.56 frames.
  EXPECT_GE(frames, 76);  // 2 s = 76.6 frames; the flush may add the encoder's delay
}

TEST(Mp3Encoder, MissingLibraryDropsEveryChunk) {
  // A library name that cannot be loaded: every step fails, nothing is queued, and OnData stays
  // silent even on Close.
  Mp3Encoder enc("libmp3lame-not-there.so.0");
  EXPECT_FALSE(enc.Load());
  EXPECT_FALSE(enc.Configure());
  EXPECT_FALSE(enc.Open());
  bool called = false;
  enc.OnData = [&](const std::uint8_t*, std::size_t) { called = true; };
  const auto chunk = Tone(882 * 4, 440);
  EXPECT_FALSE(enc.EncodeChunk(chunk.data(), chunk.size()));
  EXPECT_EQ(enc.QueuedBytes(), 0u);
  enc.Close();
  EXPECT_FALSE(called);
}

TEST(Mp3Encoder, LibraryWithoutTheEncoderFunctionsCountsAsMissing) {
  // This library loads but lacks the encoder's symbols, so LastError names the first one missing.
  Mp3Encoder enc("libm.so.6");
  EXPECT_FALSE(enc.Load());
  EXPECT_NE(enc.LastError().find("lame_init"), std::string::npos) << enc.LastError();
  EXPECT_FALSE(enc.Configure());
}

}  // namespace
