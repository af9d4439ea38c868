#include "codecs/g722_encoder.h"

#include <algorithm>

namespace {

// ITU-T G.722 tables.
// Lower sub-band decision levels (used with indices 1 to 29).
constexpr std::int32_t q6[32] = {0,    35,   72,   110,  150,  190,  233,  276,  323,  370,  422,
                                 473,  530,  587,  650,  714,  786,  858,  940,  1023, 1121, 1219,
                                 1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0,    0};
// Lower sub-band codes for negative and positive differences.
constexpr std::int32_t iln[32] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                                  18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  0};
constexpr std::int32_t ilp[32] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                                  46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 0};
constexpr const std::int32_t* kLowCodes[2] = {ilp, iln};  // by "difference is negative"
// 4-bit inverse quantiser of the lower sub-band.
constexpr std::int32_t qm4[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                                  20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
constexpr std::int32_t rl42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr std::int32_t wl[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
// Scale factors.
constexpr std::int32_t ilb[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383,
                                  2435, 2489, 2543, 2599, 2656, 2714, 2774, 2834,
                                  2896, 2960, 3025, 3091, 3158, 3228, 3298, 3371,
                                  3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};
// Higher sub-band: inverse quantiser, codes, mapping and log-scale increments.
constexpr std::int32_t qm2[4] = {-7408, -1616, 7408, 1616};
constexpr std::int32_t ihn[3] = {0, 1, 0};
constexpr std::int32_t ihp[3] = {0, 3, 2};
constexpr std::int32_t rh2[4] = {2, 1, 2, 1};
constexpr std::int32_t wh[3] = {0, -214, 798};
// Transmit QMF coefficients (the 24 taps are these 12 mirrored).
constexpr std::int32_t qmf_coeffs[12] = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};

// Step size from a log scale factor: ilb[bits 6..10] shifted by `bias` - (log_scale >> 11).
constexpr std::int32_t ScaleFromLog(std::int32_t log_scale, std::int32_t bias) {
  const std::int32_t wd1 = g722enc::asr(log_scale, 6) & 31;
  const std::int32_t wd2 = bias - g722enc::asr(log_scale, 11);
  const std::int32_t wd3 = wd2 < 0 ? (ilb[wd1] << -wd2) : g722enc::asr(ilb[wd1], wd2);
  return wd3 << 2;
}

// Block 4 of a sub-band: reconstruction, pole and zero predictor updates, new estimate.
inline void Block4(g722Band& b, std::int32_t d) {
  constexpr auto asr = g722enc::asr;
  constexpr auto saturate = g722enc::saturate;

  // RECONS and PARREC
  b.dq[0] = d;
  b.rec[0] = saturate(b.est + d);
  b.part[0] = saturate(b.zero_est + d);

  // UPPOL2
  b.sgn[0] = asr(b.part[0], 15);
  b.sgn[1] = asr(b.part[1], 15);
  b.sgn[2] = asr(b.part[2], 15);
  std::int32_t wd1 = saturate(b.pole[1] * 4);
  std::int32_t wd2 = b.sgn[0] == b.sgn[1] ? -wd1 : wd1;
  if (wd2 > 32767) wd2 = 32767;
  std::int32_t wd3 = asr(wd2, 7) + (b.sgn[0] == b.sgn[2] ? 128 : -128) + asr(b.pole[2] * 32512, 15);
  if (wd3 > 12288)
    wd3 = 12288;
  else if (wd3 < -12288)
    wd3 = -12288;
  b.pole_next[2] = wd3;

  // UPPOL1
  b.sgn[0] = asr(b.part[0], 15);
  b.sgn[1] = asr(b.part[1], 15);
  b.pole_next[1] = saturate((b.sgn[0] == b.sgn[1] ? 192 : -192) + asr(b.pole[1] * 32640, 15));
  const std::int32_t limit = saturate(15360 - b.pole_next[2]);
  if (b.pole_next[1] > limit)
    b.pole_next[1] = limit;
  else if (b.pole_next[1] < -limit)
    b.pole_next[1] = -limit;

  // UPZERO, DELAYA and FILTEZ in one pass from the oldest tap down: each tap's new zero
  // coefficient is formed, the difference history moves up by one, and the tap's term of the
  // zero-section estimate is added. Element by element, so no history is read back as a wider
  // word than it was written.
  wd1 = d == 0 ? 0 : 128;
  b.sgn[0] = asr(d, 15);
  std::int32_t sum = 0;
  for (int i = 6; i > 0; --i) {
    b.sgn[i] = asr(b.dq[i], 15);
    const std::int32_t zero =
        saturate((b.sgn[i] == b.sgn[0] ? wd1 : -wd1) + asr(b.zero[i] * 32640, 15));
    const std::int32_t dq = b.dq[i - 1];
    b.zero_next[i] = zero;
    b.zero[i] = zero;
    b.dq[i] = dq;
    sum += asr(zero * saturate(dq * 2), 15);
  }
  b.zero_est = saturate(sum);

  b.rec[2] = b.rec[1];
  b.rec[1] = b.rec[0];
  b.part[2] = b.part[1];
  b.part[1] = b.part[0];
  b.pole[1] = b.pole_next[1];
  b.pole[2] = b.pole_next[2];

  // FILTEP
  b.pole_est = saturate(asr(b.pole[1] * saturate(b.rec[1] * 2), 15) +
                        asr(b.pole[2] * saturate(b.rec[2] * 2), 15));

  // PREDIC
  b.est = saturate(b.pole_est + b.zero_est);
}

// Lower sub-band quantiser: the first i in 1 ... 29 with wd < (q6[i] * scale) >> 12, or 30.
// With W = (wd + 1) * 4096 and scale > 0:
//   wd >= (q6[i] * scale) >> 12  <=>  q6[i] * scale < W  <=>  q6[i] <= (W - 1) / scale,
// and as the levels grow with i, the answer is one more than the number of levels up to
// r = (W - 1) / scale. That is one multiplication by the scale's reciprocal and one table
// look-up instead of a scan that ends at an unpredictable place.
struct LevelCountTable {
  std::uint8_t count[2920];  // count[r]: levels q6[1 ... 29] that are <= r
};

constexpr LevelCountTable MakeLevelCountTable() {
  LevelCountTable t{};
  std::int32_t n = 0;
  for (std::int32_t r = 0; r < 2920; ++r) {
    while (n < 29 && q6[n + 1] <= r) ++n;
    t.count[r] = static_cast<std::uint8_t>(n);
  }
  return t;
}

constexpr LevelCountTable kLevelCount = MakeLevelCountTable();

// Reciprocal of a scale for exact division of W - 1 (below 2^27): with m = 2^42 div scale + 1,
// (n * m) >> 42 == n div scale for every n < 2^27 and scale <= 2^15 (the error term n * (m -
// 2^42 / scale) / 2^42 stays below 2^-15 <= 1 / scale). The lower band's scale is at least 32,
// so n * m fits in 64 bits. 0 stands for a scale of 0 or less (only before initialisation).
constexpr std::uint64_t ScaleReciprocal(std::int32_t scale) {
  return scale > 0 ? (std::uint64_t{1} << 42) / static_cast<std::uint64_t>(scale) + 1 : 0;
}

// Reciprocals of every lower-band scale, by log_scale >> 6 (0 ... 288).
struct ReciprocalTable {
  std::uint64_t m[289];
};

constexpr ReciprocalTable MakeReciprocalTable() {
  ReciprocalTable t{};
  for (std::int32_t k = 0; k < 289; ++k) t.m[k] = ScaleReciprocal(ScaleFromLog(k << 6, 8));
  return t;
}

constexpr ReciprocalTable kLowReciprocal = MakeReciprocalTable();

inline std::int32_t QuantiserLevel(std::int32_t wd, std::uint64_t reciprocal) {
  if (reciprocal == 0) return 30;  // scale 0: every level is 0
  const std::uint64_t r = (static_cast<std::uint64_t>(((wd + 1) << 12) - 1) * reciprocal) >> 42;
  return kLevelCount.count[r < 2919 ? r : 2919] + 1;
}

}  // namespace

void g722enc::block4(int band, std::int32_t d) { Block4(s.band[band], d); }

void g722enc::g722_encode_init(std::int32_t rate, std::int32_t options) {
  if (rate == 48000)
    s.bits_per_sample = 6;
  else if (rate == 56000)
    s.bits_per_sample = 7;
  else
    s.bits_per_sample = 8;
  if (options & optSampleRate8000) s.eight_k = true;
  s.gpacked = (options & optPacked) != 0 && s.bits_per_sample != 8;
  s.band[0].scale = 32;
  s.band[1].scale = 8;
}

std::int32_t g722enc::g722_encode(std::uint8_t* g722_data, const std::int16_t* amp,
                                  std::int32_t len) {
  std::int32_t n = 0;
  std::int32_t xlow = 0;
  std::uint64_t lowReciprocal = ScaleReciprocal(s.band[0].scale);
  std::int32_t xhigh = 0;
  // In the 16 kHz mode samples are taken in pairs; an odd last sample is left out.
  const std::int32_t step = s.eight_k ? 1 : 2;
  for (std::int32_t j = 0; j + step <= len; j += step) {
    if (s.eight_k) {
      xlow = asr(amp[j], 1);
    } else {
      // Transmit QMF
      for (int i = 0; i < 22; ++i) s.x[i] = s.x[i + 2];
      s.x[22] = amp[j];
      s.x[23] = amp[j + 1];
      std::int32_t sumodd = 0;
      std::int32_t sumeven = 0;
      for (int i = 0; i < 12; ++i) {
        sumodd += s.x[2 * i] * qmf_coeffs[i];
        sumeven += s.x[2 * i + 1] * qmf_coeffs[11 - i];
      }
      xlow = asr(sumeven + sumodd, 14);
      xhigh = asr(sumeven - sumodd, 14);
    }

    // Block 1L, SUBTRA and QUANTL
    g722Band& low = s.band[0];
    const std::int32_t el = saturate(xlow - low.est);
    // -(el + 1) for negative el is its one's complement; the sign picks the code table.
    std::int32_t wd = el ^ asr(el, 31);
    const std::int32_t i = QuantiserLevel(wd, lowReciprocal);
    const std::int32_t ilow = kLowCodes[el < 0][i];

    // Block 2L, INVQAL
    const std::int32_t ril = asr(ilow, 2);
    const std::int32_t dlow = asr(low.scale * qm4[ril], 15);

    // Block 3L, LOGSCL and SCALEL
    const std::int32_t log_scale = std::clamp(asr(low.log_scale * 127, 7) + wl[rl42[ril]], 0, 18432);
    low.log_scale = log_scale;
    low.scale = ScaleFromLog(log_scale, 8);
    lowReciprocal = kLowReciprocal.m[log_scale >> 6];

    Block4(low, dlow);

    std::int32_t code;
    if (s.eight_k) {
      // The higher sub-band code is fixed at 11.
      code = asr(ilow | 0xC0, 8 - s.bits_per_sample);
    } else {
      // Block 1H, SUBTRA and QUANTH
      g722Band& high = s.band[1];
      const std::int32_t eh = saturate(xhigh - high.est);
      wd = eh >= 0 ? eh : -(eh + 1);
      const std::int32_t mih = wd >= asr(high.scale * 564, 12) ? 2 : 1;
      const std::int32_t ihigh = eh < 0 ? ihn[mih] : ihp[mih];

      // Block 2H, INVQAH
      const std::int32_t dhigh = asr(high.scale * qm2[ihigh], 15);

      // Block 3H, LOGSCH and SCALEH
      const std::int32_t hlog = std::clamp(asr(high.log_scale * 127, 7) + wh[rh2[ihigh]], 0, 22528);
      high.log_scale = hlog;
      high.scale = ScaleFromLog(hlog, 10);

      Block4(high, dhigh);
      code = asr((ihigh << 6) | ilow, 8 - s.bits_per_sample);
    }

    if (s.gpacked) {
      s.out_buffer |= code << s.out_bits;
      s.out_bits += s.bits_per_sample;
      if (s.out_bits >= 8) {
        g722_data[n++] = static_cast<std::uint8_t>(s.out_buffer & 0xFF);
        s.out_bits -= 8;
        s.out_buffer = asr(s.out_buffer, 8);
      }
    } else {
      g722_data[n++] = static_cast<std::uint8_t>(code);
    }
  }
  return n;
}
