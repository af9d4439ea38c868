// Measures a test tone in raw audio on standard input, for the program tests of the 48 kHz
// path: THD+N (the 20 Hz - 20 kHz band outside the tone's +-20 Hz, against the tone) and the
// largest break of the sine (a sample dropped or repeated) of each channel.
//
//     tone_probe FORMAT CHANNELS TONE_HZ [RATE]      FORMAT: s32le, or l24 (RTP payload bytes)
//
// Prints one line per channel: "channel C: samples N thdn_db X break B amplitude A".
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tone_analysis.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tone_probe s32le|l24 CHANNELS TONE_HZ [RATE]\n");
    return 2;
  }
  const std::string format = argv[1];
  const int channels = std::atoi(argv[2]);
  const double toneHz = std::atof(argv[3]);
  const double rate = argc > 4 ? std::atof(argv[4]) : 48000;
  const std::vector<char> raw((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const std::size_t width = format == "l24" ? 3 : 4;
  const double fullScale = format == "l24" ? 8388608.0 : 2147483648.0;
  std::vector<std::vector<double>> x(static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i + width <= raw.size(); i += width) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(raw.data() + i);
    std::int32_t v;
    if (width == 3) {
      v = static_cast<std::int32_t>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8)) >> 8;
    } else {
      std::memcpy(&v, b, 4);
    }
    x[(i / width) % static_cast<std::size_t>(channels)].push_back(v / fullScale);
  }
  for (int c = 0; c < channels; ++c) {
    const auto& s = x[static_cast<std::size_t>(c)];
    double peak = 0;
    for (double v : s) peak = std::max(peak, std::abs(v));
    const double thdn = s.size() >= 65536 ? tone::NotchThdPlusNoiseDb(s, rate, toneHz) : 0.0;
    std::printf("channel %d: samples %zu thdn_db %.2f break %.3g amplitude %.4f\n", c, s.size(), thdn,
                tone::LargestBreak(s, toneHz / rate), peak);
  }
  return 0;
}
