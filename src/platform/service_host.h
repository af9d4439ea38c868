// Stand-in for the platform's service framework.
//
// RunServiceHost runs the service body on a service thread of its own and takes every
// signal a service manager or an admin sends, on one thread, with sigtimedwait:
// - SIGTERM and SIGINT ask the body to stop: Terminated() turns true and the body, which
//   polls it, shuts down and returns. The host then returns the exit code.
// - SIGHUP asks for a reload: TakeReloadRequest() answers true once.
// - SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM are taken and ignored, so none of them ends the
//   process behind the body's back.
//
// The host also speaks for the service towards systemd (see service_notify.h): the body says
// when it is ready and when it stops, and its main loop keeps the watchdog fed through
// ProcessRequests().
#pragma once

#include <atomic>
#include <functional>

#include "platform/service_notify.h"

class ServiceHost {
public:
  bool Terminated() const { return terminated_.load(); }
  void Terminate() { terminated_ = true; }
  // True once for every reload request (SIGHUP) since the last call.
  bool TakeReloadRequest() { return reloadRequested_.exchange(false); }
  void RequestReload() { reloadRequested_ = true; }
  // Called by the body's main loop on every round: keeps the service manager's watchdog fed,
  // so a loop that stops turning gets the service restarted. Never waits.
  void ProcessRequests() { watchdog_.Tick(); }
  // The body has loaded its settings and its control port listens.
  void ReportReady() { NotifyReady(); }
  // The body starts its orderly shutdown.
  void ReportStopping() { NotifyStopping(); }
  // The body could not run: the process ends with a failure code, so systemd sees it.
  void ReportFailure() { exitCode_ = 1; }
  int ExitCode() const { return exitCode_.load(); }

private:
  std::atomic<bool> terminated_{false};
  std::atomic<bool> reloadRequested_{false};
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
