// G.722 sub-band ADPCM encoder (64, 56 and 48 kbit/s; 16 kHz input with the transmit QMF, or
// 8 kHz input coding the lower sub-band only).
//
// The service runs it with 8 kHz input at 64 kbit/s: one code byte per input sample, the
// higher sub-band code of every byte fixed at 11. The encoder carries its predictor state from
// one call to the next and allocates nothing.
#pragma once

#include <cstdint>

// ADPCM state of one sub-band (the fixed-point quantities of G.722 blocks 1 to 4).
struct g722Band {
  std::int32_t est;
  std::int32_t pole_est;
  std::int32_t zero_est;
  std::int32_t rec[3];
  std::int32_t pole[3];
  std::int32_t pole_next[3];
  std::int32_t part[3];
  std::int32_t dq[7];
  std::int32_t zero[7];
  std::int32_t zero_next[7];
  std::int32_t sgn[7];
  std::int32_t log_scale;
  std::int32_t scale;
};

struct g722State {
  bool itu_test_mode;
  bool gpacked;
  bool eight_k;
  std::int32_t bits_per_sample;
  std::int32_t x[24];
  g722Band band[2];
  std::int32_t in_buffer;
  std::int32_t in_bits;
  std::int32_t out_buffer;
  std::int32_t out_bits;
};

class g722enc {
 public:
  // Bits of the `options` argument of g722_encode_init.
  static constexpr std::int32_t optSampleRate8000 = 0x0001;  // 8 kHz input, lower sub-band only
  static constexpr std::int32_t optPacked = 0x0002;          // pack 6- and 7-bit codes into bytes

  g722enc() = default;

  // rate 48000 -> 6-bit codes, 56000 -> 7-bit codes, anything else -> 8-bit codes.
  void g722_encode_init(std::int32_t rate, std::int32_t options);

  // Encodes `len` samples of `amp` into `g722_data` and returns the number of bytes written.
  // 8 kHz mode: one byte per sample. 16 kHz mode: one code per pair of samples (an odd last
  // sample is not encoded); packed codes fill fewer bytes, leftover bits wait for the next call.
  std::int32_t g722_encode(std::uint8_t* g722_data, const std::int16_t* amp, std::int32_t len);

  // `amp` limited to -32768 ... 32767.
  static constexpr std::int32_t saturate(std::int32_t amp) {
    return amp > 32767 ? 32767 : (amp < -32768 ? -32768 : amp);
  }
  // Arithmetic right shift: x divided by 2^y, rounded towards minus infinity.
  static constexpr std::int32_t asr(std::int32_t x, std::int32_t y) { return x >> y; }

  // Predictor update of one sub-band (0 lower, 1 higher) with the quantised difference d.
  void block4(int band, std::int32_t d);

  g722State s{};
};
