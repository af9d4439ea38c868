// Audio input streamer: the thread that carries one live stream from a recording device to
// its destinations. Set-up (processors, codecs, RTP headers, sockets, capture), a sender loop
// that runs one sender step every 5 ms until it is asked to stop or the capture ends, and a
// tear-down that releases everything it made. lfinished is set on every way out of the run,
// after the capture device has been closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/globalvars.h"
#include "platform/capture.h"
#include "streaming/rtpdestination.h"
#include "streaming/streamclock.h"

// What a streamer reaches outside itself; tests put fakes here. Null members take the real
// parts (capture layer, Asio sockets, steady clock, the service log, LAME).
struct TStreamEnvironment {
  std::function<std::unique_ptr<TCaptureDevice>()> createCapture;
  std::function<std::unique_ptr<TRtpTransport>()> createTransport;
  std::shared_ptr<TStreamClock> clock;
  std::function<void(const std::string&)> log;
  std::string lameLibrary;  // empty: the system's libmp3lame
  std::string deviceName;   // empty: the DeviceName setting
  // Between attempts of a lost stream: waits until the time given or a sign that the device
  // is back (true); stops early when the check holds. Null: the capture layer's.
  std::function<bool(std::chrono::steady_clock::time_point, const std::function<bool()>&)>
      waitForDevice;
};

class TRtpSender;
class TAudioChain;
class TPayloadFifo;

class TAudioInputStreamer {
 public:
  // Starts the thread before returning. preannouncefile, localport and predelay are accepted
  // and not used: the streamer never plays a file.
  static std::unique_ptr<TAudioInputStreamer> CreateStream(
      const std::vector<TAISMulticastRec>& destlist, const std::string& preannouncefile,
      std::int32_t localport, TPCMAudioFormat audioformat, std::int32_t predelay, bool enabledsp,
      std::int32_t amplification, TStreamEnvironment environment = {});
  ~TAudioInputStreamer();  // waits for the thread

  TAudioInputStreamer(const TAudioInputStreamer&) = delete;
  TAudioInputStreamer& operator=(const TAudioInputStreamer&) = delete;

  // Marks the thread terminated: the loop ends as on lstopped.
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }

  std::atomic<bool> lstopped{false};   // in: stop request from the controller
  std::atomic<bool> lfinished{false};  // out: the run has ended and released its device

  // Progress, for the controller: the capture is open, chunks it delivered, packets made.
  std::atomic<bool> lcaptureopen{false};
  std::atomic<std::uint64_t> lchunks{0};
  std::atomic<std::uint64_t> lpackets{0};
  // Why the run ended without a stop request ("" when it was stopped); valid once lfinished.
  std::string EndReason() const {
    std::lock_guard<std::mutex> lock(endMutex_);
    return endReason_;
  }

  // Format name used in the start lines: "g722", "MP3" or "g711u".
  static std::string FormatName(TPCMAudioFormat format);

 private:
  TAudioInputStreamer() = default;
  void Execute();
  void Run();
  void TearDown();
  bool Stopping() const { return lstopped || terminated_; }
  void Log(const std::string& line) const;
  void SetEndReason(const std::string& reason);

  TStreamEnvironment env_;
  mutable std::mutex endMutex_;
  std::string endReason_;
  std::atomic<bool> terminated_{false};
  bool lusedsp = false;
  TPCMAudioFormat laudioformat = g711u;
  std::int32_t lamplification = 100;

  std::unique_ptr<TRtpTransport> transport_;  // before the sockets: released after them
  std::vector<TAISMulticastSendRec> ldestlist;
  std::unique_ptr<TUdpSendSocket> rtpsendclient;
  std::unique_ptr<TPayloadFifo> multicastbuffer;
  std::unique_ptr<TAudioChain> chain_;
  std::unique_ptr<TRtpSender> sender_;
  std::unique_ptr<TCaptureDevice> wavein;
  std::thread thread_;
};
