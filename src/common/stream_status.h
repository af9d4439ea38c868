// What the stream is doing now, as the control protocol reports it: one board, written by the
// stream supervisor and read by whoever answers for the service. Thread-safe.
#pragma once

#include <atomic>

#include "common/settings.h"

class StreamStatusBoard {
public:
  void SetState(StreamState state) { state_.store(state); }
  StreamState State() const { return state_.load(); }

private:
  std::atomic<StreamState> state_{ssOff};
};
