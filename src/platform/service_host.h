// Stand-in for the platform's service framework.
//
// RunServiceHost runs the service body on a service thread of its own and takes every
// signal a service manager or an admin sends, on one thread that sleeps in sigwaitinfo:
// - SIGTERM and SIGINT ask the body to stop: the host's stop token is requested, which wakes
//   the body wherever it waits on it. The host returns the exit code once the body returned.
// - SIGHUP asks for a reload: the reload handler the body set is called (a request that comes
//   before it is set is handed to it when it is set).
// - SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM are taken and ignored, so none of them ends the
//   process behind the body's back.
//
// The host also speaks for the service towards systemd (see service_notify.h): the body says
// when it is ready and when it stops, and its main loop keeps the watchdog fed by waking for
// NextWatchdogPing() and calling FeedWatchdog().
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>

#include "platform/service_notify.h"

class ServiceHost {
public:
  // Requested by SIGTERM and SIGINT.
  std::stop_token StopToken() const { return stop_.get_token(); }
  bool Terminated() const { return stop_.stop_requested(); }
  void Terminate() { stop_.request_stop(); }

  // Sets the handler of reload requests (SIGHUP); it runs on the signal thread and must only
  // hand the request on. Empty: requests are kept until a handler is set.
  void OnReloadRequest(std::function<void()> handler);
  void RequestReload();

  // When the watchdog wants its next ping (time_point::max() without a watchdog); the body's
  // loop wakes then and calls FeedWatchdog, so a loop that stops turning gets the service
  // restarted. FeedWatchdog never waits and sends no more than the watchdog asked for.
  std::chrono::steady_clock::time_point NextWatchdogPing() const { return watchdog_.NextDue(); }
  void FeedWatchdog() { watchdog_.Tick(); }
  // The body has loaded its settings and its control port listens.
  void ReportReady() { NotifyReady(); }
  // The body starts its orderly shutdown.
  void ReportStopping() { NotifyStopping(); }
  // The body could not run: the process ends with a failure code, so systemd sees it.
  void ReportFailure() { exitCode_ = 1; }
  int ExitCode() const { return exitCode_.load(); }

private:
  std::stop_source stop_;
  std::mutex reloadLock_;
  std::function<void()> onReload_;
  bool reloadPending_ = false;
  std::atomic<int> exitCode_{0};
  WatchdogFeeder watchdog_;
};

// Blocks every signal the host takes (see above) in the calling thread and so in every
// thread it starts later. Call it first thing in the program, before any thread exists (the
// log writer's, say): a signal that reaches a thread which does not block it ends the
// process at once.
void BlockServiceSignals();
// Undoes BlockServiceSignals, for a run of the program that does not become the service
// (the install switches) and for child processes, which inherit the blocked set.
void UnblockServiceSignals();

// Blocks the host's signals, runs body(host) on a service thread, turns signals into stop and
// reload requests, and returns the exit code once the body has returned: 0, or 1 after
// ReportFailure.
int RunServiceHost(const std::function<void(ServiceHost&)>& body);
