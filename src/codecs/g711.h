// G.711 encoders: 16-bit linear PCM to mu-law and A-law octets, one byte per sample.
//
// Both are pure functions without tables or state. The octets come out in their transmitted
// form (mu-law: all bits inverted, so silence is 0xFF; A-law: even bits inverted, so silence
// is 0xD5), ready for an RTP payload (payload type 0 for mu-law, 8 for A-law).
#pragma once

#include <cstdint>

// Encodes `count` samples of `input` to mu-law into `output` (at least `count` bytes).
// A count of 0 or less writes nothing. Input and output must not overlap.
void LinearToULaw(std::int32_t count, const std::int16_t* input, std::uint8_t* output);

// Encodes `count` samples of `input` to A-law into `output` (at least `count` bytes).
// A count of 0 or less writes nothing. Input and output must not overlap.
void LinearToALaw(std::int32_t count, const std::int16_t* input, std::uint8_t* output);
