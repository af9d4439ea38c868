// The clock the sender paces by: steady_clock, behind a seam so tests can run on fake time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

class StreamClock {
public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~StreamClock() = default;
  virtual time_point Now() { return std::chrono::steady_clock::now(); }
  // Sleeps until due, or until stop is requested; false when stop was requested.
  virtual bool SleepUntil(time_point due, std::stop_token stop = {}) {
    std::mutex m;
    std::condition_variable_any woken;
    std::unique_lock<std::mutex> lock(m);
    woken.wait_until(lock, stop, due, [] { return false; });
    return !stop.stop_requested();
  }
  bool SleepFor(duration d, std::stop_token stop = {}) { return SleepUntil(Now() + d, stop); }
};
