// A second recording device as the fallback of a stream run. It is opened with the run and
// captures in the run's layout on a capture thread of its own; its chunks wait in a short
// queue until the run's chain takes them, one for each chunk of the main source (so the two
// devices' clocks may differ a little: a full queue drops its oldest chunk, an empty one gives
// silence until it holds two again). Its own dead air is watched with the run's threshold, so
// that a silent fallback device can give way to the fallback file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/silence_detector.h"
#include "platform/capture.h"

class FallbackDevice {
 public:
  // The device and how its dead air is told.
  struct Config {
    std::string deviceName;
    CaptureLayout layout;
    double thresholdDbfs = -50;
    unsigned afterSeconds = 30;  // 0: never silent
  };

  // capture: the device object to open (null: no backend; Open then fails).
  FallbackDevice(Config config, std::unique_ptr<CaptureDevice> capture);
  ~FallbackDevice();
  FallbackDevice(const FallbackDevice&) = delete;
  FallbackDevice& operator=(const FallbackDevice&) = delete;

  // Opens the device; names: the recording devices there are now (a name not among them
  // cannot be opened). False when it cannot be opened: FailureLine() names it and says why.
  bool Open(const std::vector<std::string>& names, CaptureDevice::LogHandler log);
  std::string FailureLine() const { return failureLine_; }

  // The next queued chunk into out (the bytes of one chunk); false, and out untouched, when
  // none is there. Runs on the main source's thread.
  bool Take(std::uint8_t* out, std::size_t bytes);
  // The device delivers and has no dead air.
  bool HasSound() const;

  static constexpr std::size_t kQueueChunks = 4;
  static constexpr std::size_t kRefillChunks = 2;

 private:
  void OnChunk(const std::uint8_t* data, std::size_t bytes);

  const Config config_;
  std::unique_ptr<CaptureDevice> capture_;
  SilenceDetector detector_;  // fed on the device's thread
  std::vector<std::int32_t> levelScratch_;
  std::mutex lock_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;  // chunk buffers to use again
  bool refilling_ = true;
  std::atomic<bool> open_{false};
  std::string failureLine_;
};
