// The clock the sender paces by: steady_clock, behind a seam so tests can run on fake time.
#pragma once

#include <chrono>
#include <thread>

class StreamClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~StreamClock() = default;
  virtual time_point Now() { return std::chrono::steady_clock::now(); }
  virtual void SleepUntil(time_point due) { std::this_thread::sleep_until(due); }
  void SleepFor(duration d) { SleepUntil(Now() + d); }
};
