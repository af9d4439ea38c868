// Sample formats of the level and filter stages: loading a sample into the arithmetic and
// storing a result back with the format's rounding and limits. Samples are little-endian.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace dspformat {

// 8-bit unsigned, 128 = zero.
struct U8 {
  static constexpr int kBytes = 1;
  static std::int32_t Load(const std::uint8_t* p) { return static_cast<std::int32_t>(*p) - 128; }
  static void StoreInt(std::uint8_t* p, std::int64_t v) {
    v = v < -128 ? -128 : (v > 127 ? 127 : v);
    *p = static_cast<std::uint8_t>(v + 128);
  }
};

// Signed 16-bit.
struct S16 {
  static constexpr int kBytes = 2;
  static std::int32_t Load(const std::uint8_t* p) {
    std::int16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  static void StoreInt(std::uint8_t* p, std::int64_t v) {
    const std::int16_t s =
        static_cast<std::int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
    std::memcpy(p, &s, 2);
  }
};

// Signed 24-bit, three bytes packed.
struct S24 {
  static constexpr int kBytes = 3;
  static std::int32_t Load(const std::uint8_t* p) {
    const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16);
    return static_cast<std::int32_t>(u << 8) >> 8;  // sign-extend from bit 23
  }
  static void StoreInt(std::uint8_t* p, std::int64_t v) {
    v = v < -8388608 ? -8388608 : (v > 8388607 ? 8388607 : v);
    const std::uint32_t u = static_cast<std::uint32_t>(v);
    p[0] = static_cast<std::uint8_t>(u);
    p[1] = static_cast<std::uint8_t>(u >> 8);
    p[2] = static_cast<std::uint8_t>(u >> 16);
  }
};

// Signed 32-bit; -2147483648 is never produced.
struct S32 {
  static constexpr int kBytes = 4;
  static std::int32_t Load(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static void StoreInt(std::uint8_t* p, std::int64_t v) {
    const std::int32_t s = static_cast<std::int32_t>(
        v < -2147483647LL ? -2147483647LL : (v > 2147483647LL ? 2147483647LL : v));
    std::memcpy(p, &s, 4);
  }
};

// 32-bit float.
struct F32 {
  static constexpr int kBytes = 4;
  static float Load(const std::uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static void Store(std::uint8_t* p, float v) { std::memcpy(p, &v, 4); }
};

}  // namespace dspformat
