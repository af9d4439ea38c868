// When a lost stream is tried again: one pause after the attempt before began, the pause 1 s
// during the first minute of an outage and 5 s after that; at once when the sound system says
// that a device may be back. Wait() sleeps until then; nothing looks at a clock in between.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

class RetryTimer {
public:
  using Clock = std::chrono::steady_clock;
  // Sleeps until the time given or a sign that a device may be back (true); false at that
  // time or on a stop request.
  using DeviceWait = std::function<bool(Clock::time_point until, std::stop_token stop)>;

  static constexpr std::chrono::seconds kPause{1};
  static constexpr std::chrono::seconds kLatePause{5};
  static constexpr std::chrono::seconds kLateAfter{60};

  explicit RetryTimer(DeviceWait waitForDevice) : waitForDevice_(std::move(waitForDevice)) {}

  // An outage begins at now: the first attempt is due one pause later.
  void OutageBegins(Clock::time_point now) {
    outageStart_ = now;
    due_ = now + kPause;
  }
  // The attempt that began at `attempt` failed at now: the next is due one pause after it.
  void AttemptFailed(Clock::time_point attempt, Clock::time_point now) {
    due_ = attempt + (outageStart_ && now - *outageStart_ >= kLateAfter ? kLatePause : kPause);
  }
  void OutageEnds() { outageStart_.reset(); }
  // When the current outage began; empty while the stream is not lost.
  std::optional<Clock::time_point> OutageStart() const { return outageStart_; }

  // Sleeps until the next attempt is due or a device may be back; false on a stop request.
  bool Wait(std::stop_token stop) const {
    waitForDevice_(due_, stop);
    return !stop.stop_requested();
  }

private:
  DeviceWait waitForDevice_;
  std::optional<Clock::time_point> outageStart_;
  Clock::time_point due_{};
};
