// Stream controller: owns one stream run.
//
// The service body creates one controller per stream run and replaces it on every restart.
// It sets lstopped to ask the run to end and polls lsendfinished, which the controller sets
// as its last act.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/globalvars.h"
#include "streaming/audioinputstreamer.h"
#include "streaming/rtpdestination.h"

class TMultiCastSendThread {
public:
  // Starts the controller's thread before returning. The environment gives the streamer's
  // outside parts; empty means the real ones (tests pass fakes).
  static std::unique_ptr<TMultiCastSendThread> CreateIt(const std::string& multicastip,
                                                        std::int32_t multicastport,
                                                        const std::string& interfaceip,
                                                        std::int32_t ttl,
                                                        TPCMAudioFormat audioformat,
                                                        const std::string& audiofile,
                                                        bool enabledsp,
                                                        std::int32_t amplification,
                                                        bool rununtilstopped,
                                                        TStreamEnvironment environment = {});
  ~TMultiCastSendThread();  // waits for the thread, then releases the streamer

  TMultiCastSendThread(const TMultiCastSendThread&) = delete;
  TMultiCastSendThread& operator=(const TMultiCastSendThread&) = delete;

  // Marks the thread terminated (also ends its wait on the streamer).
  void Terminate();

  std::atomic<bool> lstopped{false};       // in: stop request from the service thread
  std::atomic<bool> lsendfinished{false};  // out: the run is over

private:
  TMultiCastSendThread() = default;
  void Execute();
  void Log(const std::string& line) const;

  std::atomic<bool> terminated_{false};
  bool lenabledsp = false;
  std::int32_t lamplification = 100;
  TPCMAudioFormat laudioformat = g711u;
  std::vector<TAISMulticastRec> liveplayerlist;
  TStreamEnvironment environment_;
  std::unique_ptr<TAudioInputStreamer> lrtps;
  std::thread thread_;
};
