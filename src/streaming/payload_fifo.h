// The payload FIFO between the processing chain (capture thread) and the sender (streamer
// thread): a ByteRing whose every call is made under one lock, held for that call only.
//
// It also keeps the time integral of its fill level on the stream clock, brought up to date at
// every write (a chunk's arrival), read and clear: the sender's pacer takes it to learn how
// much payload waited on average, free of the moment within a chunk period it looks. It keeps
// the time of the last write too: the pacer reads how early the newest payload came.
//
// The sender waits in WaitForMore for payload; a write wakes it only once enough is there, so
// the chunks that arrive while it sleeps for other reasons cost it nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "codecs/byte_ring.h"
#include "streaming/stream_clock.h"

class PayloadFifo {
 public:
  // clock: the stream clock (null: steady_clock); it must outlive the FIFO.
  explicit PayloadFifo(std::int32_t capacity, StreamClock* clock = nullptr)
      : clock_(clock ? *clock : ownClock_), fifo_(capacity), since_(clock_.Now()), lastWrite_(since_) {}

  void WriteBuffer(const void* data, std::int32_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    Accumulate();
    fifo_.WriteBuffer(data, bytes);
    ++writes_;
    lastWrite_ = clock_.Now();
    if (waiting_ && fifo_.DataLength() > wanted_) more_.notify_one();
  }
  // Waits until more than `bytes` wait in the FIFO (true), or until `until` or a stop request
  // (false). Real time only: a test clock does not move while this waits.
  bool WaitForMore(std::int32_t bytes, std::chrono::steady_clock::time_point until,
                   std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (fifo_.DataLength() > bytes) return true;
    waiting_ = true;
    wanted_ = bytes;
    const bool enough =
        more_.wait_until(lock, stop, until, [&] { return fifo_.DataLength() > bytes; });
    waiting_ = false;
    return enough && !stop.stop_requested();
  }
  std::int32_t ReadBuffer(void* data, std::int32_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    Accumulate();
    return fifo_.ReadBuffer(data, bytes);
  }
  std::int32_t DataLength() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fifo_.DataLength();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    Accumulate();
    fifo_.Clear();
  }

  // The integral of the fill level (byte-seconds) since the last call, up to now.
  double TakeLevelIntegral() {
    std::lock_guard<std::mutex> lock(mutex_);
    Accumulate();
    const double integral = integral_;
    integral_ = 0;
    return integral;
  }
  // When the last write came (the FIFO's creation before the first).
  StreamClock::time_point LastWrite() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastWrite_;
  }
  // Number of writes so far (chunks handed over).
  std::uint64_t Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

 private:
  void Accumulate() {
    const StreamClock::time_point now = clock_.Now();
    if (now > since_) {
      integral_ += fifo_.DataLength() * std::chrono::duration<double>(now - since_).count();
      since_ = now;
    }
  }

  StreamClock ownClock_;
  StreamClock& clock_;
  std::mutex mutex_;
  ByteRing fifo_;
  StreamClock::time_point since_;
  StreamClock::time_point lastWrite_;
  double integral_ = 0;
  std::uint64_t writes_ = 0;
  std::condition_variable_any more_;
  bool waiting_ = false;     // the sender waits in WaitForMore
  std::int32_t wanted_ = 0;  // for more than this many bytes
};
