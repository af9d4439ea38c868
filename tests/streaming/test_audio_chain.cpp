// The processing chain: what each captured chunk leaves in the payload FIFO.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "codecs/g711.h"
#include "codecs/g722_encoder.h"
#include "streaming/audio_chain.h"

namespace {

// Builds one 20 ms chunk of rate / 50 native-endian 16-bit samples of a sine. The index shifts the
// phase so that consecutive chunks continue one wave. For example, rate 8000 gives 160 samples, or
// 320 bytes.
std::vector<std::uint8_t> Chunk(double hz, int rate, double amplitude, int index = 0) {
  const int samples = rate / 50;
  std::vector<std::uint8_t> pcm(static_cast<std::size_t>(samples) * 2);
  for (int i = 0; i < samples; ++i) {
    const auto v = static_cast<std::int16_t>(
        amplitude * std::sin(2 * M_PI * hz * double(i + index * samples) / rate));
    std::memcpy(&pcm[static_cast<std::size_t>(i) * 2], &v, 2);
  }
  return pcm;
}

// Reads the bytes back as 16-bit samples, two bytes each, so they can be fed to the reference
// encoders.
std::vector<std::int16_t> Samples(const std::vector<std::uint8_t>& pcm) {
  std::vector<std::int16_t> s(pcm.size() / 2);
  std::memcpy(s.data(), pcm.data(), pcm.size());
  return s;
}

// Takes everything the FIFO holds, so each Run returns only what that one chunk added.
std::vector<std::uint8_t> Drain(PayloadFifo& fifo) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(fifo.DataLength()));
  fifo.ReadBuffer(out.data(), static_cast<std::int32_t>(out.size()));
  return out;
}

// Members are built in declaration order: fifo and stopped exist before chain, which keeps a
// reference to fifo and a lambda that reads stopped.
struct ChainRig {
  ChainRig(AudioFormatCode f, bool dsp, std::int32_t amp, bool dests = true,
           std::unique_ptr<Mp3Encoder> mp3 = nullptr)
      : fifo(80000), chain(f, dsp, amp, dests, fifo, [this] { return stopped; }, std::move(mp3)) {}
  // Feeds one chunk through OnCapture and returns the payload it left in the FIFO.
  std::vector<std::uint8_t> Run(std::vector<std::uint8_t> chunk) {
    chain.OnCapture(chunk.data(), chunk.size());
    return Drain(fifo);
  }
  PayloadFifo fifo;
  bool stopped = false;
  AudioChain chain;
};

TEST(AudioChain, G711ChunkGivesItsMuLawBytes) {
  ChainRig rig(g711u, false, 100);
  const auto pcm = Chunk(1000, 8000, 10000);
  const auto out = rig.Run(pcm);
  // 160 samples of PCM give 160 μ-law bytes, one per sample.
  ASSERT_EQ(out.size(), 160u);
  std::vector<std::uint8_t> expected(160);
  LinearToULaw(160, Samples(pcm).data(), expected.data());
  EXPECT_EQ(out, expected);
}

TEST(AudioChain, G711aSendsALaw) {
  ChainRig rig(g711a, false, 100);
  const auto pcm = Chunk(1000, 8000, 10000);
  const auto out = rig.Run(pcm);
  std::vector<std::uint8_t> expected(160);
  LinearToALaw(160, Samples(pcm).data(), expected.data());
  EXPECT_EQ(out, expected);
}

TEST(AudioChain, AmplificationZeroGivesSilence) {
  ChainRig rig(g711u, false, 0);
  // With amplification 0 every sample becomes zero, and μ-law encodes zero as 0xFF.
  EXPECT_EQ(rig.Run(Chunk(1000, 8000, 10000)), std::vector<std::uint8_t>(160, 0xFF));
}

TEST(AudioChain, AmplificationScalesBeforeEncoding) {
  ChainRig rig(g711u, false, 50);
  const auto pcm = Chunk(1000, 8000, 10000);
  auto half = Samples(pcm);
  // Amplification 50 is expected to act like halving each sample before encoding.
  for (auto& s : half) s = static_cast<std::int16_t>(s / 2);
  std::vector<std::uint8_t> expected(160);
  LinearToULaw(160, half.data(), expected.data());
  const auto out = rig.Run(pcm);
  int differing = 0;  // rounding of the amplifier may move a sample by one step
  // Counts the samples whose code is more than one step away from the halved reference.
  for (std::size_t i = 0; i < 160; ++i) differing += std::abs(int(out[i]) - int(expected[i])) > 1;
  EXPECT_EQ(differing, 0);
}

TEST(AudioChain, FiltersRunOnlyOnTheG711PathWithDsp) {
  // At 8000 Hz sampling, 3500 Hz is close to Nyquist, so a filter in the chain changes the encoded
  // bytes.
  const auto pcm = Chunk(3500, 8000, 10000);  // above the low-pass cutoff
  ChainRig plain(g711u, false, 100), filtered(g711u, true, 100);
  EXPECT_NE(plain.Run(pcm), filtered.Run(pcm));

  // G.722 with the switch on: exactly what the encoder gives for the unfiltered audio.
  ChainRig g722dsp(g722, true, 100);
  g722enc ref;
  // The reference encoder at 64000 bit/s with 8000 Hz input yields one byte per sample, so 160
  // samples give 160 bytes.
  ref.g722_encode_init(64000, g722enc::optSampleRate8000);
  std::vector<std::uint8_t> expected(160);
  EXPECT_EQ(ref.g722_encode(expected.data(), Samples(pcm).data(), 160), 160);
  EXPECT_EQ(g722dsp.Run(pcm), expected);
}

TEST(AudioChain, G722OddChunkKeepsItsLastByteForTheNextChunk) {
  // 161 + 159 bytes carry the same 160 samples as one 320-byte chunk.
  const auto pcm = Chunk(1000, 8000, 10000);
  ChainRig whole(g722, false, 100), split(g722, false, 100);
  const auto expected = whole.Run(pcm);
  // 161 bytes hold 80 whole samples and one stray byte, so 80 bytes come out. The stray byte joins
  // the 159 that follow, making 80 more samples.
  auto first = split.Run(std::vector<std::uint8_t>(pcm.begin(), pcm.begin() + 161));
  EXPECT_EQ(first.size(), 80u);
  const auto second = split.Run(std::vector<std::uint8_t>(pcm.begin() + 161, pcm.end()));
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, expected);
}

TEST(AudioChain, ChunksAfterStopAddNothing) {
  ChainRig rig(g711u, false, 100);
  // The chain reads this flag through the rig's lambda on each capture, for both the G.711 and the
  // G.722 paths.
  rig.stopped = true;
  EXPECT_TRUE(rig.Run(Chunk(1000, 8000, 10000)).empty());
  ChainRig g(g722, false, 100);
  g.stopped = true;
  EXPECT_TRUE(g.Run(Chunk(1000, 8000, 10000)).empty());
}

TEST(AudioChain, G711WithoutDestinationsWritesNothing) {
  // The fourth argument false means the chain has no destinations.
  ChainRig rig(g711u, false, 100, false);
  EXPECT_TRUE(rig.Run(Chunk(1000, 8000, 10000)).empty());
}

TEST(AudioChain, Mp3IgnoresAmplificationAndGoesThroughTheEncoder) {
  auto encode = [](std::int32_t amp) {
    auto enc = std::make_unique<Mp3Encoder>();
    EXPECT_TRUE(enc->Load() && enc->Configure() && enc->Open());
    ChainRig rig(pcmmp3, true, amp, true, std::move(enc));
    std::vector<std::uint8_t> out;
    // 50 chunks of 882 samples at 44100 Hz make one second of tone. The index keeps the sine
    // continuous across chunks.
    for (int i = 0; i < 50; ++i) {
      const auto o = rig.Run(Chunk(1000, 44100, 10000, i));
      out.insert(out.end(), o.begin(), o.end());
    }
    rig.stopped = true;
    rig.chain.Release();  // the flushed bytes are dropped once the stream stops
    EXPECT_EQ(rig.fifo.DataLength(), 0);
    return out;
  };
  // Identical output at amplification 100 and 0 shows that the MP3 path leaves the samples
  // unscaled.
  const auto a = encode(100), b = encode(0);
  EXPECT_GT(a.size(), 10000u);
  EXPECT_EQ(a, b);
}

}  // namespace
