#include <gtest/gtest.h>

#include <sndfile.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "codecs/level_meter.h"
#include "platform/audio_file_source.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kNobody = 65534;

// A folder of its own under the temporary folder, readable by everyone, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-audiofile-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Writes interleaved float frames as a sound file of the given libsndfile format.
void WriteSound(const std::string& path, int format, unsigned rate, unsigned channels,
                const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = static_cast<int>(channels);
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  const auto frames = static_cast<sf_count_t>(samples.size() / channels);
  EXPECT_EQ(sf_writef_float(f, samples.data(), frames), frames);
  sf_close(f);
}

// Writes integer samples exactly as given (bits 16 or 24), mono.
void WriteExact(const std::string& path, int format, unsigned rate, int bits,
                const std::vector<std::int32_t>& samples) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  std::vector<int> leftJustified(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    leftJustified[i] = static_cast<int>(static_cast<std::uint32_t>(samples[i]) << (32 - bits));
  const auto frames = static_cast<sf_count_t>(samples.size());
  EXPECT_EQ(sf_writef_int(f, leftJustified.data(), frames), frames);
  sf_close(f);
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Interleaved tone frames: one amplitude per channel, same frequency and phase.
std::vector<float> Tone(unsigned rate, double seconds, double hz, const std::vector<double>& amplitudes) {
  const std::size_t frames = static_cast<std::size_t>(std::llround(seconds * rate));
  std::vector<float> v(frames * amplitudes.size());
  for (std::size_t n = 0; n < frames; ++n)
    for (std::size_t c = 0; c < amplitudes.size(); ++c)
      v[n * amplitudes.size() + c] =
          static_cast<float>(amplitudes[c] * std::sin(2 * std::numbers::pi * hz * n / rate));
  return v;
}

// Reads `seconds` of chunks and returns each channel separately in full-scale units.
std::vector<std::vector<double>> ReadChannels(AudioFileSource& source, double seconds, bool as24) {
  const auto& format = source.GetFormat();
  const std::size_t chunks = static_cast<std::size_t>(std::llround(seconds * format.sampleRate / format.chunkFrames));
  std::vector<std::vector<double>> channels(format.channels);
  for (std::size_t k = 0; k < chunks; ++k) {
    std::vector<double> chunk;
    if (as24) {
      const auto c = source.NextChunk24();
      EXPECT_EQ(c.size(), format.chunkFrames * format.channels);
      for (std::int32_t s : c) chunk.push_back(s / 8388608.0);
    } else {
      const auto c = source.NextChunk();
      EXPECT_EQ(c.size(), format.chunkFrames * format.channels);
      for (std::int16_t s : c) chunk.push_back(s / 32768.0);
    }
    for (std::size_t i = 0; i < chunk.size(); ++i) channels[i % format.channels].push_back(chunk[i]);
  }
  return channels;
}

// Least-squares fit of a sine of known frequency (with offset) to x from frame `skip` on:
// its amplitude and the largest deviation of x from it.
struct Fit {
  double amplitude;
  double largestResidual;
};
Fit FitSine(const std::vector<double>& x, unsigned rate, double hz, std::size_t skip) {
  double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, n1 = 0, xs = 0, xc = 0, x1 = 0;
  for (std::size_t n = skip; n < x.size(); ++n) {
    const double w = 2 * std::numbers::pi * hz * n / rate, s = std::sin(w), c = std::cos(w);
    ss += s * s; sc += s * c; cc += c * c; s1 += s; c1 += c; n1 += 1;
    xs += x[n] * s; xc += x[n] * c; x1 += x[n];
  }
  // Solve the 3x3 normal equations by Cramer's rule.
  const double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, n1}};
  const double r[3] = {xs, xc, x1};
  auto det = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det(m);
  double coef[3];
  for (int k = 0; k < 3; ++k) {
    double mk[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) mk[i][j] = j == k ? r[i] : m[i][j];
    coef[k] = det(mk) / d;
  }
  Fit fit{std::hypot(coef[0], coef[1]), 0.0};
  for (std::size_t n = skip; n < x.size(); ++n) {
    const double w = 2 * std::numbers::pi * hz * n / rate;
    const double model = coef[0] * std::sin(w) + coef[1] * std::cos(w) + coef[2];
    fit.largestResidual = std::max(fit.largestResidual, std::abs(x[n] - model));
  }
  return fit;
}

// Frequency from rising zero crossings, interpolated between frames.
double CrossingFrequency(const std::vector<double>& x, unsigned rate, std::size_t skip) {
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t n = skip + 1; n < x.size(); ++n) {
    if (x[n - 1] < 0 && x[n] >= 0) {
      const double t = (n - 1 + x[n - 1] / (x[n - 1] - x[n])) / rate;
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  return crossings > 1 ? (crossings - 1) / (last - first) : 0.0;
}

double RmsDbfs(const std::vector<double>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t n = from; n < to; ++n) sum += x[n] * x[n];
  return 20 * std::log10(std::sqrt(sum / (to - from)));
}

bool AllZero(std::span<const std::int16_t> chunk) {
  return std::all_of(chunk.begin(), chunk.end(), [](std::int16_t s) { return s == 0; });
}

// ---- Failures ----

TEST(AudioFileSource, FilesThatCannotBePlayed) {
  TempDir dir;
  WriteText(dir.File("notes.txt"), "These are not the sounds you are looking for.\n");
  {
    std::mt19937 gen(3);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(gen());
    WriteText(dir.File("noise.wav"), noise);
  }
  WriteText(dir.File("zero.wav"), "");
  WriteSound(dir.File("no-frames.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, {});
  WriteSound(dir.File("no-frames.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, {});
  fs::create_directory(dir.File("folder.wav"));

  struct Case {
    std::string file;
    AudioFileFailure failure;
    const char* reason;
  } cases[] = {
      {"missing.wav", AudioFileFailure::kMissing, "the file does not exist"},
      {"missing-folder/music.mp3", AudioFileFailure::kMissing, "the file does not exist"},
      {"notes.txt", AudioFileFailure::kNotAudio, "not an audio file, or of an unknown format"},
      {"noise.wav", AudioFileFailure::kNotAudio, "not an audio file, or of an unknown format"},
      {"folder.wav", AudioFileFailure::kNotAudio, "not an audio file, or of an unknown format"},
      {"zero.wav", AudioFileFailure::kEmpty, "the file holds no audio"},
      {"no-frames.wav", AudioFileFailure::kEmpty, "the file holds no audio"},
      {"no-frames.flac", AudioFileFailure::kEmpty, "the file holds no audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    AudioFileSource source({8000, 2, 160});
    const std::string path = dir.File(c.file);
    EXPECT_FALSE(source.Open(path));
    EXPECT_FALSE(source.Playing());
    EXPECT_EQ(source.Failure(), c.failure);
    const std::string line = source.FailureLine();
    EXPECT_EQ(line.rfind("Fallback file \"" + path + "\" cannot be played: " + c.reason, 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    std::printf("%s\n", line.c_str());
    // The stream goes on: silence of the stream's chunk size.
    const auto chunk = source.NextChunk();
    EXPECT_EQ(chunk.size(), 320u);
    EXPECT_TRUE(AllZero(chunk));
  }
}

// Runs probe as the unprivileged user nobody in a child process (when running as root) and
// returns what it returned; as another user it just runs it.
int AsUnprivilegedUser(const std::function<int()>& probe) {
  if (::geteuid() != 0) return probe();
  int fds[2];
  if (::pipe(fds) != 0) return -100;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int result = -101;
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) result = probe();
    if (::write(fds[1], &result, sizeof result) != sizeof result) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  int result = -102;
  if (::read(fds[0], &result, sizeof result) != sizeof result) result = -103;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

TEST(AudioFileSource, FileWithoutReadPermission) {
  TempDir dir;
  const std::string locked = dir.File("locked.wav");
  const std::string open = dir.File("open.wav");
  WriteSound(locked, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, Tone(8000, 0.1, 500, {0.5}));
  WriteSound(open, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, Tone(8000, 0.1, 500, {0.5}));
  fs::permissions(locked, fs::perms::none);
  fs::permissions(open, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  auto failureOf = [](const std::string& path) {
    return [path] {
      AudioFileSource source({8000, 1, 160});
      source.Open(path);
      return static_cast<int>(source.Failure());
    };
  };
  // The same user reads a file it may read: what fails is the permission, nothing else.
  const int control = AsUnprivilegedUser(failureOf(open));
  ASSERT_NE(control, -101) << "could not switch to the user nobody (" << kNobody << ")";
  EXPECT_EQ(control, static_cast<int>(AudioFileFailure::kNone));
  EXPECT_EQ(AsUnprivilegedUser(failureOf(locked)), static_cast<int>(AudioFileFailure::kUnreadable));

  const int lineOk = AsUnprivilegedUser([&] {
    AudioFileSource source({8000, 1, 160});
    source.Open(locked);
    return source.FailureLine() ==
                   "Fallback file \"" + locked + "\" cannot be played: the file cannot be read (Permission denied)"
               ? 1
               : 0;
  });
  EXPECT_EQ(lineOk, 1);
}

// ---- Conversion ----

// A 44.1 kHz mono WAV of a 1 kHz tone at half scale, half a second long (500 whole periods),
// converted to the stream's rate and channels: every channel carries 1 kHz at the same level,
// and the signal is one unbroken sine across the six times the file starts over.
TEST(AudioFileSource, ConvertsRateAndChannelsAndLoopsWithoutAGap) {
  TempDir dir;
  const std::string path = dir.File("tone.wav");
  WriteSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, Tone(44100, 0.5, 1000, {0.5}));

  struct Case {
    unsigned rate;
    unsigned channels;
    bool as24;
  } cases[] = {{8000, 1, false}, {8000, 2, false}, {48000, 2, false}, {48000, 1, true},
               {48000, 2, true}, {16000, 1, false}, {44100, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch" << (c.as24 ? ", 24-bit" : ""));
    AudioFileSource source({c.rate, c.channels, c.rate / 50});
    ASSERT_TRUE(source.Open(path)) << source.FailureLine();
    EXPECT_EQ(source.FileSampleRate(), 44100u);
    EXPECT_EQ(source.FileChannels(), 1u);
    EXPECT_EQ(source.FileFrames(), 22050);
    const auto channels = ReadChannels(source, 3.0, c.as24);
    ASSERT_EQ(channels.size(), c.channels);
    const std::size_t skip = c.rate / 50;  // the converter's start
    for (const auto& x : channels) {
      EXPECT_NEAR(CrossingFrequency(x, c.rate, skip), 1000.0, 0.05);
      const Fit fit = FitSine(x, c.rate, 1000.0, skip);
      EXPECT_NEAR(20 * std::log10(fit.amplitude), 20 * std::log10(0.5), 0.02);
      // A lost or repeated frame at a wrap would leave a residual of about a sixth of the
      // amplitude at 48 kHz, half of it at 8 kHz.
      EXPECT_LT(fit.largestResidual, 0.002) << "largest deviation from one unbroken sine";
      std::printf("%5u Hz %u ch%s: %.3f Hz, level %.3f dBFS, largest deviation %.2g of full scale\n", c.rate,
                  c.channels, c.as24 ? " 24-bit" : "", CrossingFrequency(x, c.rate, skip),
                  20 * std::log10(fit.amplitude), fit.largestResidual);
      if (c.channels == 2) break;  // the other channel is checked equal below
    }
    if (c.channels == 2) {
      EXPECT_EQ(channels[0], channels[1]) << "a mono file fills both channels alike";
    }
    EXPECT_TRUE(source.Playing());
  }
}

// Without a rate change the loop is exact to the sample: the file's frames again and again,
// whatever the chunk size, also for a file shorter than one chunk; a 24-bit file comes through
// to the 24-bit chunks bit for bit.
TEST(AudioFileSource, LoopIsExactToTheSample) {
  TempDir dir;
  struct Case {
    const char* name;
    int format;
    int bits;
    std::size_t fileFrames;
    std::size_t chunkFrames;
    unsigned channels;
  } cases[] = {
      {"16-bit, wraps inside chunks", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16, 1000, 160, 1},
      {"16-bit, shorter than a chunk", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16, 70, 160, 2},
      {"16-bit FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16, 2999, 882, 1},
      {"24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24, 1234, 160, 1},
  };
  std::mt19937 gen(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool is24 = c.bits == 24;
    std::uniform_int_distribution<std::int32_t> dist(is24 ? -8388608 : -32768, is24 ? 8388607 : 32767);
    std::vector<std::int32_t> stored(c.fileFrames);
    for (std::int32_t& s : stored) s = dist(gen);
    const std::string path = dir.File("exact.snd");
    WriteExact(path, c.format, 8000, c.bits, stored);

    AudioFileSource source({8000, c.channels, c.chunkFrames});
    ASSERT_TRUE(source.Open(path)) << source.FailureLine();
    std::size_t frame = 0;
    for (int k = 0; k < 25; ++k) {
      std::vector<std::int32_t> chunk;
      if (is24) {
        const auto s = source.NextChunk24();
        chunk.assign(s.begin(), s.end());
      } else {
        const auto s = source.NextChunk();
        chunk.assign(s.begin(), s.end());
      }
      ASSERT_EQ(chunk.size(), c.chunkFrames * c.channels);
      for (std::size_t f = 0; f < c.chunkFrames; ++f, ++frame)
        for (unsigned ch = 0; ch < c.channels; ++ch)
          ASSERT_EQ(chunk[f * c.channels + ch], stored[frame % c.fileFrames]) << "frame " << frame;
    }
  }
}

// A stereo file becomes mono as the average of its channels; to a stereo stream the channels
// keep their order.
TEST(AudioFileSource, StereoFile) {
  TempDir dir;
  const std::string path = dir.File("stereo.wav");
  WriteSound(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, Tone(44100, 0.5, 1000, {0.6, 0.2}));
  struct Case {
    unsigned rate;
    unsigned channels;
    std::vector<double> amplitudes;
  } cases[] = {{8000, 1, {0.4}}, {44100, 1, {0.4}}, {48000, 2, {0.6, 0.2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch");
    AudioFileSource source({c.rate, c.channels, c.rate / 50});
    ASSERT_TRUE(source.Open(path)) << source.FailureLine();
    const auto channels = ReadChannels(source, 1.0, false);
    for (std::size_t ch = 0; ch < channels.size(); ++ch)
      EXPECT_NEAR(FitSine(channels[ch], c.rate, 1000.0, c.rate / 50).amplitude, c.amplitudes[ch], 0.001) << ch;
  }
}

// Every format the fallback takes, converted to 8 kHz: the tone's frequency and its level
// (the lossy ones within half a decibel).
TEST(AudioFileSource, Formats) {
  TempDir dir;
  struct Case {
    const char* file;
    int format;
    double tolerance;
  } cases[] = {
      {"tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.05},
      {"tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0.05},
      {"tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0.5},
      {"tone.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 0.5},
  };
  const double expected = 20 * std::log10(0.5 / std::sqrt(2.0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.File(c.file);
    WriteSound(path, c.format, 44100, 1, Tone(44100, 1.0, 1000, {0.5}));
    AudioFileSource source({8000, 1, 160});
    ASSERT_TRUE(source.Open(path)) << source.FailureLine();
    const auto x = ReadChannels(source, 1.0, false)[0];
    // The middle of the file, away from the start and the end (encoder delay and padding).
    EXPECT_NEAR(CrossingFrequency({x.begin() + 1600, x.begin() + 6400}, 8000, 0), 1000.0, 0.5);
    const double level = RmsDbfs(x, 1600, 6400);
    EXPECT_NEAR(level, expected, c.tolerance);
    // The level meter of the stream reads the same.
    const std::vector<std::int16_t> pcm = [&] {
      std::vector<std::int16_t> v;
      for (std::size_t n = 1600; n < 6400; ++n) v.push_back(static_cast<std::int16_t>(std::lrint(x[n] * 32768)));
      return v;
    }();
    EXPECT_NEAR(MeasureBlock(pcm, 1).rmsDbfs, level, 0.01);
  }
}

// A file that goes away under the stream (cut to nothing while it plays): the source says so
// once and goes on with silence, with and without rate conversion.
TEST(AudioFileSource, FileCutWhilePlaying) {
  TempDir dir;
  for (unsigned rate : {8000u, 44100u}) {
    SCOPED_TRACE(rate);
    const std::string path = dir.File("cut.wav");
    WriteSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 1, Tone(rate, 0.5, 500, {0.5}));
    AudioFileSource source({8000, 1, 160});
    ASSERT_TRUE(source.Open(path)) << source.FailureLine();
    EXPECT_FALSE(AllZero(source.NextChunk()));
    fs::resize_file(path, 0);
    bool silent = false;
    for (int k = 0; k < 100 && !silent; ++k) silent = AllZero(source.NextChunk());
    EXPECT_TRUE(silent);
    EXPECT_FALSE(source.Playing());
    EXPECT_EQ(source.Failure(), AudioFileFailure::kReadFailed);
    EXPECT_EQ(source.FailureLine().rfind("Fallback file \"" + path + "\" cannot be played: reading the audio failed", 0), 0u)
        << source.FailureLine();
    EXPECT_TRUE(AllZero(source.NextChunk()));
    EXPECT_EQ(source.NextChunk().size(), 160u);
  }
}

TEST(AudioFileSource, ReopenAndClose) {
  TempDir dir;
  const std::string path = dir.File("tone.wav");
  WriteSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, Tone(8000, 0.1, 500, {0.5}));
  AudioFileSource source({8000, 1, 160});
  EXPECT_TRUE(AllZero(source.NextChunk())) << "silence before anything is open";
  EXPECT_FALSE(source.Open(dir.File("missing.wav")));
  EXPECT_TRUE(source.Open(path)) << "a failure does not stick to the next file";
  EXPECT_EQ(source.Failure(), AudioFileFailure::kNone);
  EXPECT_EQ(source.FailureLine(), "");
  EXPECT_FALSE(AllZero(source.NextChunk()));
  source.Close();
  EXPECT_FALSE(source.Playing());
  EXPECT_TRUE(AllZero(source.NextChunk()));
}

}  // namespace
