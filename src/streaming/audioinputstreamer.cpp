/*
 * Carries one live stream on its own thread. CreateStream fills environment defaults, opens a
 * multicast sender for each multicast destination and starts the thread; Execute runs Run, logs
 * whatever ends it, then always runs TearDown and sets lfinished. Run builds the FIFO, chain,
 * unicast socket, RTP sender and capture, then drains the FIFO every 5 ms while capture callbacks
 * feed the chain on the capture thread.
 */
#include "streaming/audioinputstreamer.h"

#include <chrono>
#include <exception>

#include "codecs/mp3encoder.h"
#include "common/vxlogging.h"
#include "streaming/audiochain.h"
#include "streaming/payloadfifo.h"
#include "streaming/rtpsender.h"
#include "streaming/streamformat.h"

namespace {

constexpr std::int32_t kPayloadFifoBytes = 80000;
constexpr auto kLoopPause = std::chrono::milliseconds(5);

}  // namespace

std::string TAudioInputStreamer::FormatName(TPCMAudioFormat format) {
  return StreamFormat(format).name;
}

void TAudioInputStreamer::Log(const std::string& line) const {
  if (env_.log)
    env_.log(line);
  else
    WriteLog(line);
}

std::unique_ptr<TAudioInputStreamer> TAudioInputStreamer::CreateStream(
    const std::vector<TAISMulticastRec>& destlist, const std::string&, std::int32_t,
    TPCMAudioFormat audioformat, std::int32_t, bool enabledsp, std::int32_t amplification,
    TStreamEnvironment environment) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<TAudioInputStreamer> s(new TAudioInputStreamer());
  s->env_ = std::move(environment);
  if (!s->env_.clock) s->env_.clock = std::make_shared<TStreamClock>();
  s->lusedsp = enabledsp;
  s->laudioformat = audioformat;
  s->lamplification = amplification;
  s->Log("Starting stream.  Amplification: " + std::to_string(amplification) +
         " Format: " + FormatName(audioformat));

  s->transport_ = s->env_.createTransport ? s->env_.createTransport() : CreateAsioTransport();
  // The object stays put inside the unique_ptr, so this pointer holds for the streamer's life.
  const auto log = [p = s.get()](const std::string& line) { p->Log(line); };
  for (const TAISMulticastRec& d : destlist) {
    TAISMulticastSendRec rec;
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
    // Every destination is kept, even one whose multicast sender failed to open.
    s->ldestlist.push_back(std::move(rec));
  }
  // Started last, so the thread sees the complete destination list; the destructor joins it before
  // the object dies.
  s->thread_ = std::thread([p = s.get()] { p->Execute(); });
  return s;
}

TAudioInputStreamer::~TAudioInputStreamer() {
  // Set before joining so Stopping() turns true and the send loop exits.
  terminated_ = true;
  if (thread_.joinable()) thread_.join();
}

void TAudioInputStreamer::Execute() {
  try {
    Run();
  } catch (const std::exception& e) {
    Log(std::string("AudioInputStreamer: stream ended: ") + e.what());
  } catch (...) {
    Log("AudioInputStreamer: stream ended");
  }
  try {
    // Errors in TearDown are swallowed so lfinished is still set.
    TearDown();
  } catch (...) {
  }
  lfinished = true;
}

void TAudioInputStreamer::Run() {
  const auto stopping = [this] { return Stopping(); };
  const auto log = [this](const std::string& line) { Log(line); };
  multicastbuffer = std::make_unique<TPayloadFifo>(kPayloadFifoBytes, env_.clock.get());

  chain_ = std::make_unique<TAudioChain>(laudioformat, lusedsp, lamplification,
                                         !ldestlist.empty(), *multicastbuffer, stopping);
  chain_->ConfigureProcessors();
  if (StreamFormat(laudioformat).encoder == TEncoderKind::g722) chain_->SetupG722();

  if (!ldestlist.empty()) {
    multicastbuffer->Clear();
    try {
      rtpsendclient = transport_->CreateUdpSocket();
    } catch (const std::exception&) {
      rtpsendclient.reset();  // the stream runs on; sends to non-multicast hosts fail
    }
  }
  // rtpsendclient may be null here when the socket could not be made.
  sender_ = std::make_unique<TRtpSender>(laudioformat, ldestlist, rtpsendclient.get(),
                                         *multicastbuffer, *env_.clock, stopping, log);
  // Emptied again just before capture opens, so the sender starts from an empty FIFO.
  multicastbuffer->Clear();

  wavein = env_.createCapture ? env_.createCapture() : CreateCaptureDevice();
  const unsigned rate = StreamFormat(laudioformat).captureRate;

  if (StreamFormat(laudioformat).encoder == TEncoderKind::mp3) {
    Log("TWirecall: Initializing MP3 Encoder");
    auto encoder = std::make_unique<TMp3Encoder>(env_.lameLibrary.empty() ? kLameLibraryName
                                                                          : env_.lameLibrary);
    // Each step runs only if the previous one succeeded; the encoder is attached even when it
    // never opened.
    if (encoder->Load() && encoder->Configure()) encoder->Open();
    chain_->AttachMp3Encoder(std::move(encoder));
  }

  // A stop requested during set-up skips opening the device; the loop below then ends at once.
  if (!Stopping()) {
    std::string device = env_.deviceName;
    if (device.empty()) {
      // The global Settings are read under their lock.
      std::lock_guard<std::mutex> lock(SettingsLock());
      device = Settings.DeviceName;
    }
    if (wavein) {
      TAudioChain* chain = chain_.get();
      wavein->Open(device, rate,
                   [chain](std::uint8_t* data, std::size_t bytes) { chain->OnCapture(data, bytes); },
                   log);
    } else {
      Log("Audio capture: no recording backend is available");
    }
  }

  while (!Stopping()) {
    sender_->SendPending();
    env_.clock->SleepFor(kLoopPause);
  }
}

void TAudioInputStreamer::TearDown() {
  rtpsendclient.reset();
  lfinished = true;
  // After Close no capture handler runs any more.
  if (wavein) wavein->Close();
  wavein.reset();
  if (chain_) chain_->Release();
  chain_.reset();
  sender_.reset();
  // Multicast senders are released before the transport that owns their io_context.
  for (TAISMulticastSendRec& d : ldestlist) d.lipm.reset();
  transport_.reset();
}
