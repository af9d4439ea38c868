// Samples of the 48 kHz music chain (L16, L24 and Opus streams).
//
// One sample is a signed 24-bit value held right-aligned in a std::int32_t: -8388608 ...
// 8388607, full scale 2^23. Channels are interleaved frame after frame (left, right). 24 bits
// carry an L24 stream from capture to the wire unchanged; 16-bit capture enters shifted up by
// 8 bits. Every stage of the chain keeps its results within the 24-bit range.
#pragma once

#include <cstdint>

using MusicSample = std::int32_t;

inline constexpr int kMusicSampleRate = 48000;            // Hz, every music format
inline constexpr int kMusicFramesPerMs = kMusicSampleRate / 1000;
inline constexpr int kMusicMaxChannels = 2;
inline constexpr MusicSample kMusicSampleMax = 8388607;   // 2^23 - 1
inline constexpr MusicSample kMusicSampleMin = -8388608;  // -2^23
inline constexpr float kMusicFullScale = 8388608.0f;      // 2^23, the value of 1.0 in float
