// The PulseAudio capture backend against a private server (tests/pulse-server.py) with these
// null sinks, each with a tone of its own:
//   "Tolvane Test 8k" 8000 Hz 1000 Hz, "Tolvane Test 44k" 44100 Hz 1000 Hz,
//   "Twin" 8000 Hz 500 Hz, "Twin" 8000 Hz 1500 Hz, "Fallback" 8000 Hz 2000 Hz (the default).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/capture.h"
#include "platform/capture_pulse.h"

using namespace std::chrono_literals;

namespace {

struct Recording {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::size_t> sizes;
  std::vector<std::int16_t> samples;
  std::vector<std::string> log;

  CaptureDevice::ChunkHandler Handler() {
    return [this](std::uint8_t* p, std::size_t n) {
      std::lock_guard<std::mutex> lock(m);
      sizes.push_back(n);
      const std::size_t at = samples.size();
      samples.resize(at + n / 2);
      std::memcpy(&samples[at], p, n / 2 * 2);
      cv.notify_all();
    };
  }
  CaptureDevice::LogHandler Log() {
    return [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(m);
      log.push_back(l);
    };
  }
  bool WaitChunks(std::size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 15s, [&] { return sizes.size() >= n; });
  }
};

// Frequency from the rising zero crossings of the samples after the first `skip`.
double Frequency(const std::vector<std::int16_t>& s, std::size_t skip, unsigned rate) {
  std::size_t first = 0, last = 0, crossings = 0;
  for (std::size_t i = skip + 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return double(crossings - 1) * rate / double(last - first);
}

TEST(PulseCapture, ListsSourcesByDescriptionMonitorsIncluded) {
  ASSERT_TRUE(PulseServerAvailable());
  const auto devices = GetAudioDevices();
  const std::vector<std::string> expected = {"Monitor of Tolvane Test 8k", "Monitor of Tolvane Test 44k",
                                             "Monitor of Twin", "Monitor of Twin", "Monitor of Fallback"};
  EXPECT_EQ(devices, expected);
}

struct OpenCase {
  const char* device;
  unsigned rate;
  double tone;
};

class PulseCaptureOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(PulseCaptureOpen, DeliversExactChunksOfTheChosenSource) {
  const OpenCase c = GetParam();
  Recording rec;
  auto dev = CreateCaptureDevice();
  ASSERT_TRUE(dev);
  ASSERT_TRUE(dev->Open(c.device, c.rate, rec.Handler(), rec.Log()));
  ASSERT_TRUE(rec.WaitChunks(30));
  dev->Close();
  std::lock_guard<std::mutex> lock(rec.m);
  const std::size_t chunk = c.rate / 50 * 2;
  for (std::size_t n : rec.sizes) ASSERT_EQ(n, chunk);
  EXPECT_NEAR(Frequency(rec.samples, c.rate / 10, c.rate), c.tone, c.tone * 0.02) << c.device;
  EXPECT_TRUE(rec.log.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PulseCaptureOpen,
    ::testing::Values(OpenCase{"Monitor of Tolvane Test 8k", 8000, 1000},
                      OpenCase{"Monitor of Tolvane Test 44k", 44100, 1000},
                      OpenCase{"Monitor of Twin", 8000, 1500},            // the last match wins
                      OpenCase{"Default Recording Device", 8000, 2000},   // the server's default
                      OpenCase{"Monitor of Nothing", 8000, 2000},         // unknown: the default
                      OpenCase{"Monitor of Tolvane Test 8k", 44100, 1000}));  // resampled

TEST(PulseCapture, CloseWaitsForTheChunkInFlight) {
  std::atomic<bool> inHandler{false};
  std::atomic<int> calls{0};
  std::mutex m;
  std::condition_variable cv;
  auto dev = CreateCaptureDevice();
  ASSERT_TRUE(dev->Open(
      "Monitor of Tolvane Test 8k", 8000,
      [&](std::uint8_t*, std::size_t) {
        inHandler = true;
        if (++calls == 3) {
          cv.notify_all();
          std::this_thread::sleep_for(100ms);  // a slow encoder
        }
        inHandler = false;
      },
      nullptr));
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 15s, [&] { return calls >= 3; }));
  }
  dev->Close();
  EXPECT_FALSE(inHandler);
  const int after = calls;
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(calls, after);
  dev->Close();  // twice is fine
}

// A chunk handler that takes its time (an encoder) keeps up with the source: beside parec
// recording the same monitor from the same moment, it has all the audio parec has once parec
// has 4 s of it. (A capture whose reads were judged late by the handler's time read one chunk
// per 21 ms; the server dropped what piled up.)
TEST(PulseCapture, SlowChunkHandlerKeepsUpWithTheSource) {
  for (const auto work : {1ms, 3ms}) {
    std::atomic<std::size_t> slowChunks{0};
    auto slowDev = CreateCaptureDevice();
    ASSERT_TRUE(slowDev->Open("Monitor of Tolvane Test 8k", 8000,
                              [&](std::uint8_t*, std::size_t) {
                                const auto start = std::chrono::steady_clock::now();
                                while (std::chrono::steady_clock::now() - start < work) {
                                }
                                ++slowChunks;
                              },
                              nullptr));
    FILE* parec = popen("exec parec --raw --format=s16le --channels=1 --rate=8000 "
                        "--latency-msec=10 -d tolvane_test_8k.monitor", "r");
    ASSERT_NE(parec, nullptr);
    constexpr std::size_t kFourSeconds = 8000 * 2 * 4;
    std::size_t parecBytes = 0;
    char buffer[640];
    while (parecBytes < kFourSeconds) {
      const std::size_t n = std::fread(buffer, 1, std::min(sizeof buffer, kFourSeconds - parecBytes), parec);
      if (n == 0) break;
      parecBytes += n;
    }
    const std::size_t slowBytes = slowChunks * 320;
    slowDev->Close();
    pclose(parec);
    ASSERT_EQ(parecBytes, kFourSeconds) << "parec stopped";
    // parec starts after the capture: the capture has as much at least, less a chunk in flight
    // and a render block or two.
    EXPECT_GE(slowBytes + 3 * 320, parecBytes) << "handler of " << work.count() << " ms";
  }
}

TEST(PulseCapture, NoServerFailsSayingWhy) {
  const char* old = std::getenv("PULSE_SERVER");
  const std::string saved = old ? old : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/tolvane-test/native", 1);
  EXPECT_FALSE(PulseServerAvailable());
  for (const char* name : {"Default Recording Device", "Monitor of Tolvane Test 8k"}) {
    Recording rec;
    auto dev = CreatePulseCapture();
    EXPECT_FALSE(dev->Open(name, 8000, rec.Handler(), rec.Log()));
    EXPECT_TRUE(dev->Ended());
    EXPECT_EQ(dev->EndReason().rfind("no PulseAudio server answers (", 0), 0u) << dev->EndReason();
    EXPECT_TRUE(rec.log.empty()) << name;
    dev->Close();
  }
  if (old) setenv("PULSE_SERVER", saved.c_str(), 1); else unsetenv("PULSE_SERVER");
}

}  // namespace

namespace {

template <typename Pred>
bool WaitUntil(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return pred();
}

std::size_t Chunks(Recording& rec) {
  std::lock_guard<std::mutex> lock(rec.m);
  return rec.sizes.size();
}

// After its device went away: the capture has ended saying why, no chunk comes after, and
// closing it writes no line.
void ExpectEndedAndClosesQuietly(CaptureDevice& dev, Recording& rec) {
  ASSERT_TRUE(WaitUntil([&] { return dev.Ended(); }));
  EXPECT_EQ(dev.EndReason().rfind("the recording stream ended (", 0), 0u) << dev.EndReason();
  const std::size_t chunks = Chunks(rec);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Chunks(rec), chunks);
  dev.Close();
  std::lock_guard<std::mutex> lock(rec.m);
  EXPECT_TRUE(rec.log.empty());
}

// Run on their own (they end a source, then the server).

// A source asked for by name that goes away ends the capture instead of moving it to another
// source (the stream opens the named device again when it is back).
TEST(PulseCaptureLoss, NamedSourceGoneEndsTheCapture) {
  Recording rec;
  auto dev = CreateCaptureDevice();
  ASSERT_TRUE(dev->Open("Monitor of Tolvane Test 44k", 8000, rec.Handler(), rec.Log()));
  ASSERT_TRUE(rec.WaitChunks(5));
  ASSERT_EQ(std::system("pactl unload-module $(pactl list short modules | "
                        "awk '/sink_name=tolvane_test_44k/ {print $1}')"), 0);
  ExpectEndedAndClosesQuietly(*dev, rec);
}

// The sound server goes away while capturing: the capture ends saying why, chunks stop.
TEST(PulseCaptureLoss, ServerGoneEndsTheCaptureAndTheChunksStop) {
  Recording rec;
  auto dev = CreateCaptureDevice();
  ASSERT_TRUE(dev->Open("Monitor of Tolvane Test 8k", 8000, rec.Handler(), rec.Log()));
  ASSERT_TRUE(rec.WaitChunks(5));
  EXPECT_FALSE(dev->Ended());
  ASSERT_EQ(std::system("pactl exit"), 0);
  ExpectEndedAndClosesQuietly(*dev, rec);
}

}  // namespace
