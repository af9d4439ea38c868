// Status of the service towards systemd, through libsystemd's sd_notify: readiness,
// stopping and the watchdog. When systemd did not ask for it (no NOTIFY_SOCKET, no
// WATCHDOG_USEC in the environment) every call here does nothing.
#pragma once

#include <chrono>
#include <cstdint>

// READY=1: the service has loaded its settings and its control port listens.
void NotifyReady();
// STOPPING=1: the service has begun its orderly shutdown.
void NotifyStopping();

// Sends WATCHDOG=1 from a loop that calls Tick() at NextDue() (or more often), at most once
// per half of the watchdog interval systemd set (WATCHDOG_USEC), so the service manager sees a
// ping well within every interval while the loop turns, and none once it stops turning.
class WatchdogFeeder {
public:
  WatchdogFeeder();
  void Tick();
  bool Enabled() const { return period_.count() > 0; }
  // When Tick() sends its next ping: time_point::max() without a watchdog.
  std::chrono::steady_clock::time_point NextDue() const;

private:
  std::chrono::microseconds period_{0};
  std::chrono::steady_clock::time_point last_{};
  bool sent_ = false;
};
