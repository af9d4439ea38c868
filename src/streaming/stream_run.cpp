#include "streaming/stream_run.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

#include "codecs/mp3_encoder.h"
#include "common/log.h"
#include "common/stream_format.h"
#include "streaming/audio_chain.h"
#include "streaming/bridge_steering.h"
#include "streaming/fallback_feed.h"
#include "streaming/music_chain.h"
#include "streaming/network_time_pacer.h"
#include "streaming/payload_fifo.h"
#include "streaming/rtp_sender.h"
#include "streaming/source_monitor.h"

namespace {

constexpr std::int32_t kPayloadFifoBytes = 80000;

// Fixed texts of the run: its log lines and the reasons it gives for an end of its own.
constexpr const char* kStartLine = "Starting stream.  Amplification: ";
constexpr const char* kFormatPart = " Format: ";
constexpr const char* kMp3EncoderLine = "TWirecall: Initializing MP3 Encoder";
constexpr const char* kMulticastSenderFailed = "AudioInputStreamer: cannot open the multicast sender for ";
constexpr const char* kCreateFailed = "creating the stream failed: ";
constexpr const char* kNoBackend = "no recording backend is available";
constexpr const char* kSilentDevice = "the recording device delivered nothing for ";
constexpr const char* kUnknownError = "unknown error";
constexpr const char* kOpusFailed = "the Opus encoder cannot be opened: ";
constexpr const char* kBridgeFailed = "the rate bridge cannot be made: ";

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
  std::optional<AudioChain> chain;              // runs on the capture's thread
  std::optional<SourceMonitor> monitor;         // also on the capture's thread
  std::optional<FallbackFeed> fallback;         // also; only with a file that plays
  std::optional<MusicChain> music;              // instead of chain for the music formats
  std::unique_ptr<CaptureDevice> capture;       // closes first: no chunk after that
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

  s.monitor.emplace(SourceMonitor::Config{format.captureRate, config_.silenceThresholdDbfs,
                                          config_.silenceAfterSeconds, config_.returnAfterSeconds});
  if (!format.Music()) OpenFallback(s, format.captureRate);

  s.capture = env_.createCapture ? env_.createCapture() : CreateCaptureDevice();
  if (stopping.stop_requested()) return "";  // stopped during the set-up: the device stays shut
  if (!s.capture) throw std::runtime_error(kNoBackend);
  s.capture->OnEnd([&halt] { halt.request_stop(); });
  lastChunk_ = Clock::now().time_since_epoch().count();
  // The level, dead-air and fallback stages work on 16-bit mono chunks: the formats of 8 and
  // 44.1 kHz. The music formats' chunks go to their chain alone.
  SourceMonitor* monitor = format.Music() ? nullptr : &*s.monitor;
  FallbackFeed* fallback = monitor != nullptr && s.fallback ? &*s.fallback : nullptr;
  const bool opened = s.capture->OpenLayout(
      config_.deviceName, layout,
      [this, process = std::move(process), monitor, fallback](std::uint8_t* data, std::size_t bytes) {
        if (monitor) monitor->BeforeChain(data, bytes);
        if (fallback) fallback->Process(data, bytes, monitor->FallbackWanted(fallback->Active()));
        process(data, bytes);
        if (monitor) monitor->AfterChain(data, bytes);
        lastChunk_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      },
      log);
  if (!opened) throw std::runtime_error(s.capture->EndReason());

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
      if (now - lastChunk() > kSilentDeviceLimit)
        return kSilentDevice + std::to_string(kSilentDeviceLimit.count()) + " s";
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
  // Whatever the chain put into the FIFO before an end of the capture is lost with the run.
  return s.capture->Ended() ? s.capture->EndReason() : "";
}

void StreamRun::ReportProgress(Stages& s, Progress& p, Clock::time_point now) const {
  if (!p.sent && s.sender->PacketsDelivered() > 0) {
    p.sent = true;
    p.firstPacket = now;
  }
  // A change of dead air brings the figures at once, before it is told, so that they agree.
  const bool silent = s.monitor->Silent();
  const bool switched = s.fallback && s.fallback->Active() != p.fallback;
  if (now < p.nextFigures && silent == p.silent && !switched) return;
  p.nextFigures += std::chrono::seconds(1);
  if (p.nextFigures <= now) p.nextFigures = now + std::chrono::seconds(1);
  if (events_.figures) {
    StreamRunFigures f;
    const LevelReading level = s.monitor->Level();
    f.levelRmsDbfs = level.rmsDbfs;
    f.levelPeakDbfs = level.peakDbfs;
    f.silentSeconds = s.monitor->SilentSeconds();
    f.packets = s.sender->PacketsDelivered();
    f.octets = s.sender->PayloadOctetsDelivered();
    if (p.sent)
      f.runSeconds = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(now - p.firstPacket).count());
    events_.figures(f);
  }
  if (silent != p.silent) {
    p.silent = silent;
    if (events_.deadAir) events_.deadAir(silent, silent ? s.monitor->SilentSeconds() : 0);
  }
  const bool fallback = s.fallback && s.fallback->Active();
  if (fallback != p.fallback) {
    p.fallback = fallback;
    if (events_.fallback) events_.fallback(fallback);
  }
}

void StreamRun::OpenFallback(Stages& s, unsigned sampleRate) {
  if (config_.fallbackFile.empty()) return;
  s.fallback.emplace(FallbackFeed::Config{config_.fallbackFile, sampleRate});
  if (s.fallback->Open()) return;
  // The stream goes on as without a fallback.
  Log(s.fallback->FailureLine());
  s.fallback.reset();
}
