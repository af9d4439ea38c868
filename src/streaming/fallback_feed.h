// The fallback file of a stream run: while the main source has dead air, the chunks the
// capture delivers are replaced by the file's audio (looped, at the capture's rate) before the
// chain, so the stream stays one stream; each switch is a short crossfade. Runs on the capture
// thread; Active may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/crossfade.h"
#include "platform/audio_file_source.h"

class FallbackFeed {
 public:
  // The file and the audio it is converted to (16-bit mono at sampleRate).
  struct Config {
    std::string path;
    unsigned sampleRate = 8000;
  };

  explicit FallbackFeed(Config config);

  // Opens the file; false when it cannot be played (FailureLine says why).
  bool Open();
  std::string FailureLine() const { return file_.FailureLine(); }

  // One captured chunk of the main source (16-bit mono PCM, changed in place): the file's
  // audio while wanted, with a fade at each change of wanted.
  void Process(std::uint8_t* data, std::size_t bytes, bool wanted);
  // The file is what goes out (a fade towards it counts).
  bool Active() const { return active_.load(std::memory_order_relaxed); }

  static constexpr unsigned kFadeMilliseconds = 30;

 private:
  void FillFromFile(std::size_t samples);

  AudioFileSource file_;
  Crossfade fade_;
  std::vector<std::int16_t> pending_;  // file samples not yet used
  std::vector<std::int16_t> fileChunk_;
  std::vector<std::int16_t> mainChunk_;
  bool playing_ = false;
  std::atomic<bool> active_{false};
  std::string path_;
};
