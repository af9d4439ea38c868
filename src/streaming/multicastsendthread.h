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

#include "common/globalvars.h"

class TMultiCastSendThread {
public:
  // Starts the controller's thread before returning.
  static std::unique_ptr<TMultiCastSendThread> CreateIt(const std::string& multicastip,
                                                        std::int32_t multicastport,
                                                        const std::string& interfaceip,
                                                        std::int32_t ttl,
                                                        TPCMAudioFormat audioformat,
                                                        const std::string& audiofile,
                                                        bool enabledsp,
                                                        std::int32_t amplification,
                                                        bool rununtilstopped);
  ~TMultiCastSendThread();  // waits for the thread

  TMultiCastSendThread(const TMultiCastSendThread&) = delete;
  TMultiCastSendThread& operator=(const TMultiCastSendThread&) = delete;

  // Marks the thread terminated (also ends its wait on the streamer).
  void Terminate();

  std::atomic<bool> lstopped{false};       // in: stop request from the service thread
  std::atomic<bool> lsendfinished{false};  // out: the run is over

private:
  TMultiCastSendThread() = default;
  void Execute();

  std::atomic<bool> terminated_{false};
  std::thread thread_;
};
