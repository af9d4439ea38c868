// Measures of a test tone for the tests of the 48 kHz path: THD+N by a sine fit (a notch of no
// width: a tone at one steady frequency), THD+N by spectrum (the 20 Hz - 20 kHz band outside
// the tone's +-20 Hz, as an analyser's notch sees it, so the slow wander of a steered rate does
// not count), and the largest break in a sine (a sample dropped or repeated).
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace tone {

struct SineFit {
  double thdNoiseDb;      // everything but the sine, against the sine
  double cyclesPerFrame;  // the sine's frequency
};

// Residual power (per sample) of the best sine plus offset at f cycles per sample; the sine's
// power in *sinePower.
inline double SineResidual(const std::vector<double>& x, double f, double* sinePower = nullptr) {
  const double w = 2 * std::numbers::pi * f;
  double m[3][4] = {};
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double b[3] = {std::cos(w * static_cast<double>(n)), std::sin(w * static_cast<double>(n)), 1.0};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] += b[i] * b[j];
      m[i][3] += b[i] * x[n];
    }
  }
  for (int i = 0; i < 3; ++i)  // Gauss-Jordan on the normal equations
    for (int k = 0; k < 3; ++k) {
      if (k == i) continue;
      const double q = m[k][i] / m[i][i];
      for (int j = 0; j < 4; ++j) m[k][j] -= q * m[i][j];
    }
  const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], c = m[2][3] / m[2][2];
  double r = 0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double e = x[n] - a * std::cos(w * static_cast<double>(n)) - b * std::sin(w * static_cast<double>(n)) - c;
    r += e * e;
  }
  if (sinePower) *sinePower = (a * a + b * b) / 2;
  return r / static_cast<double>(x.size());
}

// The sine that fits x best within 0.5 % of f0 cycles per sample (a scan, then golden section).
inline SineFit FitSine(const std::vector<double>& x, double f0) {
  double lo = f0 * 0.995, hi = f0 * 1.005, best = f0, bestR = SineResidual(x, f0);
  for (int i = 0; i <= 200; ++i) {
    const double f = lo + (hi - lo) * i / 200;
    const double r = SineResidual(x, f);
    if (r < bestR) bestR = r, best = f;
  }
  const double step = (hi - lo) / 200;
  lo = best - step, hi = best + step;
  const double g = (std::sqrt(5.0) - 1) / 2;
  double a = hi - g * (hi - lo), b = lo + g * (hi - lo), ra = SineResidual(x, a), rb = SineResidual(x, b);
  for (int i = 0; i < 80; ++i) {
    if (ra < rb)
      hi = b, b = a, rb = ra, a = hi - g * (hi - lo), ra = SineResidual(x, a);
    else
      lo = a, a = b, ra = rb, b = lo + g * (hi - lo), rb = SineResidual(x, b);
  }
  double sine = 0;
  const double r = SineResidual(x, (lo + hi) / 2, &sine);
  return {10 * std::log10(r / sine), (lo + hi) / 2};
}

// In-place radix-2 FFT; the size is a power of two.
inline void Fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// THD+N of the tone near toneHz in the first 65536 samples of x at rate: the power between
// 20 Hz and 20 kHz outside toneHz +-20 Hz against the power within it, in dB. A Kaiser window
// (beta 20, side lobes below -140 dB) keeps the tone's own leakage out of the measure.
inline double NotchThdPlusNoiseDb(const std::vector<double>& x, double rate, double toneHz) {
  constexpr std::size_t kSize = 65536;
  constexpr double kBeta = 20;
  std::vector<std::complex<double>> a(kSize);
  const double norm = std::cyl_bessel_i(0.0, kBeta);
  for (std::size_t n = 0; n < kSize && n < x.size(); ++n) {
    const double r = 2.0 * static_cast<double>(n) / (kSize - 1) - 1;
    a[n] = x[n] * std::cyl_bessel_i(0.0, kBeta * std::sqrt(std::max(0.0, 1 - r * r))) / norm;
  }
  Fft(a);
  const double bin = rate / kSize;
  double tone = 0, rest = 0;
  for (std::size_t k = 1; k < kSize / 2; ++k) {
    const double hz = static_cast<double>(k) * bin;
    if (hz < 20 || hz > 20000) continue;
    (std::abs(hz - toneHz) <= 20 ? tone : rest) += std::norm(a[k]);
  }
  return 10 * std::log10(rest / tone);
}

// The largest break in a sine of f cycles per sample: |x[n] - 2 cos(w) x[n-1] + x[n-2]|, which
// is near zero for a sine and jumps where a sample is dropped or repeated.
inline double LargestBreak(const std::vector<double>& x, double f) {
  const double c = 2 * std::cos(2 * std::numbers::pi * f);
  double largest = 0;
  for (std::size_t n = 2; n < x.size(); ++n) largest = std::max(largest, std::abs(x[n] - c * x[n - 1] + x[n - 2]));
  return largest;
}

}  // namespace tone
