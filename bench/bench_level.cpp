// Cost of metering on the capture thread: the level meter, the per-chunk level and dead-air
// detection, and the fade between sources, each on one 20 ms chunk, side by side with work the
// capture thread already does for every chunk (amplifier, G.711 encoder) run in the same
// process. After the runs a table gives each figure per chunk, as a share of the 20 ms the
// chunk lasts, and against the references.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "codecs/crossfade.h"
#include "codecs/amplifier.h"
#include "codecs/g711.h"
#include "codecs/level_meter.h"
#include "codecs/silence_detector.h"

#include "rate_reporter.h"

namespace {

// One 20 ms chunk of music-like signal: two tones with noise, interleaved channels.
template <typename Sample>
std::vector<Sample> Chunk(unsigned rate, unsigned channels, double fullScale) {
  const std::size_t frames = rate / 50;
  std::vector<Sample> v(frames * channels);
  std::mt19937 gen(7);
  std::normal_distribution<double> noise(0.0, 0.01);
  for (std::size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    for (unsigned c = 0; c < channels; ++c) {
      const double x = 0.3 * std::sin(2 * std::numbers::pi * (330 + 110 * c) * t) +
                       0.2 * std::sin(2 * std::numbers::pi * 1210 * t) + noise(gen);
      v[n * channels + c] = static_cast<Sample>(std::lrint(x * fullScale));
    }
  }
  return v;
}

void BM_LevelMeter_8k_Mono16(benchmark::State& state) {
  const auto chunk = Chunk<std::int16_t>(8000, 1, 32767);
  LevelMeter meter({8000, 1});
  for (auto _ : state) {
    meter.Add(chunk);
    benchmark::DoNotOptimize(meter.Seconds());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_LevelMeter_8k_Mono16);

void BM_LevelMeter_44k_Mono16(benchmark::State& state) {
  const auto chunk = Chunk<std::int16_t>(44100, 1, 32767);
  LevelMeter meter({44100, 1});
  for (auto _ : state) {
    meter.Add(chunk);
    benchmark::DoNotOptimize(meter.Seconds());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_LevelMeter_44k_Mono16);

void BM_LevelMeter_48k_Stereo16(benchmark::State& state) {
  const auto chunk = Chunk<std::int16_t>(48000, 2, 32767);
  LevelMeter meter({48000, 2});
  for (auto _ : state) {
    meter.Add(chunk);
    benchmark::DoNotOptimize(meter.Seconds());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_LevelMeter_48k_Stereo16);

void BM_LevelMeter_48k_Stereo24(benchmark::State& state) {
  const auto chunk = Chunk<std::int32_t>(48000, 2, 8388607);
  LevelMeter meter({48000, 2});
  for (auto _ : state) {
    meter.Add24(chunk);
    benchmark::DoNotOptimize(meter.Seconds());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_LevelMeter_48k_Stereo24);

// What the main source costs per chunk for dead-air detection: its level and the detector.
void BM_DeadAir_8k_Mono16(benchmark::State& state) {
  const auto chunk = Chunk<std::int16_t>(8000, 1, 32767);
  SilenceDetector detector({-50.0, 30, 5, 8000});
  for (auto _ : state) {
    const SilenceDetector::Events e = detector.Feed(MeasureBlock(chunk, 1).rmsDbfs, chunk.size());
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_DeadAir_8k_Mono16);

void BM_DeadAir_44k_Mono16(benchmark::State& state) {
  const auto chunk = Chunk<std::int16_t>(44100, 1, 32767);
  SilenceDetector detector({-50.0, 30, 5, 44100});
  for (auto _ : state) {
    const SilenceDetector::Events e = detector.Feed(MeasureBlock(chunk, 1).rmsDbfs, chunk.size());
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_DeadAir_44k_Mono16);

// A chunk inside a fade (the fade starts again with every chunk).
void BM_Crossfade_8k_Mono16(benchmark::State& state) {
  const auto a = Chunk<std::int16_t>(8000, 1, 32767);
  const auto b = Chunk<std::int16_t>(8000, 1, 20000);
  std::vector<std::int16_t> out(a.size());
  Crossfade fade({8000, 1, 20});
  for (auto _ : state) {
    fade.Start();
    fade.Mix(a, b, out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(a.size()));
}
BENCHMARK(BM_Crossfade_8k_Mono16);

void BM_Crossfade_48k_Stereo16(benchmark::State& state) {
  const auto a = Chunk<std::int16_t>(48000, 2, 32767);
  const auto b = Chunk<std::int16_t>(48000, 2, 20000);
  std::vector<std::int16_t> out(a.size());
  Crossfade fade({48000, 2, 20});
  for (auto _ : state) {
    fade.Start();
    fade.Mix(a, b, out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(a.size()));
}
BENCHMARK(BM_Crossfade_48k_Stereo16);

// ---- References: work already done on every chunk ----

void AmplifyChunk(benchmark::State& state, unsigned rate) {
  auto chunk = Chunk<std::int16_t>(rate, 1, 32767);
  Amplifier amp;
  amp.fEnabled = true;
  const auto bytes = static_cast<std::int32_t>(chunk.size() * 2);
  for (auto _ : state) {
    amp.SetVolume(0, 15000);
    amp.Process(chunk.data(), bytes, 16, 1, true);
    benchmark::ClobberMemory();
    amp.SetVolume(0, 6667);  // keeps the level from running away
    amp.Process(chunk.data(), bytes, 16, 1, true);
    benchmark::ClobberMemory();
  }
  // Two passes per iteration: one chunk's worth counted twice.
  state.SetItemsProcessed(state.iterations() * 2 * static_cast<std::int64_t>(chunk.size()));
}
void BM_Amplify_8k_Mono16(benchmark::State& state) { AmplifyChunk(state, 8000); }
BENCHMARK(BM_Amplify_8k_Mono16);
void BM_Amplify_44k_Mono16(benchmark::State& state) { AmplifyChunk(state, 44100); }
BENCHMARK(BM_Amplify_44k_Mono16);

void BM_ULaw_8k_Mono16(benchmark::State& state) {
  const auto chunk = Chunk<std::int16_t>(8000, 1, 32767);
  std::vector<std::uint8_t> out(chunk.size());
  for (auto _ : state) {
    LinearToULaw(static_cast<std::int32_t>(chunk.size()), chunk.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_ULaw_8k_Mono16);

// One row: nanoseconds per 20 ms chunk, its share of the 20 ms, and the ratio to a reference
// on the same chunk.
void PrintRow(const RatioReporter& rep, const char* name, std::size_t samples, const char* reference,
              std::size_t referenceSamples) {
  const double rate = rep.Rate(name);
  if (rate <= 0) return;
  const double ns = 1e9 * static_cast<double>(samples) / rate;
  std::printf("%-28s %9.0f ns  %8.4f %% of 20 ms", name, ns, ns / 20e6 * 100.0);
  const double refRate = rep.Rate(reference);
  if (refRate > 0) {
    const double refNs = 1e9 * static_cast<double>(referenceSamples) / refRate;
    std::printf("   %5.2f x %s", ns / refNs, reference);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  if (!RunSideBySide(argc, argv, reporter)) return 1;
  std::printf("\nPer 20 ms chunk (medians), against work the capture thread already does:\n");
  PrintRow(reporter, "BM_LevelMeter_8k_Mono16", 160, "BM_ULaw_8k_Mono16", 160);
  PrintRow(reporter, "BM_LevelMeter_8k_Mono16", 160, "BM_Amplify_8k_Mono16", 160);
  PrintRow(reporter, "BM_LevelMeter_44k_Mono16", 882, "BM_Amplify_44k_Mono16", 882);
  PrintRow(reporter, "BM_LevelMeter_48k_Stereo16", 1920, "BM_Amplify_44k_Mono16", 882);
  PrintRow(reporter, "BM_LevelMeter_48k_Stereo24", 1920, "BM_Amplify_44k_Mono16", 882);
  PrintRow(reporter, "BM_DeadAir_8k_Mono16", 160, "BM_ULaw_8k_Mono16", 160);
  PrintRow(reporter, "BM_DeadAir_44k_Mono16", 882, "BM_Amplify_44k_Mono16", 882);
  PrintRow(reporter, "BM_Crossfade_8k_Mono16", 160, "BM_ULaw_8k_Mono16", 160);
  PrintRow(reporter, "BM_Crossfade_48k_Stereo16", 1920, "BM_Amplify_44k_Mono16", 882);
  PrintRow(reporter, "BM_Amplify_8k_Mono16", 160, "BM_ULaw_8k_Mono16", 160);
  benchmark::Shutdown();
  return 0;
}
