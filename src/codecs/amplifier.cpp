/*
 * Scales interleaved PCM blocks in place by volumes in ten-thousandths. Process checks the format,
 * then cuts the block into steps of fSampleSize frames, or runs one step when it is 0. ProcessStep
 * either scales every sample by channel 0's volume or walks each channel with a one-frame stride.
 * Scale picks the sample format by bit depth and the float flag.
 */
#include "codecs/amplifier.h"

#include "codecs/sample_format.h"

namespace {

using namespace dspformat;

// `count` samples `stride` bytes apart scaled by v / 10000, truncating towards zero.
template <class Fmt>
void ScaleInt(std::uint8_t* p, std::int32_t count, std::int32_t stride, std::int32_t v) {
  // The product is formed in 64 bits, so a 32-bit sample times a volume cannot overflow before the
  // division. Sample 1000 at volume 5000 gives 500, and -3 gives -1, since the division truncates
  // towards zero.
  for (std::int32_t i = 0; i < count; ++i, p += stride)
    Fmt::StoreInt(p, static_cast<std::int64_t>(Fmt::Load(p)) * v / 10000);
}

void ScaleFloat(std::uint8_t* p, std::int32_t count, std::int32_t stride, std::int32_t v) {
  // The gain is worked out in double and then narrowed; volume 5000 gives 0.5.
  const float g = static_cast<float>(v / 10000.0);
  for (std::int32_t i = 0; i < count; ++i, p += stride) F32::Store(p, F32::Load(p) * g);
}

void Scale(std::uint8_t* p, std::int32_t count, std::int32_t stride, std::int32_t v,
           std::uint8_t bits, bool isFloat) {
  // Process passes only 8, 16, 24 or 32, so the default case is 32-bit and isFloat matters only
  // there.
  switch (bits) {
    case 8: ScaleInt<U8>(p, count, stride, v); break;
    case 16: ScaleInt<S16>(p, count, stride, v); break;
    case 24: ScaleInt<S24>(p, count, stride, v); break;
    default:
      if (isFloat)
        ScaleFloat(p, count, stride, v);
      else
        ScaleInt<S32>(p, count, stride, v);
      break;
  }
}

}  // namespace

Amplifier::Amplifier() {
  for (auto& v : fVolume) v = 10000;
}

void Amplifier::SetVolume(std::uint8_t Channel, std::int32_t Volume) {
  if (Channel < kMaxChannels) fVolume[Channel] = Volume;
}

std::int32_t Amplifier::GetVolume(std::uint8_t Channel) const {
  return Channel < kMaxChannels ? fVolume[Channel] : 0;
}

void Amplifier::Process(void* Buffer, std::int32_t Size, std::uint8_t Bits, std::uint8_t Channels,
                         bool Float) {
  if (!fEnabled) return;
  if (Bits != 8 && Bits != 16 && Bits != 24 && Bits != 32) return;
  if (Channels < 1 || Buffer == nullptr) return;
  auto* data = static_cast<std::uint8_t*>(Buffer);
  if (fSampleSize == 0) {
    ProcessStep(data, Size, Bits, Channels, Float);
    return;
  }
  // The step size is computed in 64 bits because frames times sample bytes times channels can
  // exceed int32. Example: 8192 frames of 16-bit stereo is 32768 bytes, so a 100000-byte block
  // takes three full steps and one of 1696 bytes. Steps hold whole frames, so channel order stays
  // the same across steps.
  const std::int64_t chunk = static_cast<std::int64_t>(fSampleSize) * (Bits / 8) * Channels;
  for (std::int64_t done = 0, remaining = Size; remaining > 0; done += chunk, remaining -= chunk) {
    ProcessStep(data + done, static_cast<std::int32_t>(remaining < chunk ? remaining : chunk), Bits,
                Channels, Float);
  }
}

void Amplifier::ProcessStep(std::uint8_t* data, std::int32_t size, std::uint8_t bits,
                             std::uint8_t channels, bool isFloat) {
  const std::int32_t bytes = bits / 8;
  if (!fSeperate) {
    // One volume for all: a flat run of samples whatever the channel count.
    Scale(data, size / bytes, bytes, GetVolume(0), bits, isFloat);
    return;
  }
  // Trailing bytes that do not make a whole frame are left unscaled.
  const std::int32_t frames = size / bytes / channels;
  // Channel c starts c samples into the first frame and steps one frame at a time, so it gets its
  // own volume.
  for (int c = 0; c < channels; ++c)
    Scale(data + c * bytes, frames, bytes * channels, GetVolume(static_cast<std::uint8_t>(c)),
          bits, isFloat);
}
