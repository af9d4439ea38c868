// Stream controller: owns the stream while streaming is on.
//
// The service body creates one controller per stream start and replaces it on every restart.
// It sets lstopped to ask the stream to end and polls lsendfinished, which the controller sets
// as its last act. A stream run that ends on its own (capture lost or failed, device busy or
// missing, set-up error, a device that delivers nothing) is started again by the controller,
// once a second during the first minute of the outage and every 5 s after that, until it
// delivers again or the controller is stopped. The controller keeps StreamState truthful.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "streaming/stream_run.h"
#include "streaming/rtp_destination.h"

class StreamSupervisor {
public:
  // Starts the controller's thread before returning. The environment gives the streamer's
  // outside parts; empty means the real ones (tests pass fakes).
  static std::unique_ptr<StreamSupervisor> CreateIt(const std::string& multicastip,
                                                        std::int32_t multicastport,
                                                        const std::string& interfaceip,
                                                        std::int32_t ttl,
                                                        AudioFormatCode audioformat,
                                                        const std::string& audiofile,
                                                        bool enabledsp,
                                                        std::int32_t amplification,
                                                        bool rununtilstopped,
                                                        StreamEnvironment environment = {});
  ~StreamSupervisor();  // waits for the thread, then releases the streamer

  StreamSupervisor(const StreamSupervisor&) = delete;
  StreamSupervisor& operator=(const StreamSupervisor&) = delete;

  // Marks the thread terminated (also ends its wait on the streamer).
  void Terminate();

  std::atomic<bool> lstopped{false};       // in: stop request from the service thread
  std::atomic<bool> lsendfinished{false};  // out: the stream is over

  // Pauses between attempts while the stream is lost, and how long the device may deliver
  // nothing before its run counts as lost.
  static constexpr std::chrono::seconds kRetryPause{1};
  static constexpr std::chrono::seconds kLateRetryPause{5};
  static constexpr std::chrono::seconds kLateRetryAfter{60};
  static constexpr std::chrono::seconds kSilentDeviceLimit{5};
  // Failed attempts of one outage that get a log line of their own.
  static constexpr int kLoggedRetries = 3;

private:
  using Clock = std::chrono::steady_clock;
  struct RunEnd {
    bool stopped = false;    // asked to stop
    bool delivered = false;  // packets went out during the run
    std::string reason;      // why it ended on its own
  };

  StreamSupervisor() = default;
  void Execute();
  RunEnd RunStream(bool holdLines);
  bool PauseUntil(Clock::time_point due);
  bool StopRequested() const { return lstopped || terminated_; }
  void Delivering();
  void Log(const std::string& line) const;
  // Lines of a stream run that may fail are held until it delivers, and dropped if it does
  // not: a stream that keeps failing writes the controller's lines only.
  void StreamLine(const std::string& line);
  void ReleaseHeldLines(bool write);

  std::atomic<bool> terminated_{false};
  bool lenabledsp = false;
  std::int32_t lamplification = 100;
  AudioFormatCode laudioformat = g711u;
  std::vector<StreamDestination> liveplayerlist;
  StreamEnvironment environment_;
  std::unique_ptr<StreamRun> lrtps;
  std::optional<Clock::time_point> outageStart_;
  int failedRetries_ = 0;
  std::mutex heldMutex_;
  bool holding_ = false;
  std::vector<std::string> held_;
  std::thread thread_;
};
