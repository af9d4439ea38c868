#include "streaming/stream_run.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

#include "codecs/mp3_encoder.h"
#include "common/log.h"
#include "common/stream_format.h"
#include "streaming/audio_chain.h"
#include "streaming/music_chain.h"
#include "streaming/payload_fifo.h"
#include "streaming/rtp_sender.h"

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

}  // namespace

// The stages of a run in the order they are built; leaving them tears them down in reverse.
struct StreamRun::Stages {
  std::unique_ptr<RtpTransport> transport;
  std::vector<DestinationSender> destinations;  // their multicast senders come from transport
  std::unique_ptr<UdpSendSocket> socket;        // for destinations that are not multicast
  std::optional<PayloadFifo> fifo;              // between the chain and the sender
  std::optional<RtpSender> sender;
  std::optional<AudioChain> chain;              // runs on the capture's thread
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
  s.sender.emplace(config_.format, s.destinations, s.socket.get(), *s.fifo, *env_.clock, stopping,
                   log, PacketShapeOf(format, config_.channels, config_.packetTime));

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
                                       config_.opusBitrate},
                    *s.fifo);
    if (!s.music->EncoderReady()) throw std::runtime_error(kOpusFailed + s.music->EncoderError());
    layout = s.music->Layout();
    process = [&music = *s.music](std::uint8_t* data, std::size_t bytes) { music.OnCapture(data, bytes); };
  } else {
    s.chain.emplace(config_.format, config_.filter, config_.amplification, !s.destinations.empty(),
                    *s.fifo, [stopping] { return stopping.stop_requested(); }, std::move(encoder));
    process = [&chain = *s.chain](std::uint8_t* data, std::size_t bytes) { chain.OnCapture(data, bytes); };
  }

  s.capture = env_.createCapture ? env_.createCapture() : CreateCaptureDevice();
  if (stopping.stop_requested()) return "";  // stopped during the set-up: the device stays shut
  if (!s.capture) throw std::runtime_error(kNoBackend);
  s.capture->OnEnd([&halt] { halt.request_stop(); });
  lastChunk_ = Clock::now().time_since_epoch().count();
  const bool opened = s.capture->OpenLayout(
      config_.deviceName, layout,
      [this, process = std::move(process)](std::uint8_t* data, std::size_t bytes) {
        process(data, bytes);
        lastChunk_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      },
      log);
  if (!opened) throw std::runtime_error(s.capture->EndReason());

  const auto lastChunk = [this] {
    return Clock::time_point(Clock::duration(lastChunk_.load(std::memory_order_relaxed)));
  };
  bool delivering = false;
  Clock::time_point lastPacket{};
  while (!stopping.stop_requested()) {
    Clock::time_point until = lastChunk() + kSilentDeviceLimit;
    if (delivering) until = std::min(until, lastPacket + kQuietLimit);
    if (!s.sender->WaitUntilReady(until)) {
      if (stopping.stop_requested()) break;
      const Clock::time_point now = Clock::now();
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
