#include "codecs/g711.h"

void LinearToULaw(std::int32_t count, const std::int16_t* input, std::uint8_t* output) {
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t x = input[i];
    // One's-complement magnitude in 14-bit units plus the mu-law bias of 33.
    std::int32_t m = (x < 0 ? (~x >> 2) : (x >> 2)) + 33;
    if (m > 0x1FFF) m = 0x1FFF;
    std::int32_t seg = 1;
    for (std::int32_t t = m >> 6; t != 0; t >>= 1) ++seg;
    std::int32_t code = ((8 - seg) << 4) | (15 - ((m >> seg) & 15));
    if (x >= 0) code |= 0x80;
    output[i] = static_cast<std::uint8_t>(code);
  }
}

void LinearToALaw(std::int32_t count, const std::int16_t* input, std::uint8_t* output) {
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t x = input[i];
    // One's-complement magnitude of the upper 12 bits (0 ... 2047).
    std::int32_t ix = x < 0 ? (~x >> 4) : (x >> 4);
    if (ix > 15) {
      // Segments 1 to 7: the leading mantissa bit is implied by the segment number.
      std::int32_t iexp = 1;
      while (ix > 16 + 15) {
        ix >>= 1;
        ++iexp;
      }
      ix = (ix - 16) + (iexp << 4);
    }
    if (x >= 0) ix |= 0x80;
    output[i] = static_cast<std::uint8_t>(ix ^ 0x55);  // even bits inverted on the line
  }
}
