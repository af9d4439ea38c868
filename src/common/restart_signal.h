// A request to restart the stream, raised by the command handlers and taken by the service
// body. Raise() wakes the one waiter registered with OnRaise() at once; nobody polls it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

class RestartSignal {
public:
  // Any thread: marks the request and calls the waiter's handler.
  void Raise() {
    raised_ = true;
    std::lock_guard<std::mutex> lock(lock_);
    if (onRaise_) onRaise_();
  }
  // True once for every run of requests since the last call.
  bool Take() { return raised_.exchange(false); }
  bool Pending() const { return raised_.load(); }
  // The handler that Raise() calls (empty: none). It must not raise the signal itself.
  void OnRaise(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(lock_);
    onRaise_ = std::move(handler);
  }

private:
  std::atomic<bool> raised_{false};
  std::mutex lock_;
  std::function<void()> onRaise_;
};
