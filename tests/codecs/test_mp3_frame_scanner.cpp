#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codecs/mp3_frame_scanner.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct HeaderCase {
  std::uint8_t h[4];
  bool valid;
  std::int32_t length = 0;
  double duration = 0;  // ms
  std::int32_t sampleRate = 0;
  std::uint8_t mode = 0;
  std::uint8_t version = 0;
};

TEST(Mp3Len, HeaderTable) {
  const HeaderCase cases[] = {
      // MPEG 1 Layer III 128 kbit/s 44100 Hz joint stereo, without and with padding.
      {{0xFF, 0xFB, 0x90, 0x64}, true, 417, 1152.0 / 44.1, 44100, 1, 3},
      // The padding byte adds no playing time.
      {{0xFF, 0xFB, 0x92, 0x64}, true, 418, 1152.0 / 44.1, 44100, 1, 3},
      // MPEG 1 Layer III 128 kbit/s mono, as the service sends; CRC announced makes no difference.
      {{0xFF, 0xFA, 0x90, 0xC4}, true, 417, 1152.0 / 44.1, 44100, 3, 3},
      // MPEG 1 Layer III 320 kbit/s 48000 Hz, 32 kbit/s 32000 Hz.
      {{0xFF, 0xFB, 0xE4, 0x00}, true, 960, 24.0, 48000, 0, 3},
      {{0xFF, 0xFB, 0x18, 0x80}, true, 144, 36.0, 32000, 2, 3},
      // MPEG 2 Layer III 64 kbit/s 22050 Hz mono.
      {{0xFF, 0xF3, 0x80, 0xC4}, true, 208, 576.0 / 22.05, 22050, 3, 2},
      // MPEG 2.5 Layer III 16 kbit/s 8000 Hz, 8 kbit/s 12000 Hz.
      {{0xFF, 0xE3, 0x28, 0xC4}, true, 144, 72.0, 8000, 3, 0},
      {{0xFF, 0xE3, 0x14, 0x00}, true, 48, 48.0, 12000, 0, 0},
      // MPEG 1 Layer II 160 kbit/s 44100 Hz; padded Layer II adds one byte.
      {{0xFF, 0xFD, 0x90, 0x00}, true, 522, 1152.0 / 44.1, 44100, 0, 3},
      {{0xFF, 0xFD, 0x92, 0x00}, true, 523, 1152.0 / 44.1, 44100, 0, 3},
      // MPEG 1 Layer I 288 kbit/s 44100 Hz; padding adds one four-byte slot.
      {{0xFF, 0xFF, 0x90, 0x00}, true, 312, 384.0 / 44.1, 44100, 0, 3},
      {{0xFF, 0xFF, 0x92, 0x00}, true, 316, 384.0 / 44.1, 44100, 0, 3},
      // MPEG 2 Layer I 144 kbit/s 22050 Hz, MPEG 2 Layer II 160 kbit/s 24000 Hz.
      {{0xFF, 0xF7, 0x90, 0x00}, true, 312, 384.0 / 22.05, 22050, 0, 2},
      {{0xFF, 0xF5, 0xE4, 0x00}, true, 960, 48.0, 24000, 0, 2},
      // Not headers.
      {{0xFF, 0xFB, 0x00, 0x64}, false},  // free format
      {{0xFF, 0xFB, 0xF0, 0x64}, false},  // bit-rate index 15
      {{0xFF, 0xFB, 0x9C, 0x64}, false},  // sample-rate index 3
      {{0xFF, 0xE9, 0x90, 0x64}, false},  // version 1
      {{0xFF, 0xF9, 0x90, 0x64}, false},  // layer 0
      {{0xFF, 0xFB, 0x90, 0x66}, false},  // emphasis 2
      {{0xFF, 0xDB, 0x90, 0x64}, false},  // sync incomplete
      {{0xFE, 0xFB, 0x90, 0x64}, false},
      {{0xFF, 0xFB, 0x0F, 0x64}, false},
      {{0xFF, 0xFB, 0x90, 0x67}, true, 417, 1152.0 / 44.1, 44100, 1, 3},  // emphasis 3 allowed
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.h[0]) << " " << int(c.h[1]) << " "
                                    << int(c.h[2]) << " " << int(c.h[3]));
    Bytes data(c.h, c.h + 4);
    data.resize(2000, 0);
    ByteStreamView s(data.data(), data.size());
    s.SetPosition(0);
    EXPECT_EQ(Mp3FrameScanner::IsFrameHeader(s), c.valid);
    EXPECT_EQ(s.Position(), 0);
    double duration = -5;
    std::int32_t length = -5, rate = -5;
    std::uint8_t mode = 99, version = 99;
    Mp3FrameScanner::GetFrameInfo2(s, duration, length, rate, mode, version);
    EXPECT_EQ(s.Position(), 0);
    if (!c.valid) {
      EXPECT_EQ(length, -1);
      EXPECT_EQ(duration, -5);  // untouched
      EXPECT_EQ(rate, -5);
      EXPECT_EQ(mode, 99);
      continue;
    }
    EXPECT_EQ(length, c.length);
    EXPECT_NEAR(duration, c.duration, 1e-9);
    EXPECT_EQ(rate, c.sampleRate);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(version, c.version);
    double d1 = 0;
    std::int32_t l1 = 0;
    Mp3FrameScanner::GetFrameInfo(s, d1, l1);
    EXPECT_EQ(l1, c.length);
    EXPECT_EQ(d1, duration);
    EXPECT_EQ(s.Position(), 0);
  }
}

TEST(Mp3Len, HeaderCutShortIsNotValid) {
  const std::uint8_t h[4] = {0xFF, 0xFB, 0x90, 0x64};
  for (std::size_t n = 0; n < 4; ++n) {
    ByteStreamView s(h, n);
    EXPECT_FALSE(Mp3FrameScanner::IsFrameHeader(s)) << n;
    EXPECT_EQ(s.Position(), 0);
  }
  // At the end of a longer stream, too.
  const Bytes data = {0x00, 0x00, 0xFF, 0xFB, 0x90};
  ByteStreamView s(data.data(), data.size());
  s.SetPosition(2);
  EXPECT_FALSE(Mp3FrameScanner::IsFrameHeader(s));
  EXPECT_EQ(s.Position(), 2);
}

// A frame of `length` bytes: the header, then filler that holds no sync pattern.
Bytes Frame(std::initializer_list<std::uint8_t> header, std::size_t length, std::uint8_t fill = 0x55) {
  Bytes f(header);
  f.resize(length, fill);
  return f;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Bytes kFrame = Frame({0xFF, 0xFB, 0x90, 0x64}, 417);      // MPEG 1 joint stereo
const Bytes kPadded = Frame({0xFF, 0xFB, 0x92, 0x64}, 418);
const Bytes kMono = Frame({0xFF, 0xFB, 0x90, 0xC4}, 417);       // MPEG 1 mono
const Bytes kMpeg2 = Frame({0xFF, 0xF3, 0x80, 0xC4}, 208);      // MPEG 2 mono
const Bytes kMpeg2St = Frame({0xFF, 0xF3, 0x80, 0x44}, 208);    // MPEG 2 joint stereo

Bytes WithTag(Bytes frame, std::size_t offset, const char* tag) {
  std::memcpy(frame.data() + offset, tag, 4);
  return frame;
}

struct StreamCase {
  const char* name;
  Bytes data;
  bool found;
  std::int64_t position;  // where GetFirstFrame leaves the stream when found
};

TEST(Mp3Len, GetFirstFrame) {
  Bytes falseSync = Cat({Bytes{0x01, 0xFF, 0xFB, 0x90, 0x64, 0x02}, kFrame, kPadded, kFrame});
  const StreamCase cases[] = {
      {"two frames", Cat({kFrame, kPadded}), true, 0},
      {"garbage then two frames", Cat({Bytes{0x00, 0x12, 0xFF, 0x00, 0xFF, 0xE0, 0x34}, kFrame, kPadded}),
       true, 7},
      // The candidate at 1 has no header 417 bytes on: skipped byte by byte.
      {"false sync", falseSync, true, 6},
      {"Xing, MPEG 1 stereo", Cat({WithTag(kFrame, 36, "Xing"), kPadded, kFrame}), true, 417},
      {"Info, MPEG 1 stereo", Cat({WithTag(kFrame, 36, "Info"), kPadded, kFrame}), true, 417},
      {"Info, MPEG 1 mono", Cat({WithTag(kMono, 21, "Info"), kMono}), true, 417},
      {"Xing, MPEG 2 mono", Cat({WithTag(kMpeg2, 13, "Xing"), kMpeg2}), true, 208},
      {"Xing, MPEG 2 stereo", Cat({WithTag(kMpeg2St, 21, "Xing"), kMpeg2St}), true, 208},
      {"tag at another offset is audio", Cat({WithTag(kFrame, 21, "Xing"), kFrame}), true, 0},
      {"lower-case tag is audio", Cat({WithTag(kFrame, 36, "xing"), kFrame}), true, 0},
      {"three bytes", Bytes{0xFF, 0xFB, 0x90}, false, 0},
      {"no 0xFF at all", Bytes(5000, 0x42), false, 0},
      {"empty", Bytes{}, false, 0},
      // The last frame in the buffer confirms itself when the data ends before its successor.
      {"one whole frame", kFrame, true, 0},
      {"one incomplete frame", Bytes(kFrame.begin(), kFrame.begin() + 100), true, 0},
      {"header only", Bytes(kFrame.begin(), kFrame.begin() + 4), true, 0},
      {"garbage, frame, incomplete frame", Cat({Bytes{0x00, 0x00}, kFrame, Bytes{0xFF, 0xFB, 0x92}}),
       true, 2},
      {"successor start that cannot be a header", Cat({kFrame, Bytes{0x00}}), false, 0},
      {"successor start that cannot be a header (2)", Cat({kFrame, Bytes{0xFF, 0x1B}}), false, 0},
      // A tag frame that ends the buffer leaves the stream where its successor will start.
      {"Xing frame alone", WithTag(kFrame, 36, "Xing"), true, 417},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    ByteStreamView s(c.data.data(), c.data.size());
    EXPECT_EQ(Mp3FrameScanner::GetFirstFrame(s), c.found);
    if (c.found) {
      EXPECT_EQ(s.Position(), c.position);
    } else {
      EXPECT_GE(s.Position(), static_cast<std::int64_t>(c.data.size()));  // at the end
    }
  }
}

TEST(Mp3Len, GetFirstFrameFromInsideTheData) {
  const Bytes data = Cat({kFrame, Bytes{0x11, 0x22, 0x33}, kPadded, kFrame});
  ByteStreamView s(data.data(), data.size());
  s.SetPosition(1);
  ASSERT_TRUE(Mp3FrameScanner::GetFirstFrame(s));
  EXPECT_EQ(s.Position(), 420);
}

// ---- Frames of real encoders ----

std::string Quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

void WriteWav(const std::filesystem::path& path, int rate, int channels, double seconds) {
  const int frames = static_cast<int>(rate * seconds);
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames * channels));
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      const double t = static_cast<double>(i) / rate;
      // Tones, noise-like partials and a quiet passage make the bit reservoir and padding vary.
      double x = 9000 * std::sin(2 * M_PI * (220 + 110 * c) * t) + 4000 * std::sin(2 * M_PI * 3150 * t * t);
      if (t > seconds / 2 && t < seconds / 2 + 0.3) x *= 0.01;
      pcm[static_cast<std::size_t>(i * channels + c)] = static_cast<std::int16_t>(x);
    }
  auto le32 = [](std::uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const std::uint32_t dataBytes = static_cast<std::uint32_t>(pcm.size() * 2);
  std::ofstream f(path, std::ios::binary);
  f << "RIFF" << le32(36 + dataBytes) << "WAVE" << "fmt " << le32(16) << le16(1)
    << le16(static_cast<std::uint16_t>(channels)) << le32(static_cast<std::uint32_t>(rate))
    << le32(static_cast<std::uint32_t>(rate * channels * 2))
    << le16(static_cast<std::uint16_t>(channels * 2)) << le16(16) << "data" << le32(dataBytes);
  f.write(reinterpret_cast<const char*>(pcm.data()), dataBytes);
}

Bytes ReadAll(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

using FrameList = std::vector<std::pair<std::int64_t, std::int32_t>>;  // (position, length)

// The audio frames as ffprobe's MPEG audio demuxer sees them.
FrameList ProbeFrames(const std::filesystem::path& path) {
  const std::string cmd = "ffprobe -v error -show_entries packet=pos,size -of compact=p=0 " + Quote(path);
  FrameList frames;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return frames;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    long long size = 0, pos = 0;
    if (std::sscanf(line, "size=%lld|pos=%lld", &size, &pos) == 2)
      frames.emplace_back(pos, static_cast<std::int32_t>(size));
  }
  pclose(p);
  return frames;
}

// The frames as the sender takes them: first frame, then one frame after another while a
// header stands at the position.
FrameList ScanFrames(const Bytes& data) {
  FrameList frames;
  ByteStreamView s(data.data(), data.size());
  if (!Mp3FrameScanner::GetFirstFrame(s)) return frames;
  while (Mp3FrameScanner::IsFrameHeader(s)) {
    double duration = 0;
    std::int32_t length = 0;
    Mp3FrameScanner::GetFrameInfo(s, duration, length);
    if (s.Position() + length > s.Size()) break;  // incomplete: held back
    frames.emplace_back(s.Position(), length);
    s.Seek(length);
  }
  return frames;
}

class Mp3Files : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tolvane-mp3len-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    WriteWav(dir_ / "mono.wav", 44100, 1, 2.0);
    WriteWav(dir_ / "stereo.wav", 44100, 2, 2.0);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Runs the encoder command line (%in and %out replaced) and returns the output's path.
  static std::filesystem::path Encode(const std::string& name, std::string cmd, bool stereo) {
    const auto out = dir_ / name;
    cmd.replace(cmd.find("%in"), 3, Quote(dir_ / (stereo ? "stereo.wav" : "mono.wav")));
    cmd.replace(cmd.find("%out"), 4, Quote(out));
    EXPECT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    return out;
  }
  static std::filesystem::path dir_;
};
std::filesystem::path Mp3Files::dir_;

struct EncodeCase {
  const char* name;
  const char* cmd;
  bool stereo;      // source channels
  bool tagFrame;    // the file starts with a Xing/Info frame
};

TEST_F(Mp3Files, EveryFrameFound) {
  const EncodeCase cases[] = {
      {"service.mp3", "lame --quiet -b 128 -m m %in %out", false, true},
      {"notag.mp3", "lame --quiet -t -b 128 -m m %in %out", false, false},
      {"vbr-mono.mp3", "lame --quiet -V 4 %in %out", false, true},
      {"vbr-joint.mp3", "lame --quiet -V 2 -m j %in %out", true, true},
      {"cbr-stereo-crc.mp3", "lame --quiet -p -b 192 -m s %in %out", true, true},
      {"mpeg2-mono.mp3", "lame --quiet --resample 22.05 -b 64 %in %out", false, true},
      {"mpeg2-joint.mp3", "lame --quiet --resample 24 -b 64 -m j %in %out", true, true},
      {"mpeg25.mp3", "lame --quiet --resample 8 -b 16 %in %out", false, false},
      {"mpeg25-11k.mp3", "lame --quiet --resample 11.025 -V 6 %in %out", false, false},
      {"id3v2.mp3", "lame --quiet -b 128 --id3v2-only --tt Tolvane --ta Test %in %out", false, true},
      {"layer2.mp2", "ffmpeg -nostdin -y -i %in -c:a mp2 -b:a 192k %out", true, false},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = Encode(c.name, c.cmd, c.stereo);
    const Bytes data = ReadAll(path);
    ASSERT_GT(data.size(), 1000u);
    const FrameList want = ProbeFrames(path);
    ASSERT_GT(want.size(), 10u);
    const FrameList got = ScanFrames(data);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
    // A tag frame is stepped over: the first audio frame follows it directly.
    ByteStreamView s(data.data(), data.size());
    ASSERT_TRUE(Mp3FrameScanner::GetFirstFrame(s));
    EXPECT_EQ(s.Position(), want.front().first);
    if (c.tagFrame) {
      EXPECT_GT(want.front().first, 0);
    }
  }
}

// The sender's view: a buffer that starts on a frame and ends anywhere (also inside the next
// frame's header) stands on that frame.
TEST_F(Mp3Files, BufferCutAnywhereStandsOnItsFirstFrame) {
  const auto path = Encode("cut.mp3", "lame --quiet -t -b 128 -m m %in %out", false);
  const Bytes data = ReadAll(path);
  const FrameList frames = ProbeFrames(path);
  ASSERT_GT(frames.size(), 20u);
  for (std::size_t f = 0; f < 20; ++f) {
    const auto [pos, len] = frames[f];
    for (std::int64_t cut = 4; cut <= 2 * len + 6; cut += 1) {
      if (pos + cut > static_cast<std::int64_t>(data.size())) break;
      ByteStreamView s(data.data() + pos, static_cast<std::size_t>(cut));
      ASSERT_TRUE(Mp3FrameScanner::GetFirstFrame(s)) << "frame " << f << " cut " << cut;
      ASSERT_EQ(s.Position(), 0) << "frame " << f << " cut " << cut;
    }
  }
}

}  // namespace

namespace {

TEST(ByteStreamView, ReadsAndSeeksAnywhere) {
  const std::uint8_t data[5] = {1, 2, 3, 4, 5};
  ByteStreamView s(data, sizeof data);
  std::uint8_t buf[8] = {};
  EXPECT_EQ(s.Read(buf, 3), 3);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(s.Position(), 3);
  EXPECT_EQ(s.Read(buf, 8), 2);  // only what is left
  EXPECT_EQ(s.Position(), 5);
  EXPECT_EQ(s.Remaining(), 0);
  s.Seek(10);  // past the end: reads give nothing
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_EQ(s.Position(), 15);
  s.SetPosition(-2);  // before the start, likewise
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_EQ(s.Read(buf, 0), 0);
  EXPECT_EQ(s.Read(buf, -1), 0);
  s.Seek(3);
  EXPECT_EQ(s.Read(buf, 1), 1);
  EXPECT_EQ(buf[0], 2);
}

// Random data full of sync-like bytes: the scanner ends, stays inside the data and, when it
// reports a frame, stands on a valid header or on the end of a trailing tag frame.
TEST(Mp3Len, RandomDataNeverRunsAway) {
  std::mt19937 gen(2024);
  const std::uint8_t sync[] = {0xFF, 0xFB, 0xFA, 0xF3, 0xE3, 0x90, 0x92, 0x64, 0xC4};
  for (int round = 0; round < 3000; ++round) {
    Bytes data(static_cast<std::size_t>(gen() % 3000));
    for (auto& b : data) b = (gen() % 3 == 0) ? sync[gen() % sizeof sync] : static_cast<std::uint8_t>(gen());
    ByteStreamView s(data.data(), data.size());
    const bool found = Mp3FrameScanner::GetFirstFrame(s);
    ASSERT_GE(s.Position(), 0);
    if (!found) {
      ASSERT_GE(s.Position(), static_cast<std::int64_t>(data.size()));
      continue;
    }
    // Stands on a header, or a tag frame was stepped over.
    if (!Mp3FrameScanner::IsFrameHeader(s)) {
      ASSERT_GT(s.Position(), 0) << round;
    }
  }
}

}  // namespace
