// Speed of the codecs and the level, filter and FIFO stages, side by side with references run
// in the same process: spandsp's G.711 and G.722 encoders and a 16384-entry table encoder.
// After the runs a table of ratios (ours / reference, in samples per second) is printed.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#if defined(TOLVANE_HAVE_SPANDSP)
extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/g722.h>
}
#undef lrint
#undef lrintf
#endif

#include "codecs/amplifier.h"
#include "codecs/highpass_filter.h"
#include "codecs/lowpass_filter.h"
#include "codecs/byte_ring.h"
#include "codecs/g711.h"
#include "codecs/g722_encoder.h"

#include "rate_reporter.h"

namespace {

// One second of 8 kHz speech-like signal: tones with a moving level plus noise.
const std::vector<std::int16_t>& Signal() {
  // The lambda runs once, on the first call, so every benchmark encodes the same samples. The
  // fixed seed makes those samples repeat from run to run.
  static const std::vector<std::int16_t> signal = [] {
    std::vector<std::int16_t> v(8000);
    std::mt19937 gen(42);
    std::normal_distribution<double> noise(0.0, 600.0);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const double t = static_cast<double>(i) / 8000.0;
      // The envelope moves the level between 0 and 12000 three times a second. For example, at t =
      // 1/12 s the sine is 1, so the level is 12000.
      const double level = 12000.0 * (0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t));
      double x = level * (std::sin(2 * M_PI * 330 * t) + 0.4 * std::sin(2 * M_PI * 1210 * t)) + noise(gen);
      // At most the tones reach 12000 * 1.4 = 16800 plus noise. The clamp still bounds the value
      // before the cast, because a double outside the int16 range cannot be converted safely.
      v[i] = static_cast<std::int16_t>(std::max(-32768.0, std::min(32767.0, x)));
    }
    return v;
  }();
  return signal;
}

// 8000 / 160 = 50, so the block loops and the offset wrap below cover the second exactly, with no
// partial block.
constexpr int kBlock = 160;  // 20 ms at 8000 Hz

// ---- G.711 mu-law ----

void BM_ULaw_Ours(benchmark::State& state) {
  const auto& in = Signal();
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    // The whole second goes through in a single call, so per-call overhead is spread over 8000
    // samples.
    LinearToULaw(static_cast<std::int32_t>(in.size()), in.data(), out.data());
    // DoNotOptimize and ClobberMemory stop the compiler from dropping the output writes as unused.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Items are input samples: 8000 for each iteration.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_ULaw_Ours);

// A 16384-entry table over the upper 14 bits (the only bits the code depends on).
void BM_ULaw_Table16384(benchmark::State& state) {
  // Entry i holds the code for the sample (i - 8192) * 4. For example, i = 0 gives -32768 and i =
  // 16383 gives 32764.
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(16384);
    for (int i = 0; i < 16384; ++i) {
      const std::int16_t x = static_cast<std::int16_t>((i - 8192) * 4);
      LinearToULaw(1, &x, &t[static_cast<std::size_t>(i)]);
    }
    return t;
  }();
  const auto& in = Signal();
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    // The pointer is moved to the middle so that signed indices work. A sample shifted right by 2
    // lies in -8192..8191, so -32768 >> 2 = -8192 reaches t[0].
    const std::uint8_t* tab = table.data() + 8192;
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = tab[in[i] >> 2];
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_ULaw_Table16384);

#if defined(TOLVANE_HAVE_SPANDSP)
void BM_ULaw_Spandsp(benchmark::State& state) {
  const auto& in = Signal();
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    // The reference encodes one sample per call, with no block entry point.
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = linear_to_ulaw(in[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_ULaw_Spandsp);
#endif

// ---- G.711 A-law ----

void BM_ALaw_Ours(benchmark::State& state) {
  const auto& in = Signal();
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    LinearToALaw(static_cast<std::int32_t>(in.size()), in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_ALaw_Ours);

#if defined(TOLVANE_HAVE_SPANDSP)
void BM_ALaw_Spandsp(benchmark::State& state) {
  const auto& in = Signal();
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = linear_to_alaw(in[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_ALaw_Spandsp);
#endif

// ---- G.722, 8 kHz input, 64 kbit/s, 20 ms blocks as the service feeds it ----

void BM_G722_Ours(benchmark::State& state) {
  const auto& in = Signal();
  g722enc enc;
  // The same 8 kHz signal is fed as 8 kHz input. The output buffer holds one byte per input
  // sample.
  enc.g722_encode_init(64000, g722enc::optSampleRate8000);
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    // The second is fed as 50 blocks of 160 samples. Each block's output starts at the same offset
    // as its input.
    for (std::size_t off = 0; off < in.size(); off += kBlock)
      enc.g722_encode(out.data() + off, in.data() + off, kBlock);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_G722_Ours);

#if defined(TOLVANE_HAVE_SPANDSP)
void BM_G722_Spandsp(benchmark::State& state) {
  const auto& in = Signal();
  // Passing a null state makes spandsp allocate one. It is released with g722_encode_free after
  // the loop.
  g722_encode_state_t* enc = g722_encode_init(nullptr, 64000, G722_SAMPLE_RATE_8000);
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    for (std::size_t off = 0; off < in.size(); off += kBlock)
      g722_encode(enc, out.data() + off, in.data() + off, kBlock);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  g722_encode_free(enc);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_G722_Spandsp);
#endif

// ---- 16 kHz mode (not used by the service; for reference) ----

void BM_G722_16k_Ours(benchmark::State& state) {
  const auto& in = Signal();
  g722enc enc;
  // Option 0 omits the 8 kHz flag. The same 8000 samples are therefore encoded as 16 kHz input,
  // half a second of audio, in one call.
  enc.g722_encode_init(64000, 0);
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    enc.g722_encode(out.data(), in.data(), static_cast<std::int32_t>(in.size()));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_G722_16k_Ours);

#if defined(TOLVANE_HAVE_SPANDSP)
void BM_G722_16k_Spandsp(benchmark::State& state) {
  const auto& in = Signal();
  g722_encode_state_t* enc = g722_encode_init(nullptr, 64000, 0);
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    g722_encode(enc, out.data(), in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  g722_encode_free(enc);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_G722_16k_Spandsp);
#endif

// ---- Level and filter stages on 20 ms chunks (320 bytes of 16-bit mono) ----

void BM_Amplify_20ms(benchmark::State& state) {
  // Only the first 160 samples are copied, once. Processing is in place, so each pass works on the
  // previous pass's output.
  std::vector<std::int16_t> chunk(Signal().begin(), Signal().begin() + kBlock);
  Amplifier amp;
  amp.fEnabled = true;
  amp.SetVolume(0, 15000);
  for (auto _ : state) {
    // The length is in bytes: 160 16-bit mono samples take 320.
    amp.Process(chunk.data(), kBlock * 2, 16, 1, true);
    benchmark::ClobberMemory();
    amp.Process(chunk.data(), kBlock * 2, 16, 1, true);  // keeps the level from running away
    benchmark::ClobberMemory();
  }
  // There are two passes per iteration, so each iteration counts 320 samples.
  state.SetItemsProcessed(state.iterations() * 2 * kBlock);
}
BENCHMARK(BM_Amplify_20ms);

// A fresh 160-sample slice is copied in every iteration, so the filter state follows a continuous
// signal. The copy is timed along with the filter.
void BM_Highpass_20ms(benchmark::State& state) {
  std::vector<std::int16_t> chunk(kBlock);
  const auto& in = Signal();
  HighpassFilter hp;
  hp.fEnabled = true;
  hp.SetCutoff(0, 200);
  std::size_t off = 0;
  for (auto _ : state) {
    std::copy(in.begin() + off, in.begin() + off + kBlock, chunk.begin());
    hp.Process(chunk.data(), kBlock * 2, 8000, 16, 1, true);
    benchmark::DoNotOptimize(chunk.data());
    // The offset goes up in steps of 160 and wraps at 8000 (7840 + 160 gives 0). Because 8000 is a
    // multiple of 160, no copy reads past the end.
    off = (off + kBlock) % in.size();
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Highpass_20ms);

// This is the same scheme as the high-pass benchmark: a continuous slice each iteration, with the
// copy included in the timing.
void BM_Lowpass_20ms(benchmark::State& state) {
  std::vector<std::int16_t> chunk(kBlock);
  const auto& in = Signal();
  LowpassFilter lp;
  lp.fEnabled = true;
  lp.SetCutoff(0, 5000);
  std::size_t off = 0;
  for (auto _ : state) {
    std::copy(in.begin() + off, in.begin() + off + kBlock, chunk.begin());
    lp.Process(chunk.data(), kBlock * 2, 8000, 16, 1, true);
    benchmark::DoNotOptimize(chunk.data());
    off = (off + kBlock) % in.size();
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Lowpass_20ms);

// ---- Byte FIFO: one 160-byte packet in, one out, across the wrap of an 80000-byte store ----

void BM_Fifo_160(benchmark::State& state) {
  // The FIFO stays at 100 bytes full between iterations, because each write of 160 is matched by a
  // read of 160.
  ByteRing fifo(80000);
  std::uint8_t in[160] = {}, out[160];
  // With an 80000-byte store, read and write positions sit at 100 + 160k. At k = 499 the position
  // is 79940, so that block straddles the end. With no offset the positions would be multiples of
  // 160, and since 80000 = 500 * 160 no block would ever straddle.
  fifo.WriteBuffer(in, 100);  // out of step with the storage size, so blocks wrap
  for (auto _ : state) {
    fifo.WriteBuffer(in, 160);
    benchmark::DoNotOptimize(fifo.ReadBuffer(out, 160));
    benchmark::ClobberMemory();
  }
  // The byte rate counts one packet, 160 bytes, each iteration. The item rate counts packets.
  state.SetBytesProcessed(state.iterations() * 160);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fifo_160);

// Rate returns 0 for a benchmark that did not run, for example a spandsp reference built without
// spandsp. That row is then left out.
void PrintRatio(const RatioReporter& rep, const char* ours, const char* ref, double goal) {
  const double a = rep.Rate(ours);
  const double b = rep.Rate(ref);
  if (a <= 0 || b <= 0) return;
  const double ratio = a / b;
  // A positive goal is the lowest acceptable ratio: 1.0 means ours must be at least as fast. A
  // goal of 0 prints the ratio with no verdict.
  if (goal > 0)
    std::printf("%-18s / %-20s %6.2f  (goal >= %.2f: %s)\n", ours, ref, ratio, goal,
                ratio >= goal ? "met" : "NOT MET");
  else
    std::printf("%-18s / %-20s %6.2f\n", ours, ref, ratio);
}

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  // This returns 1 when the command line holds an argument the benchmark library does not
  // recognise.
  if (!RunSideBySide(argc, argv, reporter)) return 1;
  std::printf("\nSpeed ratios (medians of samples per second, ours / reference):\n");
  PrintRatio(reporter, "BM_ULaw_Ours", "BM_ULaw_Spandsp", 1.0);
  // The table encoder is printed for comparison only, with no goal.
  PrintRatio(reporter, "BM_ULaw_Ours", "BM_ULaw_Table16384", 0.0);
  PrintRatio(reporter, "BM_ALaw_Ours", "BM_ALaw_Spandsp", 1.0);
  PrintRatio(reporter, "BM_G722_Ours", "BM_G722_Spandsp", 1.0);
  PrintRatio(reporter, "BM_G722_16k_Ours", "BM_G722_16k_Spandsp", 0.0);
  // Shutdown comes after the ratios, because the reporter's stored rates are read before it.
  benchmark::Shutdown();
  return 0;
}
