// The fallback feed and the source monitor on every capture layout: 16-bit mono of the
// telephone formats, 32-bit mono and stereo of the music formats.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "streaming/fallback_device.h"
#include "streaming/fallback_feed.h"
#include "streaming/source_monitor.h"

namespace {

// A recording device whose chunks the test hands over.
class PushedCapture : public CaptureDevice {
 public:
  bool Open(const std::string&, unsigned, ChunkHandler, LogHandler) override { return false; }
  bool OpenLayout(const std::string&, const CaptureLayout&, ChunkHandler onChunk, LogHandler) override {
    handler = std::move(onChunk);
    return true;
  }
  void Close() override { handler = nullptr; }
  void End() { ReportEnd("unplugged"); }
  ChunkHandler handler;
};

struct Layout {
  const char* name;
  CaptureLayout layout;
};
const Layout kLayouts[] = {
    {"16-bit mono 8000", {8000, 1, CaptureSamples::s16}},
    {"32-bit mono 48000", {48000, 1, CaptureSamples::s32}},
    {"32-bit stereo 48000", {48000, 2, CaptureSamples::s32}},
};

// One chunk holding value (as a fraction of full scale) in every sample; with two channels the
// second holds half of it.
std::vector<std::uint8_t> Chunk(const CaptureLayout& l, double value) {
  const std::size_t bytes = CaptureChunkBytes(l);
  std::vector<std::uint8_t> c(bytes);
  const std::size_t width = l.samples == CaptureSamples::s16 ? 2 : 4;
  for (std::size_t i = 0; i < bytes / width; ++i) {
    const double v = (l.channels == 2 && i % 2 == 1) ? value / 2 : value;
    if (width == 2) {
      const auto s = static_cast<std::int16_t>(std::lrint(v * 32767));
      std::memcpy(&c[i * 2], &s, 2);
    } else {
      const auto s = static_cast<std::int32_t>(std::lrint(v * 8388607)) * 256;
      std::memcpy(&c[i * 4], &s, 4);
    }
  }
  return c;
}

// The first channel's samples of a chunk as fractions of full scale.
std::vector<double> FirstChannel(const CaptureLayout& l, const std::vector<std::uint8_t>& c) {
  std::vector<double> out;
  const std::size_t width = l.samples == CaptureSamples::s16 ? 2 : 4;
  for (std::size_t i = 0; i < c.size() / width; i += static_cast<std::size_t>(l.channels)) {
    if (width == 2) {
      std::int16_t s;
      std::memcpy(&s, &c[i * 2], 2);
      out.push_back(s / 32768.0);
    } else {
      std::int32_t s;
      std::memcpy(&s, &c[i * 4], 4);
      out.push_back(s / 2147483648.0);
    }
  }
  return out;
}

// Main source at 0.5, fallback device at -0.25 (stereo: half of that on the second channel):
// the fallback replaces the main source while wanted, with a fade each way that moves by small
// steps only, and hands the main source back unchanged. A device that ends gives silence.
TEST(FallbackFeed, DeviceReplacesTheMainSourceWithAFadeOnEveryLayout) {
  for (const Layout& k : kLayouts) {
    SCOPED_TRACE(k.name);
    auto owned = std::make_unique<PushedCapture>();
    PushedCapture* capture = owned.get();
    FallbackDevice device({"Fallback", k.layout, -50, 30}, std::move(owned));
    ASSERT_TRUE(device.Open({"Main", "Fallback"}, nullptr));
    FallbackFeed feed({"", k.layout}, &device);
    ASSERT_TRUE(feed.Usable());

    std::vector<double> wire;  // the first channel of everything that went out
    double largestStep = 0;
    const auto run = [&](int chunks, bool wanted) {
      for (int i = 0; i < chunks; ++i) {
        std::vector<std::uint8_t> fallback = Chunk(k.layout, -0.25);
        capture->handler(fallback.data(), fallback.size());
        std::vector<std::uint8_t> main = Chunk(k.layout, 0.5);
        feed.Process(main.data(), main.size(), wanted);
        for (double v : FirstChannel(k.layout, main)) {
          if (!wire.empty()) largestStep = std::max(largestStep, std::abs(v - wire.back()));
          wire.push_back(v);
        }
      }
    };
    run(5, false);
    EXPECT_EQ(feed.Input(), FeedInput::main);
    EXPECT_NEAR(wire.back(), 0.5, 1e-4);
    run(5, true);
    EXPECT_EQ(feed.Input(), FeedInput::device);
    EXPECT_TRUE(feed.Active());
    EXPECT_NEAR(wire.back(), -0.25, 1e-4);
    run(5, false);
    EXPECT_EQ(feed.Input(), FeedInput::main);
    EXPECT_NEAR(wire.back(), 0.5, 1e-4);
    // A raised-cosine fade of 30 ms over a step of 0.75: at most 0.75 * pi / 2 per frame of it.
    const double fadeFrames = k.layout.sampleRate * FallbackFeed::kFadeMilliseconds / 1000.0;
    EXPECT_LT(largestStep, 0.75 * M_PI / 2 / fadeFrames * 1.05);
    EXPECT_GT(largestStep, 0.0);

    capture->End();
    EXPECT_FALSE(device.HasSound());
  }
}

// The level sent and the main source's dead air from every layout: the louder channel counts.
TEST(SourceMonitor, LevelAndDeadAirOnEveryLayout) {
  for (const Layout& k : kLayouts) {
    SCOPED_TRACE(k.name);
    SourceMonitor monitor({k.layout, -50, 1, 1});
    const std::vector<std::uint8_t> loud = Chunk(k.layout, 0.5);
    const std::vector<std::uint8_t> quiet = Chunk(k.layout, 0.0);
    std::vector<std::int32_t> music;
    const auto chain = [&](const std::vector<std::uint8_t>& c) {
      if (k.layout.samples == CaptureSamples::s16) {
        monitor.AfterChain(c.data(), c.size());
        return;
      }
      music.resize(c.size() / 4);
      std::memcpy(music.data(), c.data(), c.size());
      for (auto& s : music) s >>= 8;
      monitor.AfterMusicChain(music);
    };
    for (int i = 0; i < 60; ++i) {  // 1.2 s
      monitor.BeforeChain(loud.data(), loud.size());
      chain(loud);
    }
    // DC at half of full scale: -6.0 dBFS, RMS and peak alike.
    EXPECT_NEAR(monitor.Level().rmsDbfs, -6.02, 0.05);
    EXPECT_NEAR(monitor.Level().peakDbfs, -6.02, 0.05);
    EXPECT_FALSE(monitor.Silent());
    for (int i = 0; i < 60; ++i) monitor.BeforeChain(quiet.data(), quiet.size());
    EXPECT_TRUE(monitor.Silent());
    EXPECT_TRUE(monitor.FallbackWanted(false));
    // Lost: the fallback is wanted until the source is back with a second of sound.
    for (int i = 0; i < 60; ++i) monitor.BeforeChain(loud.data(), loud.size());
    EXPECT_FALSE(monitor.FallbackWanted(true));
    monitor.MainMissing();
    EXPECT_TRUE(monitor.FallbackWanted(false));
    for (int i = 0; i < 25; ++i) monitor.BeforeChain(loud.data(), loud.size());
    EXPECT_TRUE(monitor.FallbackWanted(true)) << "half a second of sound is not yet ReturnAfter";
    for (int i = 0; i < 30; ++i) monitor.BeforeChain(loud.data(), loud.size());
    EXPECT_FALSE(monitor.FallbackWanted(true));
  }
}

}  // namespace

namespace {

// With a device and a file, the device goes out while it has sound and the file while the
// device has dead air (or has ended); the device comes first again once it has sound.
TEST(FallbackFeed, FileServesWhileTheDeviceIsSilentOrGone) {
  const CaptureLayout layout{8000, 1, CaptureSamples::s16};
  char name[] = "/tmp/tolvane-feed-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string path = std::string(name) + ".wav";
  ::rename(name, path.c_str());
  {
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> tone(8000);
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<short>(std::lrint(8000 * std::sin(2 * M_PI * 400 * i / 8000.0)));
    sf_write_short(f, tone.data(), static_cast<sf_count_t>(tone.size()));
    sf_close(f);
  }
  auto owned = std::make_unique<PushedCapture>();
  PushedCapture* capture = owned.get();
  FallbackDevice device({"Fallback", layout, -50, 1}, std::move(owned));
  ASSERT_TRUE(device.Open({"Fallback"}, nullptr));
  FallbackFeed feed({path, layout}, &device);
  ASSERT_TRUE(feed.OpenFile()) << feed.FailureLine();
  std::vector<double> last;  // the last chunk that went out
  const auto run = [&](int chunks, double deviceValue) {
    for (int i = 0; i < chunks; ++i) {
      std::vector<std::uint8_t> fallback = Chunk(layout, deviceValue);
      if (capture->handler) capture->handler(fallback.data(), fallback.size());
      std::vector<std::uint8_t> main = Chunk(layout, 0.0);
      feed.Process(main.data(), main.size(), true);
      last = FirstChannel(layout, main);
    }
  };
  const auto loudest = [&] {
    double m = 0;
    for (double v : last) m = std::max(m, std::abs(v));
    return m;
  };
  run(10, 0.25);
  EXPECT_EQ(feed.Input(), FeedInput::device);
  run(45, 0.0);  // 0.9 s of dead air: not yet After
  EXPECT_EQ(feed.Input(), FeedInput::device);
  run(10, 0.0);
  EXPECT_EQ(feed.Input(), FeedInput::file);
  EXPECT_NEAR(loudest(), 8000 / 32768.0, 0.01) << "the file's tone";
  run(3, 0.25);
  EXPECT_EQ(feed.Input(), FeedInput::device);
  capture->End();
  capture->handler = nullptr;
  run(3, 0.25);
  EXPECT_EQ(feed.Input(), FeedInput::file);
  EXPECT_NEAR(loudest(), 8000 / 32768.0, 0.01) << "the file's tone";
  std::remove(path.c_str());
}

}  // namespace
