// What the stream is doing now, as the control protocol reports it: one board, written by the
// stream supervisor and read by whoever answers for the service. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/reference_clock.h"
#include "common/settings.h"

// Where the audio on the wire comes from.
enum class StreamSource : std::uint8_t { none, main, fallback };

// The figures of the stream as GETSTREAMSTATUS reports them.
struct StreamStatus {
  StreamState state = ssOff;
  StreamSource source = StreamSource::none;
  double levelRmsDbfs = -120.0;   // what goes out, over the last second
  double levelPeakDbfs = -120.0;
  std::uint64_t silentSeconds = 0;  // main source below the threshold; 0 while it has sound
  std::uint64_t packets = 0;        // RTP packets of this run
  std::uint64_t octets = 0;         // RTP payload octets of this run
  std::uint64_t runSeconds = 0;     // since this run's first packet
  std::uint64_t losses = 0;         // stream losses since the service started
  std::string lastLoss;             // the reason of the last one; empty if none
  StreamReferenceClock clock;       // the clock the stream's timestamps follow

  bool operator==(const StreamStatus&) const = default;
};

// The figures a stream run measures, once a second.
struct StreamRunFigures {
  double levelRmsDbfs = -120.0;
  double levelPeakDbfs = -120.0;
  std::uint64_t silentSeconds = 0;
  std::uint64_t packets = 0;
  std::uint64_t octets = 0;
  std::uint64_t runSeconds = 0;
};

class StreamStatusBoard {
public:
  void SetState(StreamState state) { state_.store(state); }
  StreamState State() const { return state_.load(); }

  // A run's latest figures; source main while it streams.
  void SetFigures(const StreamRunFigures& figures, StreamSource source) {
    std::lock_guard<std::mutex> lock(lock_);
    figures_ = figures;
    source_ = source;
  }
  // Where the audio sent comes from, as it changes.
  void SetSource(StreamSource source) {
    std::lock_guard<std::mutex> lock(lock_);
    source_ = source;
  }
  // No run sends: the figures of the run are cleared, the losses stay.
  void ClearFigures() {
    std::lock_guard<std::mutex> lock(lock_);
    figures_ = {};
    source_ = StreamSource::none;
  }
  // A stream loss with its reason.
  void AddLoss(const std::string& reason) {
    std::lock_guard<std::mutex> lock(lock_);
    ++losses_;
    lastLoss_ = reason;
  }

  // Everything at once, consistent.
  StreamStatus Snapshot() const {
    std::lock_guard<std::mutex> lock(lock_);
    StreamStatus s;
    s.state = state_.load();
    s.source = s.state == ssOff ? StreamSource::none : source_;
    s.levelRmsDbfs = figures_.levelRmsDbfs;
    s.levelPeakDbfs = figures_.levelPeakDbfs;
    s.silentSeconds = figures_.silentSeconds;
    s.packets = figures_.packets;
    s.octets = figures_.octets;
    s.runSeconds = figures_.runSeconds;
    s.losses = losses_;
    s.lastLoss = lastLoss_;
    return s;
  }

private:
  std::atomic<StreamState> state_{ssOff};
  mutable std::mutex lock_;
  StreamRunFigures figures_;
  StreamSource source_ = StreamSource::none;
  std::uint64_t losses_ = 0;
  std::string lastLoss_;
};
