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

#include "common/settings.h"
#include "platform/capture.h"
#include "streaming/rtp_destination.h"
#include "streaming/stream_clock.h"

// What a streamer reaches outside itself; tests put fakes here. Null members take the real
// parts (capture layer, Asio sockets, steady clock, the service log, LAME).
struct StreamEnvironment {
  std::function<std::unique_ptr<CaptureDevice>()> createCapture;
  std::function<std::unique_ptr<RtpTransport>()> createTransport;
  std::shared_ptr<StreamClock> clock;
  std::function<void(const std::string&)> log;
  std::string lameLibrary;  // empty: the system's libmp3lame
  std::string deviceName;   // the recording device; empty: the default one
  // Between attempts of a lost stream: waits until the time given or a sign that the device
  // is back (true); stops early when the check holds. Null: the capture layer's.
  std::function<bool(std::chrono::steady_clock::time_point, const std::function<bool()>&)>
      waitForDevice;
};

class RtpSender;
class AudioChain;
class PayloadFifo;

class StreamRun {
 public:
  // Starts the thread before returning. preannouncefile, localport and predelay are accepted
  // and not used: the streamer never plays a file.
  static std::unique_ptr<StreamRun> CreateStream(
      const std::vector<StreamDestination>& destlist, const std::string& preannouncefile,
      std::int32_t localport, AudioFormatCode audioformat, std::int32_t predelay, bool enabledsp,
      std::int32_t amplification, StreamEnvironment environment = {});
  ~StreamRun();  // waits for the thread

  StreamRun(const StreamRun&) = delete;
  StreamRun& operator=(const StreamRun&) = delete;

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
  static std::string FormatName(AudioFormatCode format);

 private:
  StreamRun() = default;
  void Execute();
  void Run();
  void TearDown();
  bool Stopping() const { return lstopped || terminated_; }
  void Log(const std::string& line) const;
  void SetEndReason(const std::string& reason);

  StreamEnvironment env_;
  mutable std::mutex endMutex_;
  std::string endReason_;
  std::atomic<bool> terminated_{false};
  bool lusedsp = false;
  AudioFormatCode laudioformat = g711u;
  std::int32_t lamplification = 100;

  std::unique_ptr<RtpTransport> transport_;  // before the sockets: released after them
  std::vector<DestinationSender> ldestlist;
  std::unique_ptr<UdpSendSocket> rtpsendclient;
  std::unique_ptr<PayloadFifo> multicastbuffer;
  std::unique_ptr<AudioChain> chain_;
  std::unique_ptr<RtpSender> sender_;
  std::unique_ptr<CaptureDevice> wavein;
  std::thread thread_;
};
