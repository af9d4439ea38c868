#include "streaming/stream_run.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

#include "codecs/mp3_encoder.h"
#include "common/log.h"
#include "common/stream_format.h"
#include "platform/thread_priority.h"
#include "streaming/audio_chain.h"
#include "streaming/capture_keeper.h"
#include "streaming/fallback_device.h"
#include "streaming/bridge_steering.h"
#include "streaming/fallback_feed.h"
#include "streaming/music_chain.h"
#include "streaming/network_time_pacer.h"
#include "streaming/payload_fifo.h"
#include "streaming/receiver_table.h"
#include "streaming/rtcp_session.h"
#include "streaming/rtp_sender.h"
#include "streaming/source_monitor.h"

namespace {

constexpr std::int32_t kPayloadFifoBytes = 80000;

// Fixed texts of the run: its log lines and the reasons it gives for an end of its own.
constexpr const char* kStartLine = "Starting stream.  Amplification: ";
constexpr const char* kMp3EncoderLine = "TWirecall: Initializing MP3 Encoder";
constexpr const char* kMulticastSenderFailed = "AudioInputStreamer: cannot open the multicast sender for ";
constexpr const char* kSilentDevice = "the recording device delivered nothing for ";
constexpr const char* kUnknownError = "unknown error";
constexpr const char* kOpusFailed = "the Opus encoder cannot be opened: ";
constexpr const char* kBridgeFailed = "the rate bridge cannot be made: ";

// RTP, UDP and IPv4 headers of every packet, for the session bandwidth the RTCP interval
// shares; MP3 at its constant 128 kbit/s in frames of 1152 samples at 44100 Hz.
constexpr double kPacketHeaderBytes = 12 + 8 + 20;
constexpr double kMp3BytesPerSecond = 128000 / 8.0;
constexpr double kMp3FramesPerSecond = 44100 / 1152.0;

double SessionBandwidth(const StreamFormat& format, const PacketShape& shape, std::int32_t opusBitrate) {
  if (format.FramedPayload()) return kMp3BytesPerSecond + kMp3FramesPerSecond * (kPacketHeaderBytes + 4);
  const double packetsPerSecond = 1e6 / shape.microseconds;
  const double payload =
      format.encoder == EncoderKind::opus ? opusBitrate / 8.0 / packetsPerSecond : static_cast<double>(shape.payloadBytes);
  return packetsPerSecond * (payload + kPacketHeaderBytes);
}

// The receivers heard lately, as the status shows them.
std::vector<StreamReceiver> StatusReceivers(const ReceiverTable& table, std::chrono::steady_clock::time_point now) {
  std::vector<StreamReceiver> out;
  for (const ReceiverFigures& f : table.Receivers(now)) {
    StreamReceiver r;
    r.ssrc = f.ssrc;
    r.address = f.address;
    r.fractionLostPercent = f.fractionLostPercent;
    r.cumulativeLost = f.cumulativeLost;
    r.jitterMs = f.jitterMs;
    r.lastSeenSeconds = std::chrono::duration<double>(now - f.lastReport).count();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// The stages of a run in the order they are built; leaving them tears them down in reverse.
struct StreamRun::Stages {
  std::unique_ptr<RtpTransport> transport;
  std::vector<DestinationSender> destinations;  // their multicast senders come from transport
  std::unique_ptr<UdpSendSocket> socket;        // for destinations that are not multicast
  std::optional<PayloadFifo> fifo;              // between the chain and the sender
  std::optional<BridgeSteering> steering;       // network time only: read by the music chain
  std::optional<NetworkTimePacer> networkPacer; // network time only
  std::optional<RtpSender> sender;
  std::optional<ReceiverTable> receivers;       // what the receivers report, for the status
  std::optional<RtcpSession> rtcp;              // the sender's reports; reads the receivers'
  std::optional<AudioChain> chain;              // runs on the capture's thread
  std::optional<MusicChain> music;              // instead of chain for the music formats
  std::optional<SourceMonitor> monitor;         // also on the capture's thread
  std::unique_ptr<FallbackDevice> fallbackDevice;  // captures on a thread of its own
  std::optional<FallbackFeed> fallback;         // on the capture's thread; only when usable
  std::optional<CaptureKeeper> capture;         // closes first: no chunk after that
};

std::string StreamRun::FormatName(AudioFormatCode format) {
  return FindStreamFormat(format).name;
}

StreamRun::StreamRun(StreamRunConfig config, StreamRunEvents events, StreamEnvironment environment)
    : config_(std::move(config)), events_(std::move(events)), env_(std::move(environment)) {
  if (!env_.clock) env_.clock = std::make_shared<StreamClock>();
  thread_ = std::jthread([this](std::stop_token stop) { Execute(std::move(stop)); });
}

StreamRun::~StreamRun() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void StreamRun::Log(const std::string& line) const {
  if (env_.log)
    env_.log(line);
  else
    WriteLog(line);
}

void StreamRun::Execute(std::stop_token stop) {
  FavourAudioThread();
  // Every wait of the run ends on halt: a stop request, or the end of the capture.
  std::stop_source halt;
  const std::stop_callback forward(stop, [&halt] { halt.request_stop(); });
  std::string reason;
  try {
    Stages stages;
    reason = Stream(stages, halt);
  } catch (const std::exception& e) {
    reason = *e.what() != '\0' ? e.what() : kUnknownError;
  }
  // The stages are gone: the device is closed, so the next run may open it.
  if (events_.ended) events_.ended(stop.stop_requested() ? std::string() : reason);
}

std::string StreamRun::Stream(Stages& s, std::stop_source& halt) {
  const std::stop_token stopping = halt.get_token();
  const StreamFormat& format = FindStreamFormat(config_.format);
  const auto log = [this](const std::string& line) { Log(line); };
  Log(kStartLine + std::to_string(config_.amplification) + kFormatPart + format.name);

  try {
    s.transport = env_.createTransport ? env_.createTransport() : CreateAsioTransport();
  } catch (const std::exception& e) {
    throw std::runtime_error(kCreateFailed + std::string(e.what()));
  }
  for (const StreamDestination& d : config_.destinations) {
    DestinationSender rec;
    rec.host = d.host;
    rec.port = d.port;
    rec.ttl = d.ttl;
    rec.ismulticast = IsMulticastAddress(d.host, log);
    if (rec.ismulticast) {
      try {
        rec.lipm = s.transport->CreateMulticastSender(d, log);
      } catch (const std::exception& e) {
        // The destination stays; each send to it fails.
        Log(kMulticastSenderFailed + d.host + ": " + e.what());
      }
    }
    s.destinations.push_back(std::move(rec));
  }
  if (!s.destinations.empty()) {
    try {
      s.socket = s.transport->CreateUdpSocket();
    } catch (const std::exception&) {
      // The stream runs on without it; sends to hosts that are not multicast groups fail.
    }
  }
  s.fifo.emplace(kPayloadFifoBytes, env_.clock.get());
  const PacketShape shape = PacketShapeOf(format, config_.channels, config_.packetTime);
  s.sender.emplace(config_.format, s.destinations, s.socket.get(), *s.fifo, *env_.clock, stopping,
                   log, shape);
  if (config_.rtcp) {
    s.receivers.emplace();
    s.rtcp.emplace(RtcpSession::Config{config_.destinations, s.sender->Header().Ssrc(), format.RtpClockRate(),
                                       RtcpCname(GetLocalComputerName()),
                                       SessionBandwidth(format, shape,
                                                        config_.opusBitrate)},
                   s.sender->Counters(), s.sender->Timeline(), *s.receivers, *s.transport, *env_.clock, log);
  }
  const bool networkTime =
      config_.networkTime && (format.encoder == EncoderKind::l16 || format.encoder == EncoderKind::l24);
  if (networkTime) {
    s.steering.emplace(*s.fifo, *env_.clock, shape.payloadBytes / static_cast<std::int32_t>(shape.ticks),
                       static_cast<double>(format.captureRate));
    s.networkPacer.emplace(*env_.clock, NetworkTimeSource{config_.networkTimeOffset, env_.systemMinusSteady},
                           std::chrono::milliseconds(config_.packetTime), shape.ticks, log,
                           config_.timelineChanged);
    s.sender->FollowNetworkTime(*s.networkPacer, *s.steering);
  }

  std::unique_ptr<Mp3Encoder> encoder;
  if (format.encoder == EncoderKind::mp3) {
    Log(kMp3EncoderLine);
    encoder = std::make_unique<Mp3Encoder>(env_.lameLibrary.empty() ? kLameLibraryName
                                                                     : env_.lameLibrary);
    if (encoder->Load() && encoder->Configure()) encoder->Open();
  }
  CaptureLayout layout{format.captureRate, 1, CaptureSamples::s16};
  CaptureDevice::ChunkHandler process;
  if (format.Music()) {
    s.music.emplace(MusicChain::Config{config_.format, config_.channels, config_.filter,
                                       config_.amplification, !s.destinations.empty(),
                                       config_.opusBitrate, networkTime ? &s.steering->Rate() : nullptr},
                    *s.fifo);
    if (!s.music->EncoderReady()) throw std::runtime_error(kOpusFailed + s.music->EncoderError());
    if (s.music->Bridge() && !s.music->Bridge()->Ready())
      throw std::runtime_error(kBridgeFailed + s.music->Bridge()->Error());
    layout = s.music->Layout();
    process = [&music = *s.music](std::uint8_t* data, std::size_t bytes) { music.OnCapture(data, bytes); };
  } else {
    s.chain.emplace(config_.format, config_.filter, config_.amplification, !s.destinations.empty(),
                    *s.fifo, [stopping] { return stopping.stop_requested(); }, std::move(encoder));
    process = [&chain = *s.chain](std::uint8_t* data, std::size_t bytes) { chain.OnCapture(data, bytes); };
  }

  s.monitor.emplace(SourceMonitor::Config{layout, config_.silenceThresholdDbfs,
                                          config_.silenceAfterSeconds, config_.returnAfterSeconds});
  OpenFallback(s, layout);

  SourceMonitor& monitor = *s.monitor;
  FallbackFeed* fallback = s.fallback ? &*s.fallback : nullptr;
  MusicChain* music = s.music ? &*s.music : nullptr;
  CaptureKeeper::Parts parts;
  parts.createCapture = env_.createCapture ? env_.createCapture : [] { return CreateCaptureDevice(); };
  parts.waitForDevice = env_.waitForDevice ? env_.waitForDevice
                                           : [](Clock::time_point until, std::stop_token stop) {
                                               return WaitForCaptureChange(until, std::move(stop));
                                             };
  parts.log = log;
  // With a fallback to play, a lost device does not end the run: the fallback stands in.
  s.capture.emplace(
      CaptureKeeper::Config{config_.deviceName, layout, fallback != nullptr,
                            std::chrono::duration_cast<std::chrono::milliseconds>(kSilentDeviceLimit)},
      std::move(parts),
      [this, process = std::move(process), &monitor, fallback, music](std::uint8_t* data, std::size_t bytes,
                                                                      bool live) {
        if (live)
          monitor.BeforeChain(data, bytes);
        else
          monitor.MainMissing();
        if (fallback) fallback->Process(data, bytes, monitor.FallbackWanted(fallback->Active()));
        process(data, bytes);
        if (music)
          monitor.AfterMusicChain(music->LastBlock());
        else
          monitor.AfterChain(data, bytes);
        lastChunk_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      });
  s.capture->OnEnd([&halt] { halt.request_stop(); });
  lastChunk_ = Clock::now().time_since_epoch().count();
  if (!s.capture->Open(stopping)) {
    if (!s.capture->Ended()) return "";  // stopped during the set-up: the device stays shut
    throw std::runtime_error(s.capture->EndReason());
  }

  const auto lastChunk = [this] {
    return Clock::time_point(Clock::duration(lastChunk_.load(std::memory_order_relaxed)));
  };
  bool delivering = false;
  Clock::time_point lastPacket{};
  Progress progress;
  progress.nextFigures = Clock::now() + std::chrono::seconds(1);
  while (!stopping.stop_requested()) {
    Clock::time_point until = std::min(lastChunk() + kSilentDeviceLimit, progress.nextFigures);
    if (delivering) until = std::min(until, lastPacket + kQuietLimit);
    if (!s.sender->WaitUntilReady(until)) {
      if (stopping.stop_requested()) break;
      const Clock::time_point now = Clock::now();
      ReportProgress(s, progress, now);
      if (delivering && now - lastPacket >= kQuietLimit) {
        delivering = false;
        if (events_.quiet) events_.quiet();
      }
      if (now - lastChunk() > kSilentDeviceLimit) {
        if (s.rtcp) s.rtcp->Goodbye();
        return kSilentDevice + std::to_string(kSilentDeviceLimit.count()) + " s";
      }
      continue;
    }
    // Packets made (sent or not) show in the sequence number.
    const std::uint16_t before = s.sender->Header().Sequence();
    s.sender->SendPending();
    ReportProgress(s, progress, Clock::now());
    if (s.sender->Header().Sequence() != before) {
      lastPacket = Clock::now();
      if (!delivering) {
        delivering = true;
        if (events_.delivering) events_.delivering();
      }
    }
  }
  // The run's last figures, so that the service's totals hold every packet it sent.
  if (events_.figures) events_.figures(Figures(s, progress, Clock::now()));
  // The receivers hear of the end before the device closes.
  if (s.rtcp) s.rtcp->Goodbye();
  // Whatever the chain put into the FIFO before an end of the capture is lost with the run.
  return s.capture->Ended() ? s.capture->EndReason() : "";
}

StreamRunFigures StreamRun::Figures(Stages& s, const Progress& p, Clock::time_point now) const {
  StreamRunFigures f;
  const LevelReading level = s.monitor->Level();
  f.levelRmsDbfs = level.rmsDbfs;
  f.levelPeakDbfs = level.peakDbfs;
  f.silentSeconds = s.monitor->SilentSeconds();
  f.packets = s.sender->PacketsDelivered();
  f.octets = s.sender->PayloadOctetsDelivered();
  if (s.receivers) f.receivers = StatusReceivers(*s.receivers, now);
  if (p.sent)
    f.runSeconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - p.firstPacket).count());
  return f;
}

void StreamRun::ReportProgress(Stages& s, Progress& p, Clock::time_point now) const {
  if (!p.sent && s.sender->PacketsDelivered() > 0) {
    p.sent = true;
    p.firstPacket = now;
  }
  // A change of dead air brings the figures at once, before it is told, so that they agree.
  const bool silent = s.monitor->Silent();
  const FeedInput input = s.fallback ? s.fallback->Input() : FeedInput::main;
  const bool switched = input != p.input;
  if (now < p.nextFigures && silent == p.silent && !switched) return;
  p.nextFigures += std::chrono::seconds(1);
  if (p.nextFigures <= now) p.nextFigures = now + std::chrono::seconds(1);
  if (events_.figures) events_.figures(Figures(s, p, now));
  if (silent != p.silent) {
    p.silent = silent;
    if (events_.deadAir) events_.deadAir(silent, silent ? s.monitor->SilentSeconds() : 0);
  }
  if (input != p.input) {
    p.input = input;
    if (events_.fallback) events_.fallback(input);
  }
}

void StreamRun::OpenFallback(Stages& s, const CaptureLayout& layout) {
  if (!config_.fallbackDevice.empty()) {
    std::unique_ptr<CaptureDevice> capture = env_.createCapture ? env_.createCapture() : CreateCaptureDevice();
    s.fallbackDevice = std::make_unique<FallbackDevice>(
        FallbackDevice::Config{config_.fallbackDevice, layout, config_.silenceThresholdDbfs,
                               config_.silenceAfterSeconds},
        std::move(capture));
    const std::vector<std::string> names = env_.listDevices ? env_.listDevices() : GetAudioDevices();
    if (!s.fallbackDevice->Open(names, [this](const std::string& line) { Log(line); })) {
      // The stream goes on as without it.
      Log(s.fallbackDevice->FailureLine());
      s.fallbackDevice.reset();
    }
  }
  s.fallback.emplace(FallbackFeed::Config{config_.fallbackFile, layout}, s.fallbackDevice.get());
  if (!config_.fallbackFile.empty() && !s.fallback->OpenFile()) Log(s.fallback->FailureLine());
  if (!s.fallback->Usable()) s.fallback.reset();
}
