// Stream supervisor: owns the stream while streaming is on.
//
// The service body makes one supervisor per stream start and replaces it on every restart.
// The supervisor carries the stream in stream runs, one after the other, each from the same
// configuration: a run that ends on its own (capture lost or failed, device busy or missing,
// set-up error, a device that delivers nothing) is followed by a new one on the retry timer's
// schedule, until one delivers again or the supervisor is stopped. Its thread sleeps while a
// run streams and wakes when the run ends, when an attempt is due and when it is asked to
// stop. It keeps the stream's state on the status board.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/stream_status.h"
#include "streaming/retry_timer.h"
#include "streaming/stream_run.h"

class StreamSupervisor {
public:
  // Starts the supervisor's thread before returning. status: the board it keeps up to date
  // (it must outlive the supervisor). The environment gives the runs' outside parts; empty
  // means the real ones (tests pass fakes).
  StreamSupervisor(StreamRunConfig config, StreamStatusBoard& status,
                   StreamEnvironment environment = {});
  ~StreamSupervisor();  // Stop()

  StreamSupervisor(const StreamSupervisor&) = delete;
  StreamSupervisor& operator=(const StreamSupervisor&) = delete;

  // Asks the stream to end; returns at once.
  void RequestStop() { thread_.request_stop(); }
  // Asks the stream to end and waits until it has: its device is closed once this returns.
  void Stop();
  // The supervisor's thread has ended.
  bool Finished() const { return finished_.load(); }

  // Failed attempts of one outage that get a log line of their own.
  static constexpr int kLoggedRetries = 3;

private:
  using Clock = std::chrono::steady_clock;
  struct RunEnd {
    bool stopped = false;    // asked to stop
    bool delivered = false;  // packets went out during the run
    std::string reason;      // why it ended on its own
  };

  void Execute(std::stop_token stop);
  RunEnd RunStream(bool holdLines, std::stop_token stop);
  // Events of the current run, on its thread.
  void OnDelivering();
  void OnRunEnded(const std::string& reason);
  void OnDeadAir(bool silent, std::uint64_t seconds);
  void OnFallback(FeedInput input);
  // Streaming, Silent or Fallback, as the run's events say.
  StreamState SendingState() const;
  void Log(const std::string& line) const;
  // Lines of a stream run that may fail are held until it delivers, and dropped if it does
  // not: a stream that keeps failing writes the supervisor's lines only.
  void StreamLine(const std::string& line);
  void ReleaseHeldLines(bool write);

  const StreamRunConfig config_;
  StreamStatusBoard& status_;
  const StreamEnvironment environment_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> silent_{false};  // the current run's main source has dead air
  std::atomic<bool> fallback_{false};  // the current run sends its fallback

  // Shared between the supervisor's thread and the current run's threads.
  std::mutex lock_;
  std::condition_variable_any runEnded_;
  bool ended_ = false;       // the current run has ended
  std::string endReason_;    // and why
  bool delivered_ = false;   // the current run has sent packets
  RetryTimer retry_;
  int failedRetries_ = 0;
  bool holding_ = false;
  std::vector<std::string> held_;

  std::jthread thread_;  // last: it ends before the members above go
};
