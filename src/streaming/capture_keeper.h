// The recording device of a stream run, kept or stood in for.
//
// The keeper opens the run's recording device and hands each captured chunk on. Without a
// stand-in, an end of the device is the end of the run, reported through the end handler (a
// device that just stops delivering is the run's to notice). With a stand-in (the run has a
// fallback to play), the run goes on: from the moment the device ends or has delivered
// nothing for the stall limit, chunks of silence
// marked as not live come on a steady 20 ms grid, continuing the device's own time line, while
// the keeper's thread opens the device again on the retry timer's schedule (at once on a sign
// that it may be back). The device's first chunk after that ends the stand-in. A device that
// cannot be opened at the start is lost from the start.
//
// Chunks reach the handler one at a time, from the capture thread or the stand-in's thread;
// the handler never runs on two threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture.h"
#include "streaming/retry_timer.h"

class CaptureKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  // One chunk; live: captured from the device (false: silence standing in for a lost device).
  using ChunkHandler = std::function<void(std::uint8_t* data, std::size_t bytes, bool live)>;

  // The device, the chunks it must deliver and whether a stand-in keeps the run going.
  struct Config {
    std::string deviceName;
    CaptureLayout layout;
    bool standIn = false;
    std::chrono::milliseconds stallLimit{5000};  // a device silent this long is lost
  };
  // The outside parts the keeper uses (the run's environment).
  struct Parts {
    std::function<std::unique_ptr<CaptureDevice>()> createCapture;  // null: none available
    RetryTimer::DeviceWait waitForDevice;
    CaptureDevice::LogHandler log;
  };

  CaptureKeeper(Config config, Parts parts, ChunkHandler onChunk);
  // Stops the stand-in and the keeper's thread and closes the device.
  ~CaptureKeeper();
  CaptureKeeper(const CaptureKeeper&) = delete;
  CaptureKeeper& operator=(const CaptureKeeper&) = delete;

  // Called once, on whichever thread learns it, when the device ends and nothing stands in;
  // it must not call back into the keeper.
  // Set it before Open.
  void OnEnd(std::function<void()> handler) { onEnd_ = std::move(handler); }

  // Opens the device and starts delivering. False without a stand-in when the device cannot
  // be opened (Ended(); EndReason() says why), and when stop was requested while the device
  // was being made (it stays shut; not Ended()).
  bool Open(std::stop_token stop);
  // Why the device ended or could not be opened; "" while it runs.
  std::string EndReason() const;
  bool Ended() const { return ended_.load(); }
  // Chunks come from the device now (false while the stand-in delivers).
  bool Live() const { return live_.load(); }

 private:
  // Opens a device, its chunks handed on under the given generation; null when it cannot
  // be opened (reason set).
  std::unique_ptr<CaptureDevice> OpenDevice(std::uint64_t generation, std::string& reason,
                                            std::stop_token stop = {}, bool* stopped = nullptr);
  void OnDeviceChunk(std::uint64_t generation, std::uint8_t* data, std::size_t bytes);
  void OnDeviceEnd(std::uint64_t generation);
  void EndWithoutStandIn();
  // The keeper's thread: watches the live device and brings a lost one back.
  void Keep(std::stop_token stop);
  // Waits until the live device ends or stalls; false on a stop request.
  bool WaitForLoss(std::stop_token stop, std::string& reason);
  // Opens the device again until its first chunk comes; false on a stop request.
  bool Reopen(std::stop_token stop);
  void StartStandIn(Clock::time_point firstDue);
  void StandIn(std::stop_token stop, Clock::time_point due);

  const Config config_;
  const Parts parts_;
  const ChunkHandler onChunk_;
  std::function<void()> onEnd_;

  std::mutex chunkLock_;  // one chunk at a time reaches onChunk_
  std::vector<std::uint8_t> silence_;

  mutable std::mutex lock_;
  std::condition_variable_any changed_;
  std::atomic<std::uint64_t> generation_{0};  // of the device open now; old ones' chunks are dropped
  bool deviceEnded_ = false;                 // the device of the current generation ended
  std::string endReason_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> live_{false};
  std::atomic<Clock::rep> lastChunk_{0};  // when the device last delivered (steady ticks)

  std::unique_ptr<CaptureDevice> device_;  // the keeper's thread's once it runs
  std::jthread standIn_;
  std::jthread keeper_;  // last: it ends before the members above go
};
