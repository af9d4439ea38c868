// The ALSA capture backend: its capture loop against a scripted PCM, and the whole backend
// against real ALSA PCMs of a configuration of the test's own (an .asoundrc in a temporary
// HOME) whose capture PCMs read known signals from files.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture_alsa.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kWaitLimit = 10s;

// Collects what a capture device hands over, from any thread.
class Collector {
public:
  CaptureDevice::ChunkHandler Handler() {
    return [this](std::uint8_t* data, std::size_t bytes) {
      std::lock_guard lock(mutex_);
      sizes_.push_back(bytes);
      if (bytes_.size() < limit_) bytes_.insert(bytes_.end(), data, data + bytes);
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  CaptureDevice::LogHandler Log() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    };
  }
  // Waits (bounded) until at least n chunks arrived.
  bool WaitChunks(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return sizes_.size() >= n; });
  }
  bool WaitLines(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return lines_.size() >= n; });
  }
  std::vector<std::size_t> Sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }
  std::vector<std::uint8_t> Bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  void KeepAtMost(std::size_t bytes) { limit_ = bytes; }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::size_t> sizes_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::string> lines_;
  std::vector<std::thread::id> threads_;
  std::size_t limit_ = 1 << 20;
};

// ---------------------------------------------------------------------------------------------
// Scripted PCM: plays back a list of steps. A step delivers frames of a running counter in
// reads of at most `piece` frames, or returns an error once. After the script it either
// reports nothing more (Read 0, Wait blocks until Wake) or keeps failing with its last error.

struct Step {
  long frames = 0;  // frames to deliver, or
  int error = 0;    // an error returned by one Read
};

class ScriptedPcm final : public AlsaPcmStream {
public:
  ScriptedPcm(std::vector<Step> steps, std::size_t piece, int recoverResult = 0)
      : steps_(steps.begin(), steps.end()), piece_(piece), recoverResult_(recoverResult) {}

  long Read(void* buffer, std::size_t frames) override {
    auto* into = static_cast<std::int16_t*>(buffer);
    std::lock_guard lock(mutex_);
    ++reads_;
    if (lastError_ != 0) return lastError_;
    while (!steps_.empty() && steps_.front().error == 0 && steps_.front().frames == 0)
      steps_.pop_front();
    if (steps_.empty()) return 0;
    Step& step = steps_.front();
    if (step.error != 0) {
      const int err = step.error;
      steps_.pop_front();
      if (err != -EPIPE && err != -ESTRPIPE) lastError_ = err;  // a lost device stays lost
      return err;
    }
    const std::size_t n = std::min({frames, piece_, static_cast<std::size_t>(step.frames)});
    for (std::size_t i = 0; i < n; ++i) into[i] = static_cast<std::int16_t>(next_++);
    step.frames -= static_cast<long>(n);
    return static_cast<long>(n);
  }
  void Wait() override {
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, kWaitLimit, [&] { return wake_; });
  }
  void Wake() override {
    std::lock_guard lock(mutex_);
    wake_ = true;
    woken_.notify_all();
  }
  int Recover() override {
    std::lock_guard lock(mutex_);
    ++recovers_;
    if (recoverResult_ != 0) lastError_ = recoverResult_;
    return recoverResult_;
  }
  bool Done() {
    std::lock_guard lock(mutex_);
    return steps_.empty() || lastError_ != 0;
  }
  int Recovers() {
    std::lock_guard lock(mutex_);
    return recovers_;
  }
  int Reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

private:
  std::mutex mutex_;
  std::condition_variable woken_;
  std::deque<Step> steps_;
  std::size_t piece_;
  int recoverResult_;
  int lastError_ = 0;
  bool wake_ = false;
  int recovers_ = 0;
  int reads_ = 0;
  std::uint16_t next_ = 0;
};

// The counter values a chunk of `frames` starting at `first` holds, as bytes.
std::vector<std::uint8_t> CounterBytes(std::uint16_t first, std::size_t frames) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::uint16_t>(first + i);
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

// Hands the scripted PCM to the backend and reports which PCM name it was opened with.
struct ScriptedOpener {
  ScriptedPcm* pcm = nullptr;
  std::unique_ptr<ScriptedPcm> owned;
  std::string opened;
  unsigned rate = 0;
  std::size_t period = 0;

  int busyOpens = 0;  // opens that find the device held by another opener first
  int calls = 0;

  AlsaStreamOpener Opener() {
    return [this](const std::string& name, const CaptureLayout& layout, std::size_t periodFrames,
                  std::string& error) -> std::unique_ptr<AlsaPcmStream> {
      opened = name;
      rate = layout.sampleRate;
      period = periodFrames;
      if (calls++ < busyOpens) {
        error = AlsaBusyText();
        return nullptr;
      }
      if (!owned) {
        error = "No such device";
        return nullptr;
      }
      return std::move(owned);
    };
  }
};

std::vector<AlsaPcmEntry> NoPcms() { return {}; }

struct ChunkingCase {
  unsigned rate;
  std::size_t piece;
};

void PrintTo(const ChunkingCase& c, std::ostream* os) {
  *os << c.rate << " Hz, reads of " << c.piece;
}

class ChunkingTest : public ::testing::TestWithParam<ChunkingCase> {};

// Reads of any size become whole 20 ms chunks of contiguous audio.
TEST_P(ChunkingTest, ReadsOfAnySizeBecomeExactChunks) {
  const ChunkingCase c = GetParam();
  const std::size_t frames = c.rate / 50;
  ScriptedOpener opener;
  opener.owned = std::make_unique<ScriptedPcm>(
      std::vector<Step>{{static_cast<long>(frames * 3 + frames / 2), 0}}, c.piece);
  opener.pcm = opener.owned.get();
  Collector got;
  auto device = CreateAlsaCapture(opener.Opener(), NoPcms);
  ASSERT_TRUE(device->Open(kDefaultCaptureDevice, c.rate, got.Handler(), got.Log()));
  EXPECT_EQ(opener.rate, c.rate);
  // Periods of half a chunk keep the chunks close to the sender's 20 ms grid.
  EXPECT_EQ(opener.period, frames / 2);
  ASSERT_TRUE(got.WaitChunks(3));
  device->Close();
  EXPECT_EQ(got.Sizes(), std::vector<std::size_t>(3, frames * 2));
  EXPECT_EQ(got.Bytes(), CounterBytes(0, frames * 3));
  EXPECT_TRUE(got.Lines().empty());
}

// A restart may find the device still held by the stream that is closing: the open is tried
// again until the device is free, without a report line.
TEST(AlsaCapture, BusyDeviceIsTriedAgainUntilFree) {
  ScriptedOpener opener;
  opener.owned = std::make_unique<ScriptedPcm>(std::vector<Step>{{160 * 2, 0}}, 160);
  opener.busyOpens = 3;
  Collector got;
  auto device = CreateAlsaCapture(opener.Opener(), NoPcms);
  ASSERT_TRUE(device->Open(kDefaultCaptureDevice, 8000, got.Handler(), got.Log()));
  EXPECT_EQ(opener.calls, 4);
  ASSERT_TRUE(got.WaitChunks(2));
  device->Close();
  EXPECT_TRUE(got.Lines().empty());
}

// A device that stays busy fails the open, and the capture says why (no log line: the
// stream that opened it writes one).
TEST(AlsaCapture, DeviceThatStaysBusyFailsAndSaysWhy) {
  ScriptedOpener opener;
  opener.owned = std::make_unique<ScriptedPcm>(std::vector<Step>{{160, 0}}, 160);
  opener.busyOpens = 1000000;
  Collector got;
  auto device = CreateAlsaCapture(opener.Opener(), NoPcms);
  EXPECT_FALSE(device->Open(kDefaultCaptureDevice, 8000, got.Handler(), got.Log()));
  EXPECT_GT(opener.calls, 1);
  EXPECT_TRUE(device->Ended());
  EXPECT_NE(device->EndReason().find(AlsaBusyText()), std::string::npos) << device->EndReason();
  EXPECT_TRUE(got.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChunkingTest,
                         ::testing::Values(ChunkingCase{8000, 7}, ChunkingCase{8000, 160},
                                           ChunkingCase{8000, 1000}, ChunkingCase{44100, 97},
                                           ChunkingCase{44100, 882}, ChunkingCase{44100, 5000}));

// A reader that stalled past the ring buffer finds the PCM overrun: the device is prepared
// again, one line says so, the partial chunk before the gap is dropped and chunks go on.
TEST(AlsaCaptureLoop, OverrunPreparesAgainAndGoesOn) {
  ScriptedOpener opener;
  opener.owned = std::make_unique<ScriptedPcm>(
      std::vector<Step>{{160 * 2 + 80, 0}, {0, -EPIPE}, {160 * 3, 0}}, 50);
  ScriptedPcm* pcm = opener.owned.get();
  Collector got;
  auto device = CreateAlsaCapture(opener.Opener(), NoPcms);
  ASSERT_TRUE(device->Open(kDefaultCaptureDevice, 8000, got.Handler(), got.Log()));
  ASSERT_TRUE(got.WaitChunks(5));
  EXPECT_EQ(pcm->Recovers(), 1);
  device->Close();  // frees the PCM
  ASSERT_EQ(got.Lines().size(), 1u);
  EXPECT_NE(got.Lines()[0].find("overrun"), std::string::npos) << got.Lines()[0];
  EXPECT_EQ(got.Sizes(), std::vector<std::size_t>(5, 320));
  std::vector<std::uint8_t> expected = CounterBytes(0, 320);
  const std::vector<std::uint8_t> after = CounterBytes(400, 480);
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_EQ(got.Bytes(), expected);
}

// Overruns one after another: each one is recovered and reported once.
TEST(AlsaCaptureLoop, EachOverrunIsOneLine) {
  ScriptedOpener opener;
  opener.owned = std::make_unique<ScriptedPcm>(
      std::vector<Step>{{0, -EPIPE}, {0, -EPIPE}, {160, 0}, {0, -ESTRPIPE}, {160, 0}}, 160);
  ScriptedPcm* pcm = opener.owned.get();
  Collector got;
  auto device = CreateAlsaCapture(opener.Opener(), NoPcms);
  ASSERT_TRUE(device->Open(kDefaultCaptureDevice, 8000, got.Handler(), got.Log()));
  ASSERT_TRUE(got.WaitChunks(2));
  EXPECT_EQ(pcm->Recovers(), 3);
  device->Close();  // frees the PCM
  EXPECT_EQ(got.Lines().size(), 3u);
}

// A chunk handler that throws loses its chunk, not the capture: the thread goes on with the
// next chunks and the failure is one line.
TEST(AlsaCaptureLoop, ThrowingHandlerLosesItsChunkOnly) {
  ScriptedOpener opener;
  opener.owned = std::make_unique<ScriptedPcm>(std::vector<Step>{{160 * 4, 0}}, 160);
  Collector got;
  const auto collect = got.Handler();
  int calls = 0;
  auto device = CreateAlsaCapture(opener.Opener(), NoPcms);
  ASSERT_TRUE(device->Open(
      kDefaultCaptureDevice, 8000,
      [&](std::uint8_t* data, std::size_t bytes) {
        if (++calls <= 2) throw std::runtime_error("no room");
        collect(data, bytes);
      },
      got.Log()));
  ASSERT_TRUE(got.WaitChunks(2));
  device->Close();
  EXPECT_EQ(got.Sizes(), std::vector<std::size_t>(2, 320));
  EXPECT_EQ(got.Bytes(), CounterBytes(320, 320));
  ASSERT_EQ(got.Lines().size(), 1u);
  EXPECT_EQ(got.Lines()[0], "Audio capture: chunk handler failed: no room");
}

struct LossCase {
  const char* what;
  std::vector<Step> steps;
  int recoverResult;
  std::size_t chunks;  // chunks before the end
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.what; }

class DeviceLossTest : public ::testing::TestWithParam<LossCase> {};

// A device that goes away (also one that first looks overrun and then cannot be prepared
// again) ends the chunks and the capture, which says why; closing the backend afterwards is
// clean.
TEST_P(DeviceLossTest, EndsChunksAndTheCaptureSaysWhy) {
  const LossCase& c = GetParam();
  ScriptedOpener opener;
  opener.owned = std::make_unique<ScriptedPcm>(c.steps, 160, c.recoverResult);
  ScriptedPcm* pcm = opener.owned.get();
  Collector got;
  auto device = CreateAlsaCapture(opener.Opener(), NoPcms);
  ASSERT_TRUE(device->Open(kDefaultCaptureDevice, 8000, got.Handler(), got.Log()));
  for (int i = 0; i < 2000 && !device->Ended(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(device->Ended());
  const int reads = pcm->Reads();
  // The loop has ended: nothing reads the device any more.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pcm->Reads(), reads);
  device->Close();
  device->Close();
  EXPECT_EQ(got.Sizes().size(), c.chunks);
  EXPECT_TRUE(got.Lines().empty());
  EXPECT_NE(device->EndReason().find("stopped"), std::string::npos) << device->EndReason();
  EXPECT_TRUE(device->Ended()) << "closing keeps the reason";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceLossTest,
    ::testing::Values(LossCase{"unplugged", {{320, 0}, {0, -ENODEV}}, 0, 2},
                      LossCase{"io error", {{0, -EIO}}, 0, 0},
                      LossCase{"restart fails", {{160, 0}, {0, -EPIPE}}, -ENODEV, 1}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

// Close ends a capture thread that waits for a device that delivers nothing.
TEST(AlsaCaptureLoop, CloseEndsAWaitingThread) {
  ScriptedOpener opener;
  opener.owned = std::make_unique<ScriptedPcm>(std::vector<Step>{}, 160);
  ScriptedPcm* pcm = opener.owned.get();
  Collector got;
  auto device = CreateAlsaCapture(opener.Opener(), NoPcms);
  ASSERT_TRUE(device->Open(kDefaultCaptureDevice, 8000, got.Handler(), got.Log()));
  for (int i = 0; i < 200 && pcm->Reads() == 0; ++i) std::this_thread::sleep_for(5ms);
  device->Close();
  EXPECT_TRUE(got.Sizes().empty());
  EXPECT_TRUE(got.Lines().empty());
}

// A device that cannot be opened: Open fails and the reason names the PCM; a later open that
// works clears it.
TEST(AlsaCaptureOpen, FailureSaysWhyNamingThePcm) {
  ScriptedOpener opener;  // has no PCM to hand out
  Collector got;
  auto device = CreateAlsaCapture(opener.Opener(), NoPcms);
  EXPECT_FALSE(device->Open("Some Device", 8000, got.Handler(), got.Log()));
  EXPECT_TRUE(device->Ended());
  EXPECT_NE(device->EndReason().find("default"), std::string::npos) << device->EndReason();
  EXPECT_TRUE(got.Lines().empty());
  device->Close();
  opener.owned = std::make_unique<ScriptedPcm>(std::vector<Step>{{160, 0}}, 160);
  ASSERT_TRUE(device->Open("Some Device", 8000, got.Handler(), got.Log()));
  EXPECT_FALSE(device->Ended());
  EXPECT_EQ(device->EndReason(), "");
  device->Close();
}

struct SelectCase {
  const char* deviceName;
  const char* pcm;
};

void PrintTo(const SelectCase& c, std::ostream* os) { *os << "name [" << c.deviceName << "]"; }

class SelectTest : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectTest, PicksThePcmOfTheName) {
  const std::vector<AlsaPcmEntry> pcms = {
      {"default", "Default Audio Device"},
      {"hw:CARD=USB,DEV=0", "USB Audio Device, USB Audio"},
      {"plughw:CARD=USB,DEV=0", "USB Audio Device, USB Audio"},
      {"mic", "Studio Mic"},
      {"Default Recording Device", "Default Recording Device"},
  };
  EXPECT_EQ(SelectAlsaPcm(pcms, GetParam().deviceName), GetParam().pcm);

  // The backend opens the same PCM.
  ScriptedOpener opener;
  Collector got;
  auto device = CreateAlsaCapture(opener.Opener(), [&] { return pcms; });
  EXPECT_FALSE(device->Open(GetParam().deviceName, 8000, got.Handler(), got.Log()));
  EXPECT_EQ(opener.opened, GetParam().pcm);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SelectTest,
    ::testing::Values(SelectCase{"Default Recording Device", "default"},
                      SelectCase{"Studio Mic", "mic"},
                      SelectCase{"studio mic", "default"},
                      SelectCase{"Studio Mic ", "default"},
                      SelectCase{"USB Audio Device, USB Audio", "plughw:CARD=USB,DEV=0"},
                      SelectCase{"No Such Device", "default"}, SelectCase{"", "default"}));

// ---------------------------------------------------------------------------------------------
// Real ALSA: capture PCMs of type file over the null PCM read the test's signal files as fast
// as they are asked for, byte for byte.

std::vector<std::uint8_t> Signal(std::uint32_t seed, std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// The test's own ALSA configuration, written once per process: ALSA keeps the configuration
// it loaded for the life of the process.
class AlsaTestConfig {
public:
  static constexpr std::size_t kSignalBytes = 1764 * 60;

  AlsaTestConfig() {
    char tmpl[] = "/tmp/tolvane-alsa-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::string rc;
    const struct {
      const char* pcm;
      const char* description;  // nullptr: not listed
      std::uint32_t seed;
    } pcms[] = {
        {"!default", nullptr, 1},
        {"tolvane_signal", "Tolvane Test Signal\nsecond line of the description", 2},
        {"tolvane_twin_a", "Tolvane Twin", 3},
        {"tolvane_twin_b", "Tolvane Twin", 4},
    };
    for (const auto& p : pcms) {
      const std::string file = dir_ + "/" + std::to_string(p.seed) + ".raw";
      const std::vector<std::uint8_t> sig = Signal(p.seed, kSignalBytes);
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(sig.data()),
                                                   static_cast<std::streamsize>(sig.size()));
      rc += std::string("pcm.") + p.pcm + " {\n  type file\n  slave.pcm \"null\"\n" +
            "  file \"/dev/null\"\n  infile \"" + file + "\"\n  format \"raw\"\n";
      // A line break inside the quotes starts the description's second line.
      if (p.description != nullptr)
        rc += std::string("  hint { show on description \"") + p.description + "\" }\n";
      rc += "}\n";
    }
    // A listed PCM that cannot be opened: a sound card that is not there.
    rc += "pcm.tolvane_broken {\n  type hw\n  card 31\n"
          "  hint { show on description \"Tolvane Broken\" }\n}\n";
    std::ofstream(dir_ + "/.asoundrc") << rc;
    // ALSA reads ~/.asoundrc; a sound server must not take over the default PCM.
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/.config").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + dir_ + "/no-server").c_str(), 1);
  }
  ~AlsaTestConfig() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool Ready() const { return !dir_.empty(); }

private:
  std::string dir_;
};

class AlsaConfig : public ::testing::Test {
protected:
  void SetUp() override {
    static AlsaTestConfig config;
    ASSERT_TRUE(config.Ready());
  }

  // Opens deviceName in layout, takes `chunks` chunks, closes.
  void Capture(const std::string& deviceName, const CaptureLayout& layout, std::size_t chunks,
               Collector& got) {
    got.KeepAtMost(chunks * CaptureChunkBytes(layout));
    auto device = CreateAlsaCapture();
    const bool opened = layout.channels == 1 && layout.samples == CaptureSamples::s16
                            ? device->Open(deviceName, layout.sampleRate, got.Handler(), got.Log())
                            : device->OpenLayout(deviceName, layout, got.Handler(), got.Log());
    ASSERT_TRUE(opened) << device->EndReason();
    ASSERT_TRUE(got.WaitChunks(chunks));
    device->Close();
  }

};

// The listing is what `arecord -L` shows: each capture PCM's first description line, in the
// same order.
TEST_F(AlsaConfig, ListingMatchesArecord) {
  std::vector<std::string> expected;
  FILE* p = popen("arecord -L 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  // arecord prints the PCM name unindented, then the description lines indented.
  std::string name;
  bool first = false;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    if (line[0] != ' ') {
      if (first) expected.push_back(name);  // a PCM without description
      name = line;
      first = true;
    } else if (first) {
      expected.push_back(line.substr(line.find_first_not_of(' ')));
      first = false;
    }
  }
  if (first) expected.push_back(name);

  const std::vector<std::string> listed = ListAlsaDevices();
  EXPECT_EQ(listed, expected);
  const auto count = [&](const char* n) { return std::count(listed.begin(), listed.end(), n); };
  EXPECT_EQ(count("Tolvane Test Signal"), 1);
  EXPECT_EQ(count("Tolvane Twin"), 2);
  EXPECT_EQ(count("Tolvane Broken"), 1);
}

struct RealCase {
  const char* deviceName;
  std::uint32_t seed;  // the signal of the PCM that must be opened
  CaptureLayout layout;
};

void PrintTo(const RealCase& c, std::ostream* os) {
  *os << c.deviceName << " at " << c.layout.sampleRate << " Hz, " << c.layout.channels << " channel(s), "
      << (c.layout.samples == CaptureSamples::s16 ? 16 : 32) << " bit";
}

constexpr CaptureLayout kPhone{8000, 1, CaptureSamples::s16};
constexpr CaptureLayout kMp3{44100, 1, CaptureSamples::s16};
constexpr CaptureLayout kMusicMono{48000, 1, CaptureSamples::s32};
constexpr CaptureLayout kMusicStereo{48000, 2, CaptureSamples::s32};

class AlsaRealCapture : public AlsaConfig, public ::testing::WithParamInterface<RealCase> {};

// The named PCM is opened in the layout asked for and its signal arrives byte for byte in
// exact chunks, on a thread of the backend's own.
TEST_P(AlsaRealCapture, DeliversTheSignalOfTheSelectedPcm) {
  const RealCase c = GetParam();
  const std::size_t chunkBytes = CaptureChunkBytes(c.layout);
  const std::size_t chunks = std::min<std::size_t>(25, AlsaTestConfig::kSignalBytes / chunkBytes);
  Collector got;
  Capture(c.deviceName, c.layout, chunks, got);
  const std::vector<std::size_t> sizes = got.Sizes();
  ASSERT_GE(sizes.size(), chunks);
  for (std::size_t s : sizes) EXPECT_EQ(s, chunkBytes);
  const std::vector<std::uint8_t> sig = Signal(c.seed, chunks * chunkBytes);
  const std::vector<std::uint8_t> bytes = got.Bytes();
  ASSERT_GE(bytes.size(), sig.size());
  EXPECT_TRUE(std::equal(sig.begin(), sig.end(), bytes.begin()));
  for (std::thread::id id : got.Threads()) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_TRUE(got.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Names, AlsaRealCapture,
    ::testing::Values(RealCase{"Tolvane Test Signal", 2, kPhone},
                      RealCase{"Tolvane Test Signal", 2, kMp3},
                      RealCase{"Tolvane Test Signal", 2, kMusicMono},
                      RealCase{"Tolvane Test Signal", 2, kMusicStereo},
                      RealCase{"Default Recording Device", 1, kPhone},
                      RealCase{"No Such Device", 1, kPhone},
                      RealCase{"Tolvane Twin", 4, kPhone}, RealCase{"Tolvane Twin", 4, kMp3},
                      RealCase{"Tolvane Twin", 4, kMusicStereo}));

// After Close no chunk arrives any more.
TEST_F(AlsaConfig, NoChunkAfterClose) {
  Collector got;
  auto device = CreateAlsaCapture();
  ASSERT_TRUE(device->Open("Tolvane Test Signal", 8000, got.Handler(), got.Log()));
  ASSERT_TRUE(got.WaitChunks(3));
  device->Close();
  const std::size_t n = got.Sizes().size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.Sizes().size(), n);
  device->Close();
}

// A listed device that cannot be opened: Open fails saying why, nothing arrives.
TEST_F(AlsaConfig, UnopenableDeviceFailsSayingWhy) {
  Collector got;
  auto device = CreateAlsaCapture();
  EXPECT_FALSE(device->Open("Tolvane Broken", 8000, got.Handler(), got.Log()));
  EXPECT_TRUE(got.Lines().empty());
  EXPECT_NE(device->EndReason().find("tolvane_broken"), std::string::npos) << device->EndReason();
  EXPECT_TRUE(got.Sizes().empty());
}

}  // namespace
