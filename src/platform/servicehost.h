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

private:
  std::atomic<bool> terminated_{false};
};

// Blocks SIGTERM/SIGINT, runs body(host) on a service thread, turns a signal into a stop
// request, and returns the exit code once the body has returned.
int RunServiceHost(const std::function<void(TServiceHost&)>& body);
