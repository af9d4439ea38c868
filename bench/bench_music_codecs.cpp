// Speed of the 48 kHz music stages: L16 and L24 packing of 1 ms, the Opus encoder on 20 ms at
// 128 kbit/s, capture conversion and the per-channel level and filter stages on 20 ms, all
// stereo. References in the same process: a plain byte swap of 16-bit samples for the packing,
// libopus called directly with the same settings on 16-bit samples for the Opus encoder.
// After the runs a table of ratios (ours / reference) and the share of one core that a
// real-time stream needs is printed.

#include <benchmark/benchmark.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codecs/multichannel_chain.h"
#include "codecs/opus_encoder.h"
#include "codecs/pcm_linear.h"

#include "rate_reporter.h"

namespace {

constexpr int kChannels = 2;
constexpr int kOneMs = kMusicFramesPerMs;                        // frames
constexpr int kOpusFrame = OpusStreamEncoder::kFrameSamples;     // frames, 20 ms
constexpr std::int32_t kOpusBitrate = 128000;

// One second of stereo music-like signal in chain samples: chords with moving levels and a
// little noise, different in each channel.
const std::vector<MusicSample>& Music() {
  static const std::vector<MusicSample> music = [] {
    std::vector<MusicSample> v(static_cast<std::size_t>(kMusicSampleRate) * kChannels);
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.0, 0.01);
    for (int m = 0; m < kMusicSampleRate; ++m) {
      const double t = static_cast<double>(m) / kMusicSampleRate;
      const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 1.5 * t);
      const double l = env * 0.2 * (std::sin(2 * M_PI * 220 * t) + std::sin(2 * M_PI * 277.2 * t) +
                                     std::sin(2 * M_PI * 329.6 * t)) + noise(gen);
      const double r = (1 - env) * 0.2 * (std::sin(2 * M_PI * 146.8 * t) + std::sin(2 * M_PI * 1174.7 * t) +
                                          std::sin(2 * M_PI * 3520 * t)) + noise(gen);
      v[static_cast<std::size_t>(2 * m)] = static_cast<MusicSample>(std::lround(std::clamp(l, -1.0, 0.999) * kMusicFullScale));
      v[static_cast<std::size_t>(2 * m + 1)] = static_cast<MusicSample>(std::lround(std::clamp(r, -1.0, 0.999) * kMusicFullScale));
    }
    return v;
  }();
  return music;
}

// The same second as 16-bit samples, for the references.
const std::vector<std::int16_t>& Music16() {
  static const std::vector<std::int16_t> music = [] {
    std::vector<std::int16_t> v;
    for (const MusicSample s : Music()) v.push_back(static_cast<std::int16_t>(s >> 8));
    return v;
  }();
  return music;
}

// Walks through the second block by block.
struct Cursor {
  std::size_t at = 0;
  std::size_t Next(std::size_t samples, std::size_t total) {
    const std::size_t here = at;
    at = at + 2 * samples > total ? 0 : at + samples;
    return here;
  }
};

// Items are audio frames (samples per channel), so items per second / 48000 is the speed
// against real time.

// ---- L16 and L24 payload of 1 ms stereo ----

void BM_PackL16_1ms(benchmark::State& state) {
  const auto& in = Music();
  std::vector<std::uint8_t> payload(kOneMs * kChannels * kL16BytesPerSample);
  Cursor cur;
  for (auto _ : state) {
    const auto at = cur.Next(kOneMs * kChannels, in.size());
    benchmark::DoNotOptimize(PackL16(std::span(in).subspan(at, kOneMs * kChannels), payload));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kOneMs);
}
BENCHMARK(BM_PackL16_1ms);

void BM_PackL24_1ms(benchmark::State& state) {
  const auto& in = Music();
  std::vector<std::uint8_t> payload(kOneMs * kChannels * kL24BytesPerSample);
  Cursor cur;
  for (auto _ : state) {
    const auto at = cur.Next(kOneMs * kChannels, in.size());
    benchmark::DoNotOptimize(PackL24(std::span(in).subspan(at, kOneMs * kChannels), payload));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kOneMs);
}
BENCHMARK(BM_PackL24_1ms);

// Reference: 16-bit samples that are already 16 bits, only swapped to big-endian.
void BM_SwapS16_1ms_Reference(benchmark::State& state) {
  const auto& in = Music16();
  std::vector<std::uint8_t> payload(kOneMs * kChannels * 2);
  Cursor cur;
  for (auto _ : state) {
    const auto at = cur.Next(kOneMs * kChannels, in.size());
    std::uint8_t* p = payload.data();
    for (std::size_t i = 0; i < kOneMs * kChannels; ++i) {
      const auto u = static_cast<std::uint16_t>(in[at + i]);
      *p++ = static_cast<std::uint8_t>(u >> 8);
      *p++ = static_cast<std::uint8_t>(u);
    }
    benchmark::DoNotOptimize(payload.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kOneMs);
}
BENCHMARK(BM_SwapS16_1ms_Reference);

// ---- Capture conversion and the level and filter stages, 20 ms stereo ----

void BM_CaptureS16ToMusic_20ms(benchmark::State& state) {
  const auto& in16 = Music16();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(in16.data()), in16.size() * 2);
  std::vector<MusicSample> out(kOpusFrame * kChannels);
  Cursor cur;
  for (auto _ : state) {
    const auto at = cur.Next(kOpusFrame * kChannels * 2, bytes.size());
    benchmark::DoNotOptimize(CaptureToMusic(CaptureFormat::kS16, bytes.subspan(at, kOpusFrame * kChannels * 2),
                                            kChannels, out, kChannels));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kOpusFrame);
}
BENCHMARK(BM_CaptureS16ToMusic_20ms);

// Argument: 0 = amplifier only (150 %), 1 = filters and amplifier.
void BM_MultichannelChain_20ms(benchmark::State& state) {
  MultichannelChain::Config config;
  config.filters = state.range(0) != 0;
  config.amplificationPercent = 150;
  MultichannelChain chain(config);
  const auto& in = Music();
  std::vector<MusicSample> block(kOpusFrame * kChannels);
  Cursor cur;
  for (auto _ : state) {
    const auto at = cur.Next(block.size(), in.size());
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), block.size(), block.begin());
    chain.Process(block);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kOpusFrame);
}
BENCHMARK(BM_MultichannelChain_20ms)->Arg(0)->Arg(1);

// ---- Opus, 20 ms stereo at 128 kbit/s ----

void BM_OpusEncode_20ms(benchmark::State& state) {
  OpusStreamEncoder encoder;
  if (!encoder.Open({kChannels, kOpusBitrate})) {
    state.SkipWithError(encoder.LastError().c_str());
    return;
  }
  const auto& in = Music();
  std::vector<std::uint8_t> packet(OpusStreamEncoder::kMaxPacketBytes);
  std::int64_t bytes = 0;
  Cursor cur;
  for (auto _ : state) {
    const auto at = cur.Next(kOpusFrame * kChannels, in.size());
    const int n = encoder.Encode(std::span(in).subspan(at, kOpusFrame * kChannels), packet);
    if (n <= 0) {
      state.SkipWithError("encode failed");
      break;
    }
    bytes += n;
  }
  state.SetItemsProcessed(state.iterations() * kOpusFrame);
  state.counters["packet_bytes"] = benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_OpusEncode_20ms);

// Reference: libopus with the same settings, fed 16-bit samples directly.
void BM_OpusLibopus16_20ms_Reference(benchmark::State& state) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(kMusicSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &error);
  if (enc == nullptr) {
    state.SkipWithError("opus_encoder_create failed");
    return;
  }
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(kOpusBitrate));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(OpusStreamEncoder::kExpectedLossPercent));
  const auto& in = Music16();
  std::vector<std::uint8_t> packet(OpusStreamEncoder::kMaxPacketBytes);
  std::int64_t bytes = 0;
  Cursor cur;
  for (auto _ : state) {
    const auto at = cur.Next(kOpusFrame * kChannels, in.size());
    const int n = opus_encode(enc, in.data() + at, kOpusFrame, packet.data(), static_cast<int>(packet.size()));
    if (n <= 0) {
      state.SkipWithError("encode failed");
      break;
    }
    bytes += n;
  }
  opus_encoder_destroy(enc);
  state.SetItemsProcessed(state.iterations() * kOpusFrame);
  state.counters["packet_bytes"] = benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_OpusLibopus16_20ms_Reference);

void PrintRatio(const RatioReporter& rep, const char* ours, const char* ref) {
  const double a = rep.Rate(ours);
  const double b = rep.Rate(ref);
  if (a <= 0 || b <= 0) return;
  std::printf("%-28s / %-32s %6.2f\n", ours, ref, a / b);
}

// Share of one core that a stream running the stage in real time keeps busy.
void PrintLoad(const RatioReporter& rep, const char* name) {
  const double rate = rep.Rate(name);
  if (rate <= 0) return;
  std::printf("%-32s %8.4f %% of one core\n", name, 100.0 * kMusicSampleRate / rate);
}

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  if (!RunSideBySide(argc, argv, reporter)) return 1;
  std::printf("\nSpeed ratios (medians of frames per second, ours / reference):\n");
  PrintRatio(reporter, "BM_PackL16_1ms", "BM_SwapS16_1ms_Reference");
  PrintRatio(reporter, "BM_PackL24_1ms", "BM_SwapS16_1ms_Reference");
  PrintRatio(reporter, "BM_OpusEncode_20ms", "BM_OpusLibopus16_20ms_Reference");
  std::printf("\nLoad of a real-time 48 kHz stereo stream:\n");
  for (const char* name : {"BM_PackL16_1ms", "BM_PackL24_1ms", "BM_CaptureS16ToMusic_20ms",
                           "BM_MultichannelChain_20ms/0", "BM_MultichannelChain_20ms/1",
                           "BM_OpusEncode_20ms", "BM_OpusLibopus16_20ms_Reference"})
    PrintLoad(reporter, name);
  benchmark::Shutdown();
  return 0;
}
