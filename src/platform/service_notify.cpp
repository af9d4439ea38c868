/*
 * Reports readiness, stopping and watchdog pings to systemd through sd_notify; WatchdogFeeder
 * pings at most once per half of the watchdog interval systemd set.
 */
#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

void NotifyReady() { sd_notify(0, "READY=1"); }

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

WatchdogFeeder::WatchdogFeeder() {
  std::uint64_t usec = 0;
  // > 0 only when WATCHDOG_USEC is set (and WATCHDOG_PID, if set, names this process).
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) period_ = std::chrono::microseconds(usec / 2);
}

void WatchdogFeeder::Tick() {
  if (!Enabled()) return;
  const auto now = std::chrono::steady_clock::now();
  // The first call always pings; after that, a WATCHDOG_USEC of 10 s leaves a 5 s gap between
  // pings.
  if (sent_ && now - last_ < period_) return;
  sd_notify(0, "WATCHDOG=1");
  last_ = now;
  sent_ = true;
}

std::chrono::steady_clock::time_point WatchdogFeeder::NextDue() const {
  if (!Enabled()) return std::chrono::steady_clock::time_point::max();
  if (!sent_) return std::chrono::steady_clock::now();
  return last_ + period_;
}
