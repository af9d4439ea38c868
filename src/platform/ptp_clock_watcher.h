// Keeps what ptp4l says about the network's clock: asks it about once a second, on a thread
// of its own, and tells a listener whenever the answer changes (ptp4l answers or stops
// answering, another grandmaster, domain or time properties).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/ptp_management_client.h"

class PtpClockWatcher {
public:
  struct Config {
    std::string socketPath;                    // ptp4l's management socket
    int domain = 0;                            // the PTP domain ptp4l serves
    std::chrono::milliseconds interval{1000};  // between questions
    std::chrono::milliseconds timeout{300};    // for each answer
  };
  // Hears the new state and, when ptp4l did not answer, why; on the watcher's thread. It must
  // only take note (never call the watcher).
  using ChangeListener = std::function<void(const PtpClockState& state, const std::string& problem)>;

  // Asks once before it returns (State() holds that answer; the listener does not hear it),
  // then goes on on its thread.
  PtpClockWatcher(Config config, ChangeListener onChange);
  ~PtpClockWatcher();  // ends the thread
  PtpClockWatcher(const PtpClockWatcher&) = delete;
  PtpClockWatcher& operator=(const PtpClockWatcher&) = delete;

  // The latest answer; any thread.
  PtpClockState State() const;
  // Why the latest question went unanswered; empty when it was answered.
  std::string Problem() const;
  // What to add to the system clock to get the network's time, as last read; any thread.
  std::chrono::nanoseconds NetworkTimeOffset() const { return State().NetworkTimeOffset(); }

private:
  void Execute(std::stop_token stop);

  const Config config_;
  const ChangeListener onChange_;
  PtpManagementClient client_;  // used by the constructor, then by the thread only
  mutable std::mutex lock_;
  PtpClockState state_;  // under lock_
  std::string problem_;  // under lock_
  std::jthread thread_;  // last: it ends before the members above go
};
