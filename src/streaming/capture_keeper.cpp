#include "streaming/capture_keeper.h"

#include <algorithm>

#include "platform/thread_priority.h"

namespace {

// Fixed texts of the keeper: its log lines and the reasons it gives.
constexpr const char* kStalledPart = "the recording device delivered nothing for ";
constexpr const char* kLostLine = "Recording device lost (";
constexpr const char* kLostEnd = "), the fallback plays until it is back";
constexpr const char* kBackLine = "Recording device back";

constexpr auto kChunkPeriod = std::chrono::milliseconds(20);
// A stand-in more than this far behind its grid (a stalled machine) starts a new grid instead
// of catching up with a burst.
constexpr auto kLongestCatchUp = std::chrono::milliseconds(500);

}  // namespace

CaptureKeeper::CaptureKeeper(Config config, Parts parts, ChunkHandler onChunk)
    : config_(std::move(config)),
      parts_(std::move(parts)),
      onChunk_(std::move(onChunk)),
      silence_(CaptureChunkBytes(config_.layout)) {}

CaptureKeeper::~CaptureKeeper() {
  keeper_.request_stop();
  if (keeper_.joinable()) keeper_.join();
  standIn_.request_stop();
  if (standIn_.joinable()) standIn_.join();
  if (device_) device_->Close();
}

std::string CaptureKeeper::EndReason() const {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!endReason_.empty() || config_.standIn) return endReason_;
  }
  // Without a stand-in the device stays open until the run ends: it knows why it ended.
  return device_ ? device_->EndReason() : std::string();
}

void CaptureKeeper::OnDeviceChunk(std::uint64_t generation, std::uint8_t* data, std::size_t bytes) {
  if (generation != generation_.load()) return;  // a device given up on
  lastChunk_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  std::lock_guard<std::mutex> chunk(chunkLock_);
  if (!live_.load()) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      live_ = true;
    }
    changed_.notify_all();
  }
  onChunk_(data, bytes, true);
}

void CaptureKeeper::OnDeviceEnd(std::uint64_t generation) {
  if (generation != generation_.load()) return;
  {
    std::lock_guard<std::mutex> lock(lock_);
    deviceEnded_ = true;
  }
  changed_.notify_all();
  if (!config_.standIn) EndWithoutStandIn();
}

void CaptureKeeper::EndWithoutStandIn() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // ended_ makes onEnd_ run at most once.
    if (ended_) return;
    ended_ = true;
  }
  if (onEnd_) onEnd_();
}

std::unique_ptr<CaptureDevice> CaptureKeeper::OpenDevice(std::uint64_t generation, std::string& reason,
                                                         std::stop_token stop, bool* stopped) {
  std::unique_ptr<CaptureDevice> device = parts_.createCapture ? parts_.createCapture() : nullptr;
  // Making a device may take a while; a stop during it leaves the device shut.
  if (stop.stop_requested()) {
    if (stopped != nullptr) *stopped = true;
    return nullptr;
  }
  if (!device) {
    reason = kNoCaptureBackend;
    return nullptr;
  }
  // Both handlers carry this generation, fixed before the device opens.
  device->OnEnd([this, generation] { OnDeviceEnd(generation); });
  const bool opened = device->OpenLayout(
      config_.deviceName, config_.layout,
      [this, generation](std::uint8_t* data, std::size_t bytes) { OnDeviceChunk(generation, data, bytes); },
      parts_.log);
  if (opened) return device;
  reason = device->EndReason();
  return nullptr;
}

bool CaptureKeeper::Open(std::stop_token stop) {
  // The stall clock starts at the open attempt.
  lastChunk_.store(Clock::now().time_since_epoch().count());
  std::string reason;
  bool stopped = false;
  device_ = OpenDevice(generation_.load(), reason, stop, &stopped);
  if (stopped) return false;
  if (!config_.standIn) {
    // Its end comes through the device's end handler; a stalled device is the run's to see.
    if (device_) return true;
    std::lock_guard<std::mutex> lock(lock_);
    endReason_ = reason;
    ended_ = true;
    return false;
  }
  if (!device_) {
    // Lost from the start: the stand-in delivers while the device is opened again.
    {
      std::lock_guard<std::mutex> lock(lock_);
      endReason_ = reason;
    }
    if (parts_.log) parts_.log(kLostLine + reason + kLostEnd);
    // Any late callback carrying the failed device's generation is ignored from now on.
    generation_.fetch_add(1);
    StartStandIn(Clock::now());
  }
  keeper_ = std::jthread([this](std::stop_token stop) { Keep(std::move(stop)); });
  return true;
}

bool CaptureKeeper::WaitForLoss(std::stop_token stop, std::string& reason) {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    const Clock::time_point last(Clock::duration(lastChunk_.load(std::memory_order_relaxed)));
    const Clock::time_point stalledAt = last + config_.stallLimit;
    if (changed_.wait_until(lock, stop, stalledAt, [this] { return deviceEnded_; })) break;
    if (stop.stop_requested()) return false;
    const Clock::time_point now = Clock::now();
    // A timeout alone is no stall: chunks may have moved lastChunk_ on, and then the loop waits
    // for the new deadline.
    if (now - Clock::time_point(Clock::duration(lastChunk_.load(std::memory_order_relaxed))) >=
        config_.stallLimit) {
      // A stallLimit whose count is 3000 reads as 3 s.
      reason = kStalledPart + std::to_string(config_.stallLimit.count() / 1000) + " s";
      return true;
    }
  }
  lock.unlock();
  reason = device_ ? device_->EndReason() : std::string();
  return true;
}

void CaptureKeeper::Keep(std::stop_token stop) {
  bool lost = !device_;
  for (;;) {
    if (!lost) {
      std::string reason;
      if (!WaitForLoss(stop, reason)) return;
      // The device's chunks stop here; the stand-in continues its grid at once.
      generation_.fetch_add(1);
      {
        std::lock_guard<std::mutex> chunk(chunkLock_);
        live_ = false;
      }
      {
        std::lock_guard<std::mutex> lock(lock_);
        endReason_ = reason;
      }
      const Clock::time_point last(Clock::duration(lastChunk_.load(std::memory_order_relaxed)));
      StartStandIn(last + kChunkPeriod);
      if (parts_.log) parts_.log(kLostLine + reason + kLostEnd);
      device_->Close();
      device_.reset();
    }
    if (!Reopen(stop)) return;
    lost = false;
    if (parts_.log) parts_.log(kBackLine);
  }
}

bool CaptureKeeper::Reopen(std::stop_token stop) {
  RetryTimer retry(parts_.waitForDevice);
  retry.OutageBegins(Clock::now());
  for (;;) {
    if (!retry.Wait(stop)) return false;
    const Clock::time_point attempt = Clock::now();
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Cleared first, so an end from an earlier device cannot cut short the wait for this one.
      deviceEnded_ = false;
    }
    const std::uint64_t generation = generation_.fetch_add(1) + 1;
    std::string reason;
    device_ = OpenDevice(generation, reason);
    if (device_) {
      // Opened: the stand-in goes on until the device's first chunk.
      lastChunk_.store(Clock::now().time_since_epoch().count());
      std::unique_lock<std::mutex> lock(lock_);
      // The new device has up to stallLimit to deliver its first chunk or end.
      changed_.wait_until(lock, stop, Clock::now() + config_.stallLimit,
                          [this] { return live_.load() || deviceEnded_; });
      if (stop.stop_requested()) return false;
      if (live_) {
        lock.unlock();
        standIn_.request_stop();
        if (standIn_.joinable()) standIn_.join();
        return true;
      }
      lock.unlock();
      // Its generation is retired before closing, so late chunks from it are ignored.
      generation_.fetch_add(1);
      device_->Close();
      device_.reset();
    }
    retry.AttemptFailed(attempt, Clock::now());
  }
}

void CaptureKeeper::StartStandIn(Clock::time_point firstDue) {
  standIn_.request_stop();
  if (standIn_.joinable()) standIn_.join();
  standIn_ = std::jthread([this, firstDue](std::stop_token stop) { StandIn(std::move(stop), firstDue); });
}

void CaptureKeeper::StandIn(std::stop_token stop, Clock::time_point due) {
  FavourAudioThread();
  // A local mutex and a predicate that is never true: the wait ends only at the due time or on a
  // stop request.
  std::mutex m;
  std::condition_variable_any woken;
  while (!stop.stop_requested()) {
    const Clock::time_point now = Clock::now();
    if (due > now) {
      std::unique_lock<std::mutex> lock(m);
      if (woken.wait_until(lock, stop, due, [] { return false; }) || stop.stop_requested()) return;
    } else if (now - due > kLongestCatchUp) {
      due = now;
    }
    {
      std::lock_guard<std::mutex> chunk(chunkLock_);
      if (live_.load()) return;  // the device delivers again
      // Refilled each time because the handler receives the buffer as writable data.
      std::fill(silence_.begin(), silence_.end(), std::uint8_t{0});
      onChunk_(silence_.data(), silence_.size(), false);
    }
    due += kChunkPeriod;
  }
}
