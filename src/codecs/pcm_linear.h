// Linear PCM of the music chain: capture data into chain samples, chain samples into RTP L16
// and L24 payload.
//
// Chain samples are MusicSample (music_sample.h): signed 24-bit values right-aligned in
// std::int32_t, channels interleaved. L16 is 16-bit and L24 24-bit two's complement,
// big-endian (network order), channels interleaved in the same order as in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/music_sample.h"

// Sample layouts a recording device delivers; all little-endian.
enum class CaptureFormat : std::uint8_t {
  kS16,      // signed 16-bit, 2 bytes
  kS24,      // signed 24-bit, 3 bytes packed
  kS24In32,  // signed 24-bit in the low three bytes of a 4-byte word; the top byte is ignored
  kS32,      // signed 32-bit, 4 bytes; the low 8 bits are dropped
};

inline constexpr std::size_t kL16BytesPerSample = 2;
inline constexpr std::size_t kL24BytesPerSample = 3;

// Bytes of one sample of a capture format.
std::size_t CaptureBytesPerSample(CaptureFormat format);

// Converts the whole frames of `capture` (frames of `captureChannels` samples) into `out`, as
// frames of `channels` samples: a mono capture fills every channel, otherwise the channel
// counts must match. Converts as many frames as both sides hold; returns that number, 0 when
// the channel counts do not fit (1 or 2 channels; capture mono or equal).
std::size_t CaptureToMusic(CaptureFormat format, std::span<const std::uint8_t> capture,
                           int captureChannels, std::span<MusicSample> out, int channels);

// Writes every sample as L16: rounded to 16 bits (halves upward) and limited to -32768 ...
// 32767. Returns the bytes written (2 per sample); 0, writing nothing, when `payload` is
// too small.
std::size_t PackL16(std::span<const MusicSample> samples, std::span<std::uint8_t> payload);

// Writes every sample as L24, all 24 bits, limited to the 24-bit range. Returns the bytes
// written (3 per sample); 0, writing nothing, when `payload` is too small.
std::size_t PackL24(std::span<const MusicSample> samples, std::span<std::uint8_t> payload);
