/*
 * Filters interleaved sample buffers in place with a low-pass or high-pass state-variable filter,
 * for 8-, 16-, 24- and 32-bit integer samples or 32-bit floats. Process checks the format and can
 * split the buffer into pieces of fSampleSize frames. ProcessStep turns each channel's cutoff, a
 * share of the Nyquist frequency in ten-thousandths, into a coefficient and runs the loop for the
 * format. That loop loads a sample, updates the three state values through Tick, and stores the
 * result with the format's rounding and limits. fPreviousOutput persists across calls until Flush,
 * so consecutive buffers are filtered as one stream.
 */
#include "codecs/state_variable_filter.h"

#include <cmath>
#include <numbers>

#include "codecs/sample_format.h"

namespace {

using namespace dspformat;

// The members are references into fPreviousOutput, so a State passed by value still updates the
// filter's own per-channel state.
struct State {
  float& low;
  float& band;
  float& high;
};

// One filter update with input x; returns the high-pass or low-pass output.
inline float Tick(State st, double f, double x, bool highpass) {
  // low uses the previous band, high uses the new low, and band uses the new high; reordering
  // these lines changes the filter. The damping is fixed at one (x - low - band), and each value
  // is stored rounded to float.
  st.low = static_cast<float>(st.low + f * st.band);
  st.high = static_cast<float>(x - st.low - st.band);
  st.band = static_cast<float>(st.band + f * st.high);
  return highpass ? st.high : st.low;
}

// Integer formats: the output rounded to nearest (halves to even), then limited.
template <class Fmt>
void FilterInt(std::uint8_t* data, std::int32_t frames, int channels, int c, State st, double f,
               bool highpass) {
  // p starts at channel c's sample and steps one whole frame at a time.
  const std::int32_t stride = Fmt::kBytes * channels;
  std::uint8_t* p = data + c * Fmt::kBytes;
  for (std::int32_t m = 0; m < frames; ++m, p += stride) {
    const float out = Tick(st, f, Fmt::Load(p), highpass);
    // The clamp to ±1e12 keeps the int64 conversion defined, for example for an infinite output,
    // and StoreInt then limits to the format. A NaN output passes through fmin as 1e12 and ends at
    // the format's maximum.
    Fmt::StoreInt(p, static_cast<std::int64_t>(std::fmax(-1e12, std::fmin(1e12, std::nearbyint(out)))));
  }
}

// 32-bit integers enter the filter divided by 32768; the rounded output is scaled back.
void FilterS32(std::uint8_t* data, std::int32_t frames, int channels, int c, State st, double f,
               bool highpass) {
  const std::int32_t stride = S32::kBytes * channels;
  std::uint8_t* p = data + c * S32::kBytes;
  for (std::int32_t m = 0; m < frames; ++m, p += stride) {
    // For example, 2147483647 enters as about 65536. Because the output is rounded before scaling,
    // results change in steps of 32768; an output of 1.4 is stored as 32768.
    const float out = Tick(st, f, S32::Load(p) / 32768.0, highpass);
    const double scaled = std::nearbyint(static_cast<double>(out)) * 32768.0;
    S32::StoreInt(p, static_cast<std::int64_t>(std::fmax(-4e9, std::fmin(4e9, scaled))));
  }
}

void FilterF32(std::uint8_t* data, std::int32_t frames, int channels, int c, State st, double f,
               bool highpass) {
  const std::int32_t stride = F32::kBytes * channels;
  std::uint8_t* p = data + c * F32::kBytes;
  // Floats are stored as the filter gives them, with no rounding or limits.
  for (std::int32_t m = 0; m < frames; ++m, p += stride) F32::Store(p, Tick(st, f, F32::Load(p), highpass));
}

}  // namespace

StateVariableFilter::StateVariableFilter(StateVariableOutput output, std::int32_t cutoff)
    : fOutput(output) {
  // Every channel starts with the same cutoff.
  for (auto& c : fCutoff) c = cutoff;
}

// A channel number outside the state is ignored, and GetCutoff then returns 0.
void StateVariableFilter::SetCutoff(std::uint8_t Channel, std::int32_t Cutoff) {
  if (Channel < kMaxChannels) fCutoff[Channel] = Cutoff;
}

std::int32_t StateVariableFilter::GetCutoff(std::uint8_t Channel) const {
  return Channel < kMaxChannels ? fCutoff[Channel] : 0;
}

// Zeroing the state makes the next buffer start fresh, as for an unrelated stream.
void StateVariableFilter::Flush() {
  for (auto& row : fPreviousOutput)
    for (auto& v : row) v = 0.0f;
}

void StateVariableFilter::Process(void* Buffer, std::int32_t Size, std::int32_t SampleRate,
                                     std::uint8_t Bits, std::uint8_t Channels, bool Float) {
  if (!fEnabled) return;
  if (Bits != 8 && Bits != 16 && Bits != 24 && Bits != 32) return;
  // The state holds ten channels; without a positive sample rate there is no cutoff.
  if (Channels < 1 || Channels > kMaxChannels || SampleRate <= 0 || Buffer == nullptr) return;
  auto* data = static_cast<std::uint8_t*>(Buffer);
  // With fSampleSize 0, the whole buffer is filtered in one step.
  if (fSampleSize == 0) {
    ProcessStep(data, Size, SampleRate, Bits, Channels, Float);
    return;
  }
  // For example, fSampleSize 256 with 16-bit stereo gives 1024-byte pieces, and the last piece may
  // be shorter. Because the state carries over, the pieces run as one stream. A Size of zero or
  // less processes nothing.
  const std::int64_t chunk = static_cast<std::int64_t>(fSampleSize) * (Bits / 8) * Channels;
  for (std::int64_t done = 0, remaining = Size; remaining > 0; done += chunk, remaining -= chunk) {
    ProcessStep(data + done, static_cast<std::int32_t>(remaining < chunk ? remaining : chunk),
                SampleRate, Bits, Channels, Float);
  }
}

void StateVariableFilter::ProcessStep(std::uint8_t* data, std::int32_t size,
                                         std::int32_t sampleRate, std::uint8_t bits,
                                         std::uint8_t channels, bool isFloat) {
  // Bytes after the last whole frame are left untouched.
  const std::int32_t frames = size / (bits / 8) / channels;
  if (frames <= 0) return;
  // The Float flag counts only with 32 bits; 8-, 16- and 24-bit data are always integers.
  const bool floatSamples = bits == 32 && isFloat;
  const bool highpass = fOutput == svHighpass;
  const std::int32_t nyquist = sampleRate / 2;
  for (int c = 0; c < channels; ++c) {
    // Without fSeperate, every channel uses channel 0's cutoff.
    const std::int32_t cut = GetCutoff(static_cast<std::uint8_t>(fSeperate ? c : 0));
    // At 48000 Hz, a cut of 1000 gives 24000 × 1000 / 10000 = 2400 Hz. The 64-bit product cannot
    // overflow.
    std::int64_t fc = static_cast<std::int64_t>(nyquist) * cut / 10000;
    if (floatSamples) {
      // Floats allow a cutoff of 0 Hz, which makes f zero; integer formats get at least 1 Hz.
      // Negative cuts are raised to these minimums.
      if (fc < 0) fc = 0;
    } else if (fc < 1) {
      fc = 1;
    }
    // At the Nyquist cap, f = sin(π/2) = 1.
    if (fc > nyquist) fc = nyquist;
    // For example, 2400 Hz at 48000 Hz gives sin(0.157), about 0.156.
    const double f = std::sin(std::numbers::pi * static_cast<double>(fc) / sampleRate);
    // Rows 0, 1 and 2 hold low, band and high for channel c.
    const State st{fPreviousOutput[0][c], fPreviousOutput[1][c], fPreviousOutput[2][c]};
    switch (bits) {
      case 8: FilterInt<U8>(data, frames, channels, c, st, f, highpass); break;
      case 16: FilterInt<S16>(data, frames, channels, c, st, f, highpass); break;
      case 24: FilterInt<S24>(data, frames, channels, c, st, f, highpass); break;
      default:
        if (floatSamples)
          FilterF32(data, frames, channels, c, st, f, highpass);
        else
          FilterS32(data, frames, channels, c, st, f, highpass);
        break;
    }
  }
}
