#include "codecs/g711.h"

#include <bit>

// Both encoders work without branches, loops or tables per sample, so the compiler can run
// several samples at once. The segment and the four step bits of a magnitude m are read off
// the binary exponent and the top mantissa bits of m converted to float (exact, m < 2^24):
// bits >> 19 of the float is (127 + e) * 16 + (the four bits after m's leading one), where
// e + 1 is the bit length of m.

void LinearToULaw(std::int32_t count, const std::int16_t* input, std::uint8_t* output) {
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t x = input[i];
    const std::int32_t sign = x >> 31;  // -1 for negative samples, else 0
    // One's-complement magnitude in 14-bit units plus the mu-law bias of 33, clipped to 8191.
    std::int32_t m = ((x ^ sign) >> 2) + 33;
    m = m > 0x1FFF ? 0x1FFF : m;
    // m is 33 ... 8191, e is 5 ... 12, the segment is e - 4 and the step bits are
    // (m >> segment) & 15. The code (8 - segment) * 16 + 15 - step becomes 2239 - (bits >> 19).
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(m));
    const std::uint32_t code = 2239u - (bits >> 19);
    // Sign bit set for samples of zero or above.
    output[i] = static_cast<std::uint8_t>(code | (static_cast<std::uint32_t>(~sign) & 0x80u));
  }
}

void LinearToALaw(std::int32_t count, const std::int16_t* input, std::uint8_t* output) {
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t x = input[i];
    const std::int32_t sign = x >> 31;
    // One's-complement magnitude of the upper 12 bits (0 ... 2047).
    const std::int32_t ix = (x ^ sign) >> 4;
    // Below 16 (segment 0) the magnitude is the code. Above, e is 4 ... 10, the segment is
    // e - 3 and the step bits follow the leading one: (e - 3) * 16 + step == (bits >> 19) - 2080.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(ix));
    const std::uint32_t below16 = 0u - (static_cast<std::uint32_t>(ix - 16) >> 31);  // all ones when ix < 16
    const std::uint32_t code =
        (static_cast<std::uint32_t>(ix) & below16) | (((bits >> 19) - 2080u) & ~below16);
    // Sign bit set for samples of zero or above; even bits inverted on the line.
    output[i] = static_cast<std::uint8_t>((code | (static_cast<std::uint32_t>(~sign) & 0x80u)) ^ 0x55u);
  }
}
