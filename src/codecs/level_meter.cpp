/*
 * Measures the level of interleaved 16-bit or 24-bit PCM in dBFS, either for one block at a time
 * or, through LevelMeter, for each whole second of a stream. Both paths sum squares and peaks in
 * runs of at most kRunFrames frames through SumFrames, add the runs per channel, then take the
 * louder channel and convert with ToDbfs. LevelMeter keeps the sums of the current second between
 * calls to Add and publishes a reading through atomics when the second fills.
 */
#include "codecs/level_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr double kFullScale16 = 32768.0;
constexpr double kFullScale24 = 8388608.0;
// Frames summed in integer arithmetic before the sum goes into a double: 16-bit squares stay
// far below the 64-bit limit over this many frames.
constexpr std::size_t kRunFrames = 4096;

// Sums of squares and peaks (absolute values) of one run of frames, per channel.
struct RunSums {
  double sumSquares[2] = {};
  std::int64_t peak[2] = {};
};

template <unsigned Channels>
RunSums SumRun(const std::int16_t* p, std::size_t frames) {
  // The largest square, (-32768)^2 = 2^30, times 4096 frames is 2^42, so this int64 sum cannot
  // overflow within one run.
  std::int64_t sum[Channels] = {};
  std::int32_t peak[Channels] = {};
  for (std::size_t i = 0; i < frames; ++i) {
    for (unsigned c = 0; c < Channels; ++c) {
      const std::int32_t v = p[i * Channels + c];
      sum[c] += v * v;
      const std::int32_t a = v < 0 ? -v : v;
      peak[c] = a > peak[c] ? a : peak[c];
    }
  }
  RunSums r;
  for (unsigned c = 0; c < Channels; ++c) {
    r.sumSquares[c] = static_cast<double>(sum[c]);
    r.peak[c] = peak[c];
  }
  return r;
}

// 24-bit samples add each square straight into the double; the square of a 24-bit value is at most
// 2^46, which a double holds exactly.
template <unsigned Channels>
RunSums SumRun(const std::int32_t* p, std::size_t frames) {
  RunSums r;
  for (std::size_t i = 0; i < frames; ++i) {
    for (unsigned c = 0; c < Channels; ++c) {
      const std::int64_t v = p[i * Channels + c];
      r.sumSquares[c] += static_cast<double>(v * v);
      const std::int64_t a = v < 0 ? -v : v;
      r.peak[c] = a > r.peak[c] ? a : r.peak[c];
    }
  }
  return r;
}

template <typename Sample>
RunSums SumFrames(const Sample* p, std::size_t frames, unsigned channels) {
  // Any channel count other than 2 is summed as mono, as ValidChannels would treat it.
  return channels == 2 ? SumRun<2>(p, frames) : SumRun<1>(p, frames);
}

float ToDbfs(double value, double fullScale) {
  const double ratio = value / fullScale;
  // Written as !(ratio > 0) so that zero, and a NaN, go to the floor instead of into log10.
  // Example: a 16-bit peak of 16384 gives 20*log10(0.5), about -6.0 dBFS; a 24-bit value of 1
  // gives about -138.5 and is raised to -120.
  if (!(ratio > 0.0)) return static_cast<float>(kLevelFloorDbfs);
  return static_cast<float>(std::max(kLevelFloorDbfs, 20.0 * std::log10(ratio)));
}

unsigned ValidChannels(unsigned channels) { return channels == 2 ? 2u : 1u; }

template <typename Sample>
LevelReading Measure(std::span<const Sample> samples, unsigned channels, double fullScale) {
  channels = ValidChannels(channels);
  // Dividing by the checked channel count drops a trailing partial frame: 5 samples in stereo are
  // 2 frames.
  const std::size_t frames = samples.size() / channels;
  double sumSquares[2] = {};
  std::int64_t peak[2] = {};
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(kRunFrames, frames - done);
    const RunSums r = SumFrames(samples.data() + done * channels, n, channels);
    for (unsigned c = 0; c < channels; ++c) {
      sumSquares[c] += r.sumSquares[c];
      peak[c] = std::max(peak[c], r.peak[c]);
    }
    done += n;
  }
  LevelReading reading;
  // An empty block keeps the floor values instead of dividing by zero frames.
  if (frames == 0) return reading;
  // In mono the second slot stays zero, so the maxima pick channel 0; in stereo RMS and peak may
  // come from different channels.
  const double louderSum = std::max(sumSquares[0], sumSquares[1]);
  const std::int64_t louderPeak = std::max(peak[0], peak[1]);
  reading.rmsDbfs = ToDbfs(std::sqrt(louderSum / static_cast<double>(frames)), fullScale);
  reading.peakDbfs = ToDbfs(static_cast<double>(louderPeak), fullScale);
  return reading;
}

}  // namespace

LevelReading MeasureBlock(std::span<const std::int16_t> samples, unsigned channels) {
  return Measure(samples, channels, kFullScale16);
}

LevelReading MeasureBlock24(std::span<const std::int32_t> samples, unsigned channels) {
  return Measure(samples, channels, kFullScale24);
}

std::string FormatDbfs(double dbfs) {
  // -0.04 rounds to -0.0 here, which would print as "-0.0" without the next line.
  double rounded = std::round(dbfs * 10.0) / 10.0;
  rounded += 0.0;  // -0.0 becomes 0.0
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", rounded);
  return text;
}

LevelMeter::LevelMeter(Format format) : format_(format) {
  // Channel counts other than 2 become 1, and a rate of 0 becomes 1: with rate 0, toSecond in
  // AddSamples would be 0, every run empty and the loop endless.
  format_.channels = ValidChannels(format_.channels);
  format_.sampleRate = std::max(1u, format_.sampleRate);
}

void LevelMeter::Add(std::span<const std::int16_t> samples) { AddSamples(samples, kFullScale16); }

void LevelMeter::Add24(std::span<const std::int32_t> samples) { AddSamples(samples, kFullScale24); }

template <typename Sample>
void LevelMeter::AddSamples(std::span<const Sample> samples, double fullScale) {
  const unsigned channels = format_.channels;
  const std::size_t frames = samples.size() / channels;
  for (std::size_t done = 0; done < frames;) {
    // Runs never cross a second boundary. Example: at 8000 Hz with 7000 frames already in the
    // second, a 2000-frame block is summed as 1000 frames, the second closes, then the remaining
    // 1000 start the next one.
    const std::uint64_t toSecond = format_.sampleRate - framesInSecond_;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({kRunFrames, frames - done, toSecond}));
    const RunSums r = SumFrames(samples.data() + done * channels, n, channels);
    for (unsigned c = 0; c < channels; ++c) {
      sumSquares_[c] += r.sumSquares[c];
      peak_[c] = std::max(peak_[c], r.peak[c]);
    }
    framesInSecond_ += n;
    done += n;
    if (framesInSecond_ == format_.sampleRate) CloseSecond(fullScale);
  }
}

void LevelMeter::CloseSecond(double fullScale) {
  const double louderSum = std::max(sumSquares_[0], sumSquares_[1]);
  const std::int64_t louderPeak = std::max(peak_[0], peak_[1]);
  LevelReading reading;
  // framesInSecond_ equals sampleRate here, at least 1, so the mean is over exactly one second.
  reading.rmsDbfs = ToDbfs(std::sqrt(louderSum / static_cast<double>(framesInSecond_)), fullScale);
  reading.peakDbfs = ToDbfs(static_cast<double>(louderPeak), fullScale);
  // Only the reading and the counter are shared with other threads; the sums stay on the adding
  // thread.
  reading_.store(reading, std::memory_order_relaxed);
  seconds_.fetch_add(1, std::memory_order_relaxed);
  framesInSecond_ = 0;
  sumSquares_[0] = sumSquares_[1] = 0.0;
  peak_[0] = peak_[1] = 0;
}

void LevelMeter::Reset() {
  framesInSecond_ = 0;
  sumSquares_[0] = sumSquares_[1] = 0.0;
  peak_[0] = peak_[1] = 0;
  // Reading and Seconds go back to the floor and 0, as before the first second.
  reading_.store(LevelReading{}, std::memory_order_relaxed);
  seconds_.store(0, std::memory_order_relaxed);
}
