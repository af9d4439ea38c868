/*
 * Converts little-endian capture data into 24-bit chain samples, and chain samples into big-endian
 * RTP L16 and L24 payload. CaptureToMusic checks the channel counts and finds how many whole
 * frames both buffers hold. It then runs Convert, built per format, which reads each sample with
 * Load and either copies channel for channel or repeats a mono sample into every output channel.
 * Before writing, PackL16 and PackL24 pass every sample through Limit, so out-of-range values
 * saturate instead of wrapping.
 */
#include "codecs/pcm_linear.h"

#include <algorithm>

namespace {

// For example, 9000000 becomes 8388607.
MusicSample Limit(MusicSample v) { return std::clamp(v, kMusicSampleMin, kMusicSampleMax); }

// One capture sample at `p` as a chain sample.
template <CaptureFormat F>
MusicSample Load(const std::uint8_t* p) {
  if constexpr (F == CaptureFormat::kS16) {
    // The int16 cast reads bit 15 as the sign, and the multiplication by 256 moves the value into
    // the top 16 of the 24 bits. For example, bytes FF FF give -1 and then -256.
    const auto v = static_cast<std::int16_t>(p[0] | (p[1] << 8));
    return static_cast<MusicSample>(v) * 256;
  } else if constexpr (F == CaptureFormat::kS24 || F == CaptureFormat::kS24In32) {
    const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16);
    // Shifting left by 8 puts bit 23 at bit 31, and the arithmetic shift back copies it down, so
    // 0x800000 gives -8388608. kS24In32 reads only the low three bytes here.
    return static_cast<MusicSample>(u << 8) >> 8;  // sign-extend from bit 23
  } else {
    const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16) |
                            (static_cast<std::uint32_t>(p[3]) << 24);
    // Dropping the low 8 bits rounds toward minus infinity. 0x7FFFFFFF gives 8388607, and -1 stays
    // -1.
    return static_cast<MusicSample>(u) >> 8;
  }
}

template <CaptureFormat F>
void Convert(const std::uint8_t* in, std::size_t frames, int captureChannels, MusicSample* out,
             int channels) {
  // kBytes is the input step per sample, so kS24In32 advances by 4 even though it reads 3.
  constexpr std::size_t kBytes = F == CaptureFormat::kS16 ? 2 : (F == CaptureFormat::kS24 ? 3 : 4);
  if (captureChannels == channels) {
    const std::size_t count = frames * static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < count; ++i, in += kBytes) out[i] = Load<F>(in);
    return;
  }
  // A mono capture fills every channel of the frame.
  for (std::size_t m = 0; m < frames; ++m, in += kBytes) {
    const MusicSample v = Load<F>(in);
    for (int c = 0; c < channels; ++c) *out++ = v;
  }
}

}  // namespace

std::size_t CaptureBytesPerSample(CaptureFormat format) {
  switch (format) {
    case CaptureFormat::kS16: return 2;
    case CaptureFormat::kS24: return 3;
    case CaptureFormat::kS24In32:
    case CaptureFormat::kS32: return 4;
  }
  // This is reached only by a value outside the four enumerators.
  return 4;
}

std::size_t CaptureToMusic(CaptureFormat format, std::span<const std::uint8_t> capture,
                           int captureChannels, std::span<MusicSample> out, int channels) {
  if (channels < 1 || channels > kMusicMaxChannels) return 0;
  // The accepted pairs are 1→1, 1→2 and 2→2; stereo into mono returns 0.
  if (captureChannels != channels && captureChannels != 1) return 0;
  const std::size_t frameBytes = CaptureBytesPerSample(format) * static_cast<std::size_t>(captureChannels);
  // For example, 4000 bytes of stereo kS16 (4 bytes per frame, 1000 frames) into 1500 output
  // samples (750 stereo frames) converts 750 frames. A trailing partial capture frame is ignored,
  // and output beyond the converted frames stays untouched.
  const std::size_t frames =
      std::min(capture.size() / frameBytes, out.size() / static_cast<std::size_t>(channels));
  switch (format) {
    case CaptureFormat::kS16:
      Convert<CaptureFormat::kS16>(capture.data(), frames, captureChannels, out.data(), channels);
      break;
    case CaptureFormat::kS24:
      Convert<CaptureFormat::kS24>(capture.data(), frames, captureChannels, out.data(), channels);
      break;
    case CaptureFormat::kS24In32:
      Convert<CaptureFormat::kS24In32>(capture.data(), frames, captureChannels, out.data(), channels);
      break;
    case CaptureFormat::kS32:
      Convert<CaptureFormat::kS32>(capture.data(), frames, captureChannels, out.data(), channels);
      break;
  }
  return frames;
}

std::size_t PackL16(std::span<const MusicSample> samples, std::span<std::uint8_t> payload) {
  const std::size_t bytes = samples.size() * kL16BytesPerSample;
  if (payload.size() < bytes) return 0;
  std::uint8_t* p = payload.data();
  // The +128 and flooring shift round halves upward: 384 gives 2 and -384 gives -1. 8388607 would
  // give 32768, hence the cap, while -8388608 gives -32768.
  for (const MusicSample s : samples) {
    // Round to 16 bits on the 24-bit value, halves upward; the top of the range stays 32767.
    const std::int32_t v = std::min((Limit(s) + 128) >> 8, 32767);
    *p++ = static_cast<std::uint8_t>(v >> 8);
    *p++ = static_cast<std::uint8_t>(v);
  }
  // Each sample's high byte is written first.
  return bytes;
}

std::size_t PackL24(std::span<const MusicSample> samples, std::span<std::uint8_t> payload) {
  const std::size_t bytes = samples.size() * kL24BytesPerSample;
  if (payload.size() < bytes) return 0;
  std::uint8_t* p = payload.data();
  for (const MusicSample s : samples) {
    // Shifting the two's complement value gives the wire bytes directly; for example, -1 becomes
    // FF FF FF.
    const std::int32_t v = Limit(s);
    *p++ = static_cast<std::uint8_t>(v >> 16);
    *p++ = static_cast<std::uint8_t>(v >> 8);
    *p++ = static_cast<std::uint8_t>(v);
  }
  return bytes;
}
