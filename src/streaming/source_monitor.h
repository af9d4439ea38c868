// Watches the audio of a stream run on the capture thread: the main source's own level (before
// the chain amplifies it) feeds the dead-air detection, and what the chain sends (after
// amplification) feeds the level meter. The readings may be taken from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/level_meter.h"
#include "codecs/music_sample.h"
#include "codecs/silence_detector.h"
#include "platform/capture.h"

// The level of one captured chunk of layout (with two channels the louder one); scratch is
// working room for 32-bit samples, sized to the chunk on first use.
LevelReading MeasureChunk(const std::uint8_t* data, std::size_t bytes, const CaptureLayout& layout,
                          std::vector<std::int32_t>& scratch);

class SourceMonitor {
 public:
  // The audio watched and when it counts as dead air.
  struct Config {
    CaptureLayout layout;         // the captured chunks
    double thresholdDbfs = -50;   // RMS below this is quiet
    unsigned afterSeconds = 30;   // quiet this long is dead air; 0: detection off
    unsigned returnAfterSeconds = 5;
  };

  explicit SourceMonitor(Config config);

  // A chunk of the main source as captured.
  void BeforeChain(const std::uint8_t* data, std::size_t bytes);
  // The main source is lost: this chunk stands in for it. Its sound counts anew once it is back.
  void MainMissing();
  // The 16-bit mono chunk as the chain has processed it.
  void AfterChain(const std::uint8_t* data, std::size_t bytes);
  // The samples the music chain has made of a chunk (interleaved, the layout's channels).
  void AfterMusicChain(std::span<const MusicSample> samples);

  // The level of what goes out over the last whole second.
  LevelReading Level() const { return meter_.Reading(); }
  // Dead air on the main source.
  bool Silent() const { return detector_.Silent(); }
  // Whole seconds the main source has been quiet; 0 while it has sound.
  std::uint64_t SilentSeconds() const { return detector_.SilentSeconds(); }
  // Whether a fallback should play: from dead air or the loss of the main source on, until the
  // main source has had sound for returnAfterSeconds.
  bool FallbackWanted(bool onFallback) const {
    if (missing_) return true;
    return onFallback ? !detector_.MainSteady() : detector_.Silent();
  }

 private:
  CaptureLayout layout_;
  LevelMeter meter_;
  SilenceDetector detector_;
  std::vector<std::int32_t> scratch_;
  bool missing_ = false;  // capture thread only
};
