// Stand-in for the platform's service framework.
//
// RunServiceHost runs the service body on a service thread of its own. SIGTERM and SIGINT
// ask it to stop: Terminated() turns true and the body, which polls it, shuts down and
// returns. The host then returns 0.
#pragma once

#include <atomic>
#include <functional>

class TServiceHost {
public:
  bool Terminated() const { return terminated_.load(); }
  void Terminate() { terminated_ = true; }
  // Handles pending control requests without waiting (signals are handled by their own
  // thread, so there is nothing left to do here).
  void ProcessRequests() {}
  // The body could not run: the process ends with a failure code, so systemd sees it.
  void ReportFailure() { exitCode_ = 1; }
  int ExitCode() const { return exitCode_.load(); }

private:
  std::atomic<bool> terminated_{false};
  std::atomic<int> exitCode_{0};
};

// Blocks SIGTERM and SIGINT in the calling thread and so in every thread it starts later.
// Call it before the first thread of the process is started (the log writer's, say): a stop
// signal that reaches a thread which does not block it ends the process at once.
void BlockStopSignals();

// Blocks SIGTERM/SIGINT, runs body(host) on a service thread, turns a signal into a stop
// request, and returns the exit code once the body has returned: 0, or 1 after ReportFailure.
int RunServiceHost(const std::function<void(TServiceHost&)>& body);
