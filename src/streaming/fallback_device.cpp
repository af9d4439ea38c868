/*
 * Opens a second recording device as the run's fallback and buffers its chunks for the main
 * source's thread. Open checks the backend and the device name, fills a pool of spare buffers, and
 * then starts capture with OnChunk as the handler. OnChunk runs on the device's thread: it feeds
 * the chunk's level to the silence detector and queues a copy. Take runs on the main thread: it
 * hands out the front chunk and returns its buffer to the pool. lock_ guards the queue, the pool
 * and refilling_.
 */
#include "streaming/fallback_device.h"

#include <algorithm>
#include <cstring>

#include "streaming/source_monitor.h"

namespace {

// Fixed texts: the log line of a fallback device that cannot be opened, and its reasons.
constexpr const char* kFailurePart = "Fallback device \"";
constexpr const char* kFailureMiddle = "\" cannot be opened: ";
constexpr const char* kNotThere = "no recording device of that name";

// The detector gets the capture layout's sample rate, which matches the frame counts OnChunk feeds
// it.
SilenceDetector::Config DetectorConfig(const FallbackDevice::Config& c) {
  SilenceDetector::Config d;
  d.thresholdDbfs = c.thresholdDbfs;
  d.afterSeconds = c.afterSeconds;
  d.returnAfterSeconds = 0;
  d.sampleRate = c.layout.sampleRate;
  return d;
}

}  // namespace

FallbackDevice::FallbackDevice(Config config, std::unique_ptr<CaptureDevice> capture)
    : config_(std::move(config)), capture_(std::move(capture)), detector_(DetectorConfig(config_)) {}

FallbackDevice::~FallbackDevice() {
  if (capture_) capture_->Close();
}

bool FallbackDevice::Open(const std::vector<std::string>& names, CaptureDevice::LogHandler log) {
  std::string reason;
  if (!capture_) {
    reason = kNoCaptureBackend;
  } else if (config_.deviceName != kDefaultCaptureDevice &&
             std::find(names.begin(), names.end(), config_.deviceName) == names.end()) {
    // The capture layer would take the default device for a name it does not know.
    reason = kNotThere;
  } else {
    {
      std::lock_guard<std::mutex> lock(lock_);
      // The queue never holds more than kQueueChunks buffers, so one extra buffer means a spare is
      // always at hand while the queue has room. They are made before OpenLayout, so the first
      // chunk already finds them.
      for (std::size_t i = 0; i < kQueueChunks + 1; ++i)
        spare_.emplace_back(CaptureChunkBytes(config_.layout));
    }
    const bool opened = capture_->OpenLayout(
        config_.deviceName, config_.layout,
        [this](std::uint8_t* data, std::size_t bytes) { OnChunk(data, bytes); }, std::move(log));
    // open_ is set only on success, and HasSound checks it.
    if (opened) {
      open_ = true;
      return true;
    }
    reason = capture_->EndReason();
  }
  // For example, a device "Mic 2" that is not listed gives: Fallback device "Mic 2" cannot be
  // opened: no recording device of that name.
  failureLine_ = kFailurePart + config_.deviceName + kFailureMiddle + reason;
  return false;
}

void FallbackDevice::OnChunk(const std::uint8_t* data, std::size_t bytes) {
  const std::size_t sampleBytes = config_.layout.samples == CaptureSamples::s16 ? 2 : 4;
  // For example, 3840 bytes of stereo 32-bit audio are 480 frames. The max with 1 keeps a zero
  // channel count from dividing by zero.
  const std::size_t frames = bytes / sampleBytes / static_cast<std::size_t>(std::max(1, config_.layout.channels));
  detector_.Feed(MeasureChunk(data, bytes, config_.layout, levelScratch_).rmsDbfs, frames);
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<std::uint8_t> chunk;
  // A full queue reuses its oldest buffer rather than a spare, so the count of buffers stays
  // fixed.
  if (queue_.size() >= kQueueChunks) {
    chunk = std::move(queue_.front());  // the oldest goes: the main source's clock is slower
    queue_.pop_front();
  } else if (!spare_.empty()) {
    chunk = std::move(spare_.back());
    spare_.pop_back();
  }
  chunk.assign(data, data + bytes);
  queue_.push_back(std::move(chunk));
  // Reaching kRefillChunks ends refilling, so Take hands chunks out again.
  if (queue_.size() >= kRefillChunks) refilling_ = false;
}

bool FallbackDevice::Take(std::uint8_t* out, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(lock_);
  // While refilling, Take gives nothing even if one chunk is queued. Once the queue has run dry,
  // nothing goes out until two chunks wait again.
  if (refilling_ || queue_.empty()) {
    refilling_ = true;
    return false;
  }
  std::vector<std::uint8_t>& chunk = queue_.front();
  std::memcpy(out, chunk.data(), std::min(bytes, chunk.size()));
  // A short chunk is padded with zeros; a longer one is cut to bytes.
  if (chunk.size() < bytes) std::memset(out + chunk.size(), 0, bytes - chunk.size());
  spare_.push_back(std::move(chunk));
  queue_.pop_front();
  if (queue_.empty()) refilling_ = true;
  return true;
}

bool FallbackDevice::HasSound() const {
  // The device counts as having sound only while it is open, still delivering and not judged
  // silent by the detector.
  return open_.load() && capture_ && !capture_->Ended() && !detector_.Silent();
}
