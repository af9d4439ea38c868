// Level and filter stages of the 48 kHz music chain on interleaved chain samples, per channel:
// the same high-pass, low-pass and amplifier as the telephone formats (HighpassFilter,
// LowpassFilter, Amplifier working on 24-bit samples), each channel with its own filter state,
// results limited to the 24-bit range as the amplifier limits them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codecs/amplifier.h"
#include "codecs/highpass_filter.h"
#include "codecs/lowpass_filter.h"
#include "codecs/music_sample.h"

class MultichannelChain {
 public:
  // Fixed for the life of a stream.
  struct Config {
    int channels = 2;                           // 1 or 2; another count leaves blocks unchanged
    std::int32_t sampleRate = kMusicSampleRate;  // Hz
    bool filters = false;                       // run the high-pass and then the low-pass
    std::int32_t highpassCutoff = 200;          // ten-thousandths of half the sample rate
    std::int32_t lowpassCutoff = 5000;          // ten-thousandths of half the sample rate
    std::int32_t amplificationPercent = 100;    // 0 ... 200; 100 leaves the level unchanged
    std::size_t maxBlockFrames = 960;           // frames of the largest block, reserved up front
  };

  explicit MultichannelChain(const Config& config);

  // Runs the stages on the whole frames of `block` in place: the filters when switched on,
  // then the amplifier when the amplification is not 100 percent. State carries over to the
  // next block; a trailing partial frame is left unchanged.
  void Process(std::span<MusicSample> block);

  // Clears the filters' state of every channel.
  void Flush();

  const Config& Settings() const { return config_; }

 private:
  Config config_;
  HighpassFilter highpass_;
  LowpassFilter lowpass_;
  Amplifier amplify_;
  std::vector<std::uint8_t> packed_;  // the block as packed 24-bit samples for the stages
};
