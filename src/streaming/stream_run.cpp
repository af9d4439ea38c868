#include "streaming/stream_run.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "codecs/mp3_encoder.h"
#include "common/stream_format.h"
#include "common/log.h"
#include "streaming/audio_chain.h"
#include "streaming/payload_fifo.h"
#include "streaming/rtp_sender.h"

namespace {

constexpr std::int32_t kPayloadFifoBytes = 80000;
constexpr auto kLoopPause = std::chrono::milliseconds(5);

}  // namespace

std::string StreamRun::FormatName(AudioFormatCode format) {
  return FindStreamFormat(format).name;
}

void StreamRun::Log(const std::string& line) const {
  if (env_.log)
    env_.log(line);
  else
    WriteLog(line);
}

std::unique_ptr<StreamRun> StreamRun::CreateStream(
    const std::vector<StreamDestination>& destlist, const std::string&, std::int32_t,
    AudioFormatCode audioformat, std::int32_t, bool enabledsp, std::int32_t amplification,
    StreamEnvironment environment) {
  std::unique_ptr<StreamRun> s(new StreamRun());
  s->env_ = std::move(environment);
  if (!s->env_.clock) s->env_.clock = std::make_shared<StreamClock>();
  s->lusedsp = enabledsp;
  s->laudioformat = audioformat;
  s->lamplification = amplification;
  s->Log("Starting stream.  Amplification: " + std::to_string(amplification) +
         " Format: " + FormatName(audioformat));

  s->transport_ = s->env_.createTransport ? s->env_.createTransport() : CreateAsioTransport();
  const auto log = [p = s.get()](const std::string& line) { p->Log(line); };
  for (const StreamDestination& d : destlist) {
    DestinationSender rec;
    rec.host = d.host;
    rec.port = d.port;
    rec.ttl = d.ttl;
    rec.ismulticast = IsMulticastAddress(d.host, log);
    if (rec.ismulticast) {
      try {
        rec.lipm = s->transport_->CreateMulticastSender(d, log);
      } catch (const std::exception& e) {
        // The destination stays; each send to it fails.
        s->Log("AudioInputStreamer: cannot open the multicast sender for " + d.host + ": " +
               e.what());
      }
    }
    s->ldestlist.push_back(std::move(rec));
  }
  s->thread_ = std::thread([p = s.get()] { p->Execute(); });
  return s;
}

StreamRun::~StreamRun() {
  terminated_ = true;
  if (thread_.joinable()) thread_.join();
}

void StreamRun::SetEndReason(const std::string& reason) {
  std::lock_guard<std::mutex> lock(endMutex_);
  if (endReason_.empty()) endReason_ = reason.empty() ? "unknown error" : reason;
}

void StreamRun::Execute() {
  try {
    Run();
  } catch (const std::exception& e) {
    SetEndReason(e.what());
  } catch (...) {
    SetEndReason("unknown error");
  }
  try {
    TearDown();
  } catch (...) {
  }
  // Only now: the device is closed, so the next run may open it.
  lfinished = true;
}

void StreamRun::Run() {
  const auto stopping = [this] { return Stopping(); };
  const auto log = [this](const std::string& line) { Log(line); };
  multicastbuffer = std::make_unique<PayloadFifo>(kPayloadFifoBytes, env_.clock.get());

  if (!ldestlist.empty()) {
    multicastbuffer->Clear();
    try {
      rtpsendclient = transport_->CreateUdpSocket();
    } catch (const std::exception&) {
      rtpsendclient.reset();  // the stream runs on; sends to non-multicast hosts fail
    }
  }
  sender_ = std::make_unique<RtpSender>(laudioformat, ldestlist, rtpsendclient.get(),
                                         *multicastbuffer, *env_.clock, stopping, log);
  multicastbuffer->Clear();

  wavein = env_.createCapture ? env_.createCapture() : CreateCaptureDevice();
  const unsigned rate = FindStreamFormat(laudioformat).captureRate;

  std::unique_ptr<Mp3Encoder> encoder;
  if (FindStreamFormat(laudioformat).encoder == EncoderKind::mp3) {
    Log("TWirecall: Initializing MP3 Encoder");
    encoder = std::make_unique<Mp3Encoder>(env_.lameLibrary.empty() ? kLameLibraryName
                                                                     : env_.lameLibrary);
    if (encoder->Load() && encoder->Configure()) encoder->Open();
  }
  chain_ = std::make_unique<AudioChain>(laudioformat, lusedsp, lamplification,
                                         !ldestlist.empty(), *multicastbuffer, stopping,
                                         std::move(encoder));

  if (!Stopping()) {
    const std::string device = env_.deviceName.empty() ? std::string(kDefaultRecordingDevice) : env_.deviceName;
    if (!wavein) throw std::runtime_error("no recording backend is available");
    AudioChain* chain = chain_.get();
    const bool opened = wavein->Open(
        device, rate,
        [this, chain](std::uint8_t* data, std::size_t bytes) {
          chain->OnCapture(data, bytes);
          lchunks.fetch_add(1, std::memory_order_relaxed);
        },
        log);
    if (!opened) throw std::runtime_error(wavein->EndReason());
    lcaptureopen = true;
  }

  while (!Stopping()) {
    // Packets made (sent or not), from the sequence number: a step makes only a few.
    const std::uint16_t before = sender_->Header().Sequence();
    sender_->SendPending();
    lpackets.fetch_add(static_cast<std::uint16_t>(sender_->Header().Sequence() - before),
                       std::memory_order_relaxed);
    // Whatever the chain put into the FIFO before the end has gone out by now or is lost
    // with the run; the capture will not deliver any more.
    if (wavein->Ended()) {
      SetEndReason(wavein->EndReason());
      break;
    }
    env_.clock->SleepFor(kLoopPause);
  }
}

void StreamRun::TearDown() {
  rtpsendclient.reset();
  // After Close no capture handler runs any more.
  if (wavein) wavein->Close();
  wavein.reset();
  if (chain_) chain_->Release();
  chain_.reset();
  sender_.reset();
  for (DestinationSender& d : ldestlist) d.lipm.reset();
  transport_.reset();
}
