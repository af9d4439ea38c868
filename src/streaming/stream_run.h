// One stream run: carries live audio from one recording device to its destinations until it
// is asked to stop or the device ends.
//
// The run works from its own copy of what it uses (StreamRunConfig) and reads nothing else.
// Its stages are built on the run's thread in the order they are declared in Stages (sockets,
// payload FIFO, sender, chain, capture) and torn down in reverse when the thread leaves them:
// the capture closes first, so no chunk reaches a stage that is gone. The thread sleeps until
// a packet is due or the payload for it arrives; it reports what it does through
// StreamRunEvents, and its end only once the device is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "common/stream_status.h"
#include "platform/capture.h"
#include "streaming/fallback_feed.h"
#include "streaming/rtp_destination.h"
#include "streaming/stream_clock.h"

// What one stream run sends, where to and from which recording device; fixed for the run.
struct StreamRunConfig {
  std::vector<StreamDestination> destinations;
  AudioFormatCode format = g711u;
  bool filter = false;                             // high-pass and low-pass on the G.711 path
  std::int32_t amplification = 100;                // percent
  std::string deviceName = kDefaultRecordingDevice;
  double silenceThresholdDbfs = -50;                // main source quieter than this is quiet
  unsigned silenceAfterSeconds = 30;                // quiet this long is dead air; 0: off
  std::string fallbackFile;                         // played during dead air; empty: none
  std::string fallbackDevice;                       // recording device before the file; empty: none
  unsigned returnAfterSeconds = 5;                  // sound this long brings the main source back
  std::int32_t channels = 2;                       // music formats: 1 or 2
  std::int32_t packetTime = 1;                     // L16/L24: ms per packet
  std::int32_t opusBitrate = 128000;               // bit/s
  bool rtcp = true;                                // sender reports and receivers' reports beside the RTP
  // L16/L24 on network time: timestamps and sends follow network time, the device's clock
  // bridged to it; off: the device's clock.
  bool networkTime = false;
  std::function<std::chrono::nanoseconds()> networkTimeOffset;  // network minus system clock; empty: 0
  std::function<void()> timelineChanged;  // network time stepped: a new timeline began (run's thread)
};

// What a run tells its owner, each on the run's thread.
struct StreamRunEvents {
  std::function<void()> delivering;  // packets leave: the first one, or the first after quiet
  std::function<void()> quiet;       // no packet for StreamRun::kQuietLimit
  // The run is over and its device closed. reason: why it ended on its own; "" after a stop
  // request.
  std::function<void(const std::string& reason)> ended;
  // Once a second while the device is open: the level sent, the packets and so on.
  std::function<void(const StreamRunFigures& figures)> figures;
  // Dead air on the main source begins (true, after seconds quiet) or ends (false).
  std::function<void(bool silent, std::uint64_t seconds)> deadAir;
  // What goes out changes: the fallback device or file, or the main source again.
  std::function<void(FeedInput input)> fallback;
};

// What a run reaches outside itself; tests put fakes here. Null members take the real parts
// (capture layer, Asio sockets, steady clock, the service log, LAME, PulseAudio's signs).
struct StreamEnvironment {
  std::function<std::unique_ptr<CaptureDevice>()> createCapture;
  std::function<std::unique_ptr<RtpTransport>()> createTransport;
  std::shared_ptr<StreamClock> clock;
  // The system clock minus the steady clock, now; empty: read from the real clocks.
  std::function<std::chrono::nanoseconds()> systemMinusSteady;
  std::function<void(const std::string&)> log;
  std::function<void(const std::string&)> warn;  // system log at warning priority
  std::string lameLibrary;  // empty: the system's libmp3lame
  // Between attempts of a lost stream: waits until the time given or a sign that the device
  // is back (true); false at that time or on a stop request.
  std::function<bool(std::chrono::steady_clock::time_point, std::stop_token)> waitForDevice;
  // The names of the recording devices there are now (a fallback device must be one of them).
  std::function<std::vector<std::string>()> listDevices;
};

class StreamRun {
 public:
  // No packet for this long: the run reports quiet.
  static constexpr std::chrono::seconds kQuietLimit{1};
  // An open device that delivers nothing for this long ends the run.
  static constexpr std::chrono::seconds kSilentDeviceLimit{5};

  // Starts the run's thread before returning; throws std::system_error when it cannot.
  StreamRun(StreamRunConfig config, StreamRunEvents events, StreamEnvironment environment = {});
  // Asks the run to stop and waits until it has ended (and reported it).
  ~StreamRun();

  StreamRun(const StreamRun&) = delete;
  StreamRun& operator=(const StreamRun&) = delete;

  // Asks the run to stop; returns at once.
  void RequestStop() { thread_.request_stop(); }

  // Format name used in the start lines: "g722", "MP3" or "g711u".
  static std::string FormatName(AudioFormatCode format);
  // Texts the run's supervisor writes too: before the format's name in the start lines, and
  // before the reason of a run that could not be created.
  static constexpr const char* kFormatPart = " Format: ";
  static constexpr const char* kCreateFailed = "creating the stream failed: ";

 private:
  using Clock = std::chrono::steady_clock;
  struct Stages;

  void Execute(std::stop_token stop);
  // Builds the stages and streams until halt; the reason the run ended on its own, or "".
  std::string Stream(Stages& stages, std::stop_source& halt);
  void Log(const std::string& line) const;
  // What the run reports besides packets: the figures once a second, dead air as it changes.
  struct Progress {
    Clock::time_point nextFigures{};
    Clock::time_point firstPacket{};
    bool sent = false;
    bool silent = false;
    FeedInput input = FeedInput::main;
  };
  // The run's figures now.
  StreamRunFigures Figures(Stages& stages, const Progress& progress, Clock::time_point now) const;
  void ReportProgress(Stages& stages, Progress& progress, Clock::time_point now) const;
  // Opens the fallback device and file when there are; one log line for each that cannot be
  // played.
  void OpenFallback(Stages& stages, const CaptureLayout& layout);

  const StreamRunConfig config_;
  const StreamRunEvents events_;
  StreamEnvironment env_;
  // When the capture last delivered a chunk (steady_clock ticks); written on its thread.
  std::atomic<Clock::rep> lastChunk_{0};
  std::jthread thread_;  // last: it stops and ends before the members above go
};
