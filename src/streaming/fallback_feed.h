// The fallback of a stream run: while the main source has dead air or is lost, the chunks that
// reach the chain are replaced by the fallback's audio before the chain, so the stream stays one
// stream. The fallback is a second recording device, a file (looped, converted to the chunks'
// rate and channels), or both: the device while it delivers sound, else the file. Each switch
// is a short crossfade. Runs on the thread that delivers the chunks; Active and Input may be
// read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codecs/crossfade.h"
#include "platform/audio_file_source.h"
#include "platform/capture.h"
#include "streaming/fallback_device.h"

// Where the audio that goes out comes from.
enum class FeedInput : std::uint8_t { main, device, file };

class FallbackFeed {
 public:
  // The file (empty: none) and the chunks' layout.
  struct Config {
    std::string path;
    CaptureLayout layout;
  };

  // device: the fallback device, open, or null; it outlives the feed.
  FallbackFeed(Config config, FallbackDevice* device);

  // Opens the file when there is one; false when it cannot be played (FailureLine says why).
  bool OpenFile();
  std::string FailureLine() const { return file_.FailureLine(); }
  // There is something to fall back on: a device or a file that plays.
  bool Usable() const { return device_ != nullptr || file_.Playing(); }

  // One chunk of the main source (changed in place): the fallback's audio while wanted, with a
  // fade at each change of what goes out.
  void Process(std::uint8_t* data, std::size_t bytes, bool wanted);
  // The fallback is what goes out (a fade towards it counts).
  bool Active() const { return Input() != FeedInput::main; }
  FeedInput Input() const { return input_.load(std::memory_order_relaxed); }

  static constexpr unsigned kFadeMilliseconds = 30;

 private:
  // The chunk of one input, as 24-bit samples.
  std::span<const std::int32_t> Samples(FeedInput input, std::size_t samples);

  const CaptureLayout layout_;
  const std::string path_;
  FallbackDevice* device_;
  AudioFileSource file_;
  Crossfade fade_;
  FeedInput from_ = FeedInput::main;  // the input faded out (while the fade runs)
  std::atomic<FeedInput> input_{FeedInput::main};
  std::vector<std::uint8_t> deviceChunk_;
  bool deviceFresh_ = false;  // deviceChunk_ holds this chunk's audio of the device
  std::vector<std::int32_t> main_, device24_, out_;
};
