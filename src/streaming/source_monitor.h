// Watches the audio of a stream run on the capture thread: the main source's own level (before
// the chain amplifies it) feeds the dead-air detection, and what the chain sends (after
// amplification) feeds the level meter. The readings may be taken from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/level_meter.h"
#include "codecs/silence_detector.h"

class SourceMonitor {
 public:
  // The audio watched and when it counts as dead air.
  struct Config {
    unsigned sampleRate = 8000;   // frames per second of the 16-bit mono chunks
    double thresholdDbfs = -50;   // RMS below this is quiet
    unsigned afterSeconds = 30;   // quiet this long is dead air; 0: detection off
    unsigned returnAfterSeconds = 5;
  };

  explicit SourceMonitor(Config config);

  // A chunk of the main source as captured (16-bit mono PCM).
  void BeforeChain(const std::uint8_t* data, std::size_t bytes);
  // The same chunk as the chain has processed it.
  void AfterChain(const std::uint8_t* data, std::size_t bytes);

  // The level of what goes out over the last whole second.
  LevelReading Level() const { return meter_.Reading(); }
  // Dead air on the main source.
  bool Silent() const { return detector_.Silent(); }
  // Whole seconds the main source has been quiet; 0 while it has sound.
  std::uint64_t SilentSeconds() const { return detector_.SilentSeconds(); }
  // Whether a fallback should play: from dead air on, until the main source has had sound for
  // returnAfterSeconds.
  bool FallbackWanted(bool onFallback) const {
    return onFallback ? !detector_.MainSteady() : detector_.Silent();
  }

 private:
  LevelMeter meter_;
  SilenceDetector detector_;
};
