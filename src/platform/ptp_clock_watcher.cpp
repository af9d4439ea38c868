/*
 * Polls ptp4l through one management client on a background thread, keeping the latest state and
 * problem under a mutex for readers on any thread, and calls the listener only when the new state
 * differs from the one before. The constructor's first query fills the state before the thread
 * starts, so the thread's first comparison is made against that answer.
 */
#include "platform/ptp_clock_watcher.h"

#include <utility>

PtpClockWatcher::PtpClockWatcher(Config config, ChangeListener onChange)
    : config_(std::move(config)), onChange_(std::move(onChange)), client_(config_.socketPath, config_.domain) {
  state_ = client_.Query(config_.timeout, problem_);
  thread_ = std::jthread([this](std::stop_token stop) { Execute(std::move(stop)); });
}

PtpClockWatcher::~PtpClockWatcher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

PtpClockState PtpClockWatcher::State() const {
  std::lock_guard<std::mutex> lock(lock_);
  return state_;
}

std::string PtpClockWatcher::Problem() const {
  std::lock_guard<std::mutex> lock(lock_);
  return problem_;
}

void PtpClockWatcher::Execute(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any stopped;
  std::unique_lock<std::mutex> sleeping(m);
  auto next = std::chrono::steady_clock::now() + config_.interval;
  // A stop request ends the sleep at once.
  while (!stopped.wait_until(sleeping, stop, next, [] { return false; }) && !stop.stop_requested()) {
    next += config_.interval;
    // After a slow query or a stall, the schedule restarts one interval from now instead of firing
    // the missed questions back to back.
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + config_.interval;
    std::string problem;
    const PtpClockState now = client_.Query(config_.timeout, problem);
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      changed = !(now == state_);
      state_ = now;
      problem_ = problem;
    }
    if (changed && onChange_) onChange_(now, problem);
  }
}
