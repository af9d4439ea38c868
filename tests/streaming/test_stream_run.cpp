// Stream run and stream supervisor with a fake recording device and fake sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <unistd.h>

#include "fakes.h"
#include "streaming/stream_run.h"
#include "streaming/stream_supervisor.h"

using namespace std::chrono_literals;

namespace {

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// What the fake recording device saw, and the door through which a test pushes chunks.
struct CaptureState {
  std::mutex m;
  std::condition_variable cv;
  CaptureDevice::ChunkHandler handler;
  std::string device;
  unsigned rate = 0;
  // Read by the test thread while the streamer's thread opens and closes the device.
  std::atomic<bool> opened{false}, closed{false};
  bool throwOnOpen = false;
  bool holdOpen = false;  // making the device waits until released
  std::atomic<int> failOpens{0};  // opens still to fail, saying "no such device"
  std::chrono::milliseconds closeTime{0};  // how long closing the device takes
  std::vector<std::string> events;         // "open" and "close", in order
  CaptureDevice* current = nullptr;       // the device now open
  std::function<void(const std::string&)> endCurrent;

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m);
    return events;
  }
  // The open device ends on its own, as an unplugged one does.
  bool EndNow(const std::string& reason) {
    std::lock_guard<std::mutex> lock(m);
    if (!endCurrent) return false;
    endCurrent(reason);
    handler = nullptr;
    return true;
  }

  bool Push(std::vector<std::uint8_t> chunk) {
    std::lock_guard<std::mutex> lock(m);
    if (!handler) return false;
    handler(chunk.data(), chunk.size());
    return true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m);
    holdOpen = false;
    cv.notify_all();
  }
};

class FakeCapture : public CaptureDevice {
 public:
  explicit FakeCapture(std::shared_ptr<CaptureState> s) : state(std::move(s)) {}
  ~FakeCapture() override { Close(); }
  bool Open(const std::string& name, unsigned rate, ChunkHandler onChunk, LogHandler) override {
    std::lock_guard<std::mutex> lock(state->m);
    if (state->throwOnOpen) throw std::runtime_error("device broke");
    ClearEnd();
    if (state->failOpens > 0) {
      --state->failOpens;
      ReportEnd("no such device");
      return false;
    }
    state->device = name;
    state->rate = rate;
    state->handler = std::move(onChunk);
    state->opened = true;
    state->events.push_back("open");
    state->endCurrent = [this](const std::string& reason) { ReportEnd(reason); };
    isOpen_ = true;
    return true;
  }
  void Close() override {
    std::unique_lock<std::mutex> lock(state->m);
    if (!isOpen_) return;
    isOpen_ = false;
    state->handler = nullptr;
    state->endCurrent = nullptr;
    lock.unlock();
    std::this_thread::sleep_for(state->closeTime);
    lock.lock();
    state->closed = true;
    state->events.push_back("close");
  }
  std::shared_ptr<CaptureState> state;

 private:
  bool isOpen_ = false;
};

std::vector<std::uint8_t> ToneChunk(unsigned rate, int index) {
  const unsigned samples = rate / 50;
  std::vector<std::uint8_t> pcm(samples * 2);
  for (unsigned i = 0; i < samples; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * double(i + index * samples) / rate));
    std::memcpy(&pcm[i * 2], &v, 2);
  }
  return pcm;
}

struct Rig {
  Rig() : capture(std::make_shared<CaptureState>()) {}
  ~Rig() {
    feeding = false;
    if (feeder.joinable()) feeder.join();
  }
  // A recording device that delivers a chunk every 20 ms while it is open.
  void Feed() {
    feeding = true;
    feeder = std::thread([this] {
      for (int i = 0; feeding; ++i) {
        capture->Push(mute ? std::vector<std::uint8_t>(320) : ToneChunk(8000, i));
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  std::size_t Count(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : Log())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  StreamEnvironment Env(const std::string& lame = "") {
    StreamEnvironment env;
    auto cap = capture;
    env.createCapture = [cap] {
      std::unique_lock<std::mutex> lock(cap->m);
      cap->cv.wait_for(lock, 10s, [&] { return !cap->holdOpen; });
      return std::make_unique<FakeCapture>(cap);
    };
    Wire* w = &wire;
    env.createTransport = [w] { return std::make_unique<FakeTransport>(*w); };
    env.log = [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(logMutex);
      log.push_back(l);
    };
    env.lameLibrary = lame;
    // The pause between attempts: until its end, or until the test announces the device.
    env.waitForDevice = [this](std::chrono::steady_clock::time_point due, std::stop_token stop) {
      waitDue = due;
      while (std::chrono::steady_clock::now() < due && !stop.stop_requested()) {
        if (announce.exchange(false)) return true;
        std::this_thread::sleep_for(2ms);
      }
      return false;
    };
    return env;
  }
  // What a stream run reports, kept for the test.
  StreamRunEvents Events() {
    StreamRunEvents events;
    events.delivering = [this] { ++delivering; };
    events.quiet = [this] { ++quiet; };
    events.ended = [this](const std::string& reason) {
      std::lock_guard<std::mutex> lock(logMutex);
      endReason = reason;
      ended = true;
    };
    return events;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(logMutex);
    return log;
  }
  bool Logged(const std::string& line) {
    for (const auto& l : Log())
      if (l == line) return true;
    return false;
  }

  std::shared_ptr<CaptureState> capture;
  std::atomic<bool> feeding{false};
  std::atomic<bool> mute{false};  // the fed chunks are digital silence
  std::thread feeder;
  std::atomic<bool> announce{false};
  std::atomic<std::chrono::steady_clock::time_point> waitDue{};
  Wire wire;
  std::mutex logMutex;
  std::vector<std::string> log;
  std::atomic<int> delivering{0}, quiet{0};
  std::atomic<bool> ended{false};
  std::string endReason;
  StreamStatusBoard status;
};

// One destination, as the service makes it from its settings.
StreamRunConfig Config(const std::string& host, std::int32_t port, const std::string& interfaceip,
                       std::int32_t ttl, AudioFormatCode format, std::int32_t amplification,
                       const std::string& device = "Monitor of Test") {
  StreamRunConfig config;
  config.destinations.push_back({host, port, ttl, interfaceip, format});
  config.format = format;
  config.amplification = amplification;
  config.deviceName = device;
  return config;
}

TEST(AudioInputStreamer, CapturedG711ChunksLeaveAsPacketsUntilStopped) {
  Rig rig;
  auto s = std::make_unique<StreamRun>(Config("127.0.0.1", 5004, "", 1, g711u, 100), rig.Events(),
                                       rig.Env());
  ASSERT_TRUE(WaitFor([&] { return rig.capture->opened.load(); }));
  EXPECT_EQ(rig.capture->device, "Monitor of Test");
  EXPECT_EQ(rig.capture->rate, 8000u);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(rig.capture->Push(ToneChunk(8000, i)));
  ASSERT_TRUE(WaitFor([&] { return rig.wire.Snapshot().size() >= 5; }));
  const auto sent = rig.wire.Snapshot();
  EXPECT_EQ(sent.size(), 5u) << "one 160-byte packet stays behind";
  EXPECT_EQ(sent[0].to, "127.0.0.1:5004");
  EXPECT_EQ(sent[0].bytes.size(), 172u);
  EXPECT_EQ(sent[0].bytes[1], 0x80);
  EXPECT_EQ(sent[1].bytes[1], 0x00);
  EXPECT_EQ(rig.delivering, 1);

  s->RequestStop();
  ASSERT_TRUE(WaitFor([&] { return rig.ended.load(); }));
  EXPECT_TRUE(rig.capture->closed) << "the end is reported once the device is closed";
  EXPECT_EQ(rig.endReason, "") << "asked to stop";
  s.reset();
  EXPECT_FALSE(rig.capture->Push(ToneChunk(8000, 7))) << "no handler after the run";
  EXPECT_EQ(rig.Log().front(), "Starting stream.  Amplification: 100 Format: g711u");
}

TEST(AudioInputStreamer, OpensTheConfiguredDeviceAndCapturesMp3At44100) {
  Rig rig;
  auto s = std::make_unique<StreamRun>(Config("127.0.0.1", 5004, "", 1, pcmmp3, 100, "Line In"),
                                       rig.Events(), rig.Env("libmp3lame-not-there.so.0"));
  ASSERT_TRUE(WaitFor([&] { return rig.capture->opened.load(); }));
  EXPECT_EQ(rig.capture->device, "Line In");
  EXPECT_EQ(rig.capture->rate, 44100u);
  // Without the encoder library the stream runs on and sends nothing.
  for (int i = 0; i < 20; ++i) rig.capture->Push(ToneChunk(44100, i));
  EXPECT_FALSE(rig.ended);
  s->RequestStop();
  ASSERT_TRUE(WaitFor([&] { return rig.ended.load(); }));
  s.reset();
  EXPECT_TRUE(rig.wire.Snapshot().empty());
  EXPECT_TRUE(rig.Logged("TWirecall: Initializing MP3 Encoder"));
  EXPECT_TRUE(rig.Logged("Starting stream.  Amplification: 100 Format: MP3"));
}

TEST(AudioInputStreamer, Mp3StreamSendsWholeFrames) {
  Rig rig;
  auto s = std::make_unique<StreamRun>(Config("224.10.1.1", 5004, "", 1, pcmmp3, 100), rig.Events(),
                                       rig.Env());
  ASSERT_TRUE(WaitFor([&] { return rig.capture->opened.load(); }));
  for (int i = 0; i < 50; ++i) rig.capture->Push(ToneChunk(44100, i));
  ASSERT_TRUE(WaitFor([&] { return rig.wire.Snapshot().size() >= 20; }));
  s->RequestStop();
  ASSERT_TRUE(WaitFor([&] { return rig.ended.load(); }));
  s.reset();
  const auto sent = rig.wire.Snapshot();
  EXPECT_EQ(sent[0].to, "mc:224.10.1.1");
  EXPECT_EQ(sent[0].bytes[1], 0x8E);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].bytes.size() == 433 || sent[i].bytes.size() == 434) << sent[i].bytes.size();
    EXPECT_EQ(sent[i].bytes[16], 0xFF);
  }
}

TEST(MultiCastSendThread, StopRequestEndsTheRunWithTheLogLines) {
  Rig rig;
  auto c = std::make_unique<StreamSupervisor>(Config("127.0.0.1", 5004, "127.0.0.1", 4, pcmmp3, 80),
                                              rig.status, rig.Env("libmp3lame-not-there.so.0"));
  ASSERT_TRUE(WaitFor([&] { return rig.capture->opened.load(); }));
  c->RequestStop();
  ASSERT_TRUE(WaitFor([&] { return c->Finished(); }));
  c.reset();
  EXPECT_EQ(rig.Log(), (std::vector<std::string>{
                           "Creating multicast thread",
                           "Creating multicast thread. Amplification: 80 Format: MP3",
                           "Starting stream.  Amplification: 80 Format: MP3",
                           "TWirecall: Initializing MP3 Encoder",
                           "Shutting down multicast thread",
                           "Exiting multicast thread"}));
  EXPECT_TRUE(rig.capture->closed);
}

// A stream whose set-up fails is tried again until it delivers; the controller goes on
// without a stop request and says what happened in one line each way.
TEST(MultiCastSendThread, StreamThatFailsToStartIsTriedAgainUntilItDelivers) {
  Rig rig;
  rig.capture->throwOnOpen = true;
  rig.Feed();
  auto c = std::make_unique<StreamSupervisor>(Config("224.10.1.1", 5004, "", 1, g722, 100),
                                              rig.status, rig.Env());
  ASSERT_TRUE(WaitFor([&] { return rig.Count("Stream lost (device broke), trying again") == 1; }));
  EXPECT_EQ(rig.status.State(), ssWaiting);
  {
    std::lock_guard<std::mutex> lock(rig.capture->m);
    rig.capture->throwOnOpen = false;
  }
  ASSERT_TRUE(WaitFor([&] { return rig.Count("Stream back after ") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return rig.status.State() == ssStreaming; }));
  EXPECT_FALSE(c->Finished());
  c->RequestStop();
  ASSERT_TRUE(WaitFor([&] { return c->Finished(); }));
  EXPECT_EQ(rig.status.State(), ssOff);
  c.reset();
  EXPECT_TRUE(rig.Logged("Creating multicast thread. Amplification: 100 Format: g722"));
  EXPECT_EQ(rig.Log().back(), "Exiting multicast thread");
  EXPECT_FALSE(rig.wire.Snapshot().empty());
}

// A device that ends on its own mid-stream: its run ends and a new one opens the device again
// only after the old one has closed it; the packets resume with a new source.
TEST(MultiCastSendThread, DeviceThatEndsIsOpenedAgainAfterTheOldRunClosedIt) {
  Rig rig;
  rig.capture->closeTime = 50ms;
  rig.Feed();
  auto c = std::make_unique<StreamSupervisor>(Config("127.0.0.1", 5004, "", 1, g711u, 100),
                                              rig.status, rig.Env());
  ASSERT_TRUE(WaitFor([&] { return rig.wire.Snapshot().size() >= 5; }));
  ASSERT_TRUE(WaitFor([&] { return rig.status.State() == ssStreaming; }));
  rig.capture->failOpens = 2;  // read under the lock by the next opens
  ASSERT_TRUE(rig.capture->EndNow("unplugged"));
  ASSERT_TRUE(WaitFor([&] { return rig.Count("Stream lost (unplugged), trying again") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return rig.status.State() == ssWaiting; }));
  ASSERT_TRUE(WaitFor([&] { return rig.Count("Stream back after ") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return rig.status.State() == ssStreaming; }));
  const auto sources = [&] {
    std::vector<std::uint32_t> s;
    for (const auto& p : rig.wire.Snapshot())
      if (s.empty() || s.back() != Ssrc(p.bytes)) s.push_back(Ssrc(p.bytes));
    return s;
  };
  ASSERT_TRUE(WaitFor([&] { return sources().size() == 2; }));
  c->RequestStop();
  ASSERT_TRUE(WaitFor([&] { return c->Finished(); }));
  EXPECT_EQ(rig.capture->Events(), (std::vector<std::string>{"open", "close", "open", "close"}));
  EXPECT_EQ(rig.Count("Stream still lost (no such device)"), 2u);
  c.reset();
}

// A device that stays open but stops delivering: the stream reads Waiting once no packet has
// left for a second, and when no chunk has come for 5 s its run ends and the device is opened
// again.
TEST(MultiCastSendThread, DeviceThatFallsSilentReadsWaitingAndIsOpenedAgain) {
  Rig rig;
  rig.Feed();
  auto c = std::make_unique<StreamSupervisor>(Config("127.0.0.1", 5004, "", 1, g711u, 100),
                                              rig.status, rig.Env());
  ASSERT_TRUE(WaitFor([&] { return rig.status.State() == ssStreaming; }));
  rig.feeding = false;
  rig.feeder.join();
  ASSERT_TRUE(WaitFor([&] { return rig.status.State() == ssWaiting; }));
  EXPECT_EQ(rig.Count("Stream lost"), 0u) << "a quiet second is not a lost stream";
  ASSERT_TRUE(WaitFor([&] {
    return rig.Count("Stream lost (the recording device delivered nothing for 5 s), trying again") == 1;
  }));
  ASSERT_TRUE(WaitFor([&] { return rig.capture->Events().size() >= 3u; }));
  EXPECT_EQ(rig.capture->Events()[1], "close");
  EXPECT_EQ(rig.capture->Events()[2], "open");
  c.reset();
  EXPECT_EQ(rig.status.State(), ssOff);
}

// A device that announces its return is opened again at once, not at the end of the pause.
TEST(MultiCastSendThread, AnnouncedDeviceIsTriedAgainAtOnce) {
  Rig rig;
  rig.capture->failOpens = 1;
  rig.Feed();
  auto c = std::make_unique<StreamSupervisor>(Config("127.0.0.1", 5004, "", 1, g711u, 100),
                                              rig.status, rig.Env());
  ASSERT_TRUE(WaitFor([&] { return rig.Count("Stream lost (no such device)") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return rig.waitDue.load() != std::chrono::steady_clock::time_point{}; }));
  const auto due = rig.waitDue.load();
  rig.announce = true;
  ASSERT_TRUE(WaitFor([&] { return rig.capture->opened.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now(), due) << "opened before the pause would have ended";
  ASSERT_TRUE(WaitFor([&] { return rig.Count("Stream back after ") == 1; }));
  c->RequestStop();
  ASSERT_TRUE(WaitFor([&] { return c->Finished(); }));
  c.reset();
}

// A restart (stop, then a new controller as the service does it): the old device is closed
// by the time the controller says it has finished, so the new one never opens beside it.
TEST(MultiCastSendThread, FinishedMeansTheDeviceIsClosed) {
  Rig rig;
  rig.capture->closeTime = 100ms;
  for (int run = 0; run < 3; ++run) {
    auto c = std::make_unique<StreamSupervisor>(Config("127.0.0.1", 5004, "", 1, g711u, 100),
                                                rig.status, rig.Env());
    ASSERT_TRUE(WaitFor([&] { return rig.capture->Events().size() == 2u * run + 1; }));
    c->RequestStop();
    ASSERT_TRUE(WaitFor([&] { return c->Finished(); }));
    EXPECT_EQ(rig.capture->Events().size(), 2u * run + 2) << "closed before finished";
    EXPECT_EQ(rig.status.State(), ssOff);
  }
}

// A device that stays missing: one line when lost, a few for the first failed attempts, then
// silence while the attempts go on once a second; nothing of the failed runs' own lines.
TEST(MultiCastSendThread, LongOutageWritesAFewLinesOnly) {
  Rig rig;
  rig.capture->failOpens = 1000;
  auto c = std::make_unique<StreamSupervisor>(Config("127.0.0.1", 5004, "", 1, g711u, 100),
                                              rig.status, rig.Env());
  ASSERT_TRUE(WaitFor([&] { return rig.capture->failOpens <= 1000 - 6; }, 20s));
  c->RequestStop();
  ASSERT_TRUE(WaitFor([&] { return c->Finished(); }));
  const int attempts = 1000 - rig.capture->failOpens;
  c.reset();
  EXPECT_GE(attempts, 6);
  EXPECT_EQ(rig.Count("Stream lost (no such device), trying again"), 1u);
  EXPECT_EQ(rig.Count("Stream still lost"), std::size_t(StreamSupervisor::kLoggedRetries));
  EXPECT_EQ(rig.Count("Starting stream."), 1u) << "the first run's line only";
  EXPECT_EQ(rig.Count("Stream back"), 0u);
}

TEST(MultiCastSendThread, StopDuringCaptureSetUpWaitsForTheStreamerAndSendsNothing) {
  Rig rig;
  rig.capture->holdOpen = true;
  auto c = std::make_unique<StreamSupervisor>(Config("127.0.0.1", 5004, "", 1, g711u, 100),
                                              rig.status, rig.Env());
  c->RequestStop();
  std::this_thread::sleep_for(150ms);  // the supervisor has had time to pass the stop on
  EXPECT_FALSE(c->Finished()) << "the run is still in its set-up";
  rig.capture->Release();
  ASSERT_TRUE(WaitFor([&] { return c->Finished(); }));
  c.reset();
  EXPECT_TRUE(rig.wire.Snapshot().empty());
  EXPECT_FALSE(rig.capture->opened) << "a stream stopped in its set-up does not open the device";
}

}  // namespace

namespace {

// The status a supervisor keeps: the level sent, dead air as it begins and ends (one log line
// and one warning each), and the run's packets.
TEST(MultiCastSendThread, StatusBoardCarriesTheLevelAndDeadAir) {
  Rig rig;
  std::mutex warnMutex;
  std::vector<std::string> warnings;
  StreamEnvironment env = rig.Env();
  env.warn = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(warnMutex);
    warnings.push_back(line);
  };
  StreamRunConfig config = Config("127.0.0.1", 5004, "", 1, g711u, 50);
  config.silenceAfterSeconds = 1;
  config.silenceThresholdDbfs = -50;
  rig.Feed();
  auto c = std::make_unique<StreamSupervisor>(config, rig.status, env);
  // A sine of 8000 at 50 %: 20 * log10(4000 / 32768 / sqrt(2)) = -21.3 dBFS RMS, -18.3 peak.
  ASSERT_TRUE(WaitFor([&] { return rig.status.Snapshot().packets > 60; }));
  StreamStatus s = rig.status.Snapshot();
  EXPECT_EQ(s.state, ssStreaming);
  EXPECT_EQ(s.source, StreamSource::main);
  EXPECT_NEAR(s.levelRmsDbfs, -21.3, 0.1);
  EXPECT_NEAR(s.levelPeakDbfs, -18.3, 0.1);
  EXPECT_EQ(s.octets, 160 * s.packets);
  EXPECT_EQ(s.silentSeconds, 0u);

  rig.mute = true;
  ASSERT_TRUE(WaitFor([&] { return rig.status.State() == ssSilent; }));
  s = rig.status.Snapshot();
  EXPECT_GE(s.silentSeconds, 1u);
  const std::string deadAir = "Dead air: the recording device has been silent for 1 s";
  EXPECT_EQ(rig.Count(deadAir), 1u);
  ASSERT_TRUE(WaitFor([&] { return rig.status.Snapshot().levelRmsDbfs == -120.0; }));

  rig.mute = false;
  ASSERT_TRUE(WaitFor([&] { return rig.status.State() == ssStreaming; }));
  EXPECT_EQ(rig.Count("Sound back on the recording device"), 1u);
  EXPECT_EQ(rig.Count(deadAir), 1u);
  {
    std::lock_guard<std::mutex> lock(warnMutex);
    EXPECT_EQ(warnings, (std::vector<std::string>{deadAir, "Sound back on the recording device"}));
  }
  c.reset();
  s = rig.status.Snapshot();
  EXPECT_EQ(s.state, ssOff);
  EXPECT_EQ(s.source, StreamSource::none);
  EXPECT_EQ(s.packets, 0u);
}

}  // namespace

namespace {

// A WAV file of a 400 Hz sine at 8000 Hz, amplitude 8000, whole periods: the fallback tone.
class FallbackTone {
 public:
  FallbackTone() {
    char name[] = "/tmp/tolvane-fallback-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    path = name;
    const std::uint32_t frames = 8000;
    std::vector<std::uint8_t> b;
    const auto put32 = [&b](std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i))); };
    const auto put16 = [&b](std::uint16_t v) { b.push_back(std::uint8_t(v)); b.push_back(std::uint8_t(v >> 8)); };
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    put32(36 + frames * 2);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(16); put16(1); put16(1); put32(8000); put32(16000); put16(2); put16(16);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i)
      put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lrint(8000 * std::sin(2 * M_PI * 400 * i / 8000.0)))));
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(b.data(), 1, b.size(), f);
      std::fclose(f);
    }
  }
  ~FallbackTone() { std::remove(path.c_str()); }
  std::string path;
};

// 1000 (the main tone), 400 (the fallback's), 0 (silence) or -1 (neither: a fade, a gap) for
// one G.711 u-law packet, by its zero crossings.
int PacketTone(const std::vector<std::uint8_t>& packet) {
  int crossings = 0, loudest = 0;
  int last = 0;
  for (std::size_t i = 12; i < packet.size(); ++i) {
    // u-law: the sign is the top bit of the inverted byte; loudness grows as the rest falls.
    const int inverted = static_cast<std::uint8_t>(~packet[i]);
    const int sign = (inverted & 0x80) != 0 ? -1 : 1;
    const int magnitude = inverted & 0x7f;
    loudest = std::max(loudest, magnitude);
    if (i > 12 && sign != last) ++crossings;
    last = sign;
  }
  if (loudest < 0x20) return 0;
  if (crossings >= 36 && crossings <= 41) return 1000;
  if (crossings >= 14 && crossings <= 17) return 400;
  return -1;
}

// The tones on the wire in order, each run of at least `least` packets once.
std::vector<int> ToneRuns(const std::vector<SentPacket>& packets, int least = 5) {
  std::vector<std::pair<int, int>> runs;
  for (const auto& p : packets) {
    const int tone = PacketTone(p.bytes);
    if (tone < 0) continue;
    if (runs.empty() || runs.back().first != tone) runs.push_back({tone, 0});
    ++runs.back().second;
  }
  std::vector<int> tones;
  for (const auto& [tone, n] : runs)
    if (n >= least && (tones.empty() || tones.back() != tone)) tones.push_back(tone);
  return tones;
}

// A recording device that is lost while it streams, or missing from the start, with a fallback
// file: the run goes on with the file (state Fallback), opens the device again in the
// background, and returns to it once it has had sound for ReturnAfter. One stream throughout:
// one source identifier, sequence numbers and timestamps without a gap; no loss counted.
TEST(MultiCastSendThread, LostDeviceIsStoodInForByTheFallbackOnOneStream) {
  struct Case {
    const char* name;
    bool missingAtStart;
  };
  for (const Case& k : {Case{"lost while streaming", false}, Case{"missing from the start", true}}) {
    SCOPED_TRACE(k.name);
    Rig rig;
    FallbackTone tone;
    StreamRunConfig config = Config("127.0.0.1", 5004, "", 1, g711u, 100);
    config.fallbackFile = tone.path;
    config.returnAfterSeconds = 1;
    rig.capture->failOpens = k.missingAtStart ? 2 : 0;
    rig.Feed();
    auto c = std::make_unique<StreamSupervisor>(config, rig.status, rig.Env());
    if (!k.missingAtStart) {
      ASSERT_TRUE(WaitFor([&] { return rig.status.State() == ssStreaming && rig.wire.Snapshot().size() >= 20; }));
      rig.capture->failOpens = 2;
      ASSERT_TRUE(rig.capture->EndNow("unplugged"));
    }
    ASSERT_TRUE(WaitFor([&] { return rig.status.State() == ssFallback; }));
    EXPECT_EQ(rig.status.Snapshot().source, StreamSource::fallback);
    ASSERT_TRUE(WaitFor([&] { return rig.Count("Recording device back") == 1; }, 15s));
    ASSERT_TRUE(WaitFor([&] { return rig.status.State() == ssStreaming; }));
    const std::size_t back = rig.wire.Snapshot().size();
    ASSERT_TRUE(WaitFor([&] { return rig.wire.Snapshot().size() >= back + 20; }));
    c.reset();

    const auto packets = rig.wire.Snapshot();
    for (std::size_t i = 1; i < packets.size(); ++i) {
      ASSERT_EQ(Ssrc(packets[i].bytes), Ssrc(packets[0].bytes)) << i;
      ASSERT_EQ(static_cast<std::uint16_t>(Seq(packets[i].bytes) - Seq(packets[i - 1].bytes)), 1) << i;
      ASSERT_EQ(Ts(packets[i].bytes) - Ts(packets[i - 1].bytes), 160u) << i;
    }
    if (k.missingAtStart)
      EXPECT_EQ(ToneRuns(packets), (std::vector<int>{400, 1000}));
    else
      EXPECT_EQ(ToneRuns(packets), (std::vector<int>{1000, 400, 1000}));
    const std::string lost = k.missingAtStart ? "no such device" : "unplugged";
    EXPECT_EQ(rig.Count("Recording device lost (" + lost + "), the fallback plays until it is back"), 1u);
    EXPECT_EQ(rig.Count("Playing the fallback file"), 1u);
    EXPECT_EQ(rig.Count("Back to the recording device"), 1u);
    EXPECT_EQ(rig.Count("Stream lost"), 0u);
    EXPECT_EQ(rig.status.Snapshot().losses, 0u);
    EXPECT_EQ(rig.capture->failOpens, 0) << "tried again until it opened";
  }
}

// A fallback that cannot be played is named in the log, and a lost device ends the run as it
// does without a fallback.
TEST(MultiCastSendThread, LostDeviceWithAFallbackThatCannotPlayEndsTheRun) {
  Rig rig;
  StreamRunConfig config = Config("127.0.0.1", 5004, "", 1, g711u, 100);
  config.fallbackFile = "/nonexistent/tolvane/fallback.wav";
  rig.Feed();
  auto c = std::make_unique<StreamSupervisor>(config, rig.status, rig.Env());
  ASSERT_TRUE(WaitFor([&] { return rig.status.State() == ssStreaming; }));
  ASSERT_TRUE(rig.capture->EndNow("unplugged"));
  ASSERT_TRUE(WaitFor([&] { return rig.Count("Stream lost (unplugged), trying again") == 1; }));
  c.reset();
  EXPECT_EQ(rig.Count("Recording device lost"), 0u);
  std::size_t named = 0;
  for (const auto& l : rig.Log()) named += l.find(config.fallbackFile) != std::string::npos;
  EXPECT_GE(named, 1u);
}

}  // namespace
