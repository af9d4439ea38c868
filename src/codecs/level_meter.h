// Level of interleaved PCM in dBFS (20 * log10(value / full scale)): RMS and peak, per block
// and over each whole second of audio. Samples are 16-bit (full scale 32768) or 24-bit values
// carried in 32-bit integers (full scale 8388608); one or two channels. With two channels the
// louder channel counts, for RMS and peak each. Digital silence reads kLevelFloorDbfs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

inline constexpr double kLevelFloorDbfs = -120.0;

// One level reading in dBFS, each at least kLevelFloorDbfs.
struct LevelReading {
  float rmsDbfs = static_cast<float>(kLevelFloorDbfs);
  float peakDbfs = static_cast<float>(kLevelFloorDbfs);
};

// Level of one block of interleaved samples (a trailing partial frame is left out).
LevelReading MeasureBlock(std::span<const std::int16_t> samples, unsigned channels);
LevelReading MeasureBlock24(std::span<const std::int32_t> samples, unsigned channels);

// A level in dBFS as the status shows it: one decimal, "-120.0" at the floor, never "-0.0".
std::string FormatDbfs(double dbfs);

// Measures the audio of a stream as it passes, one second at a time. Add runs on the thread
// that carries the audio and allocates nothing; Reading and Seconds may be called from any
// thread.
class LevelMeter {
 public:
  // The audio the meter is fed: frames per second and interleaved channels (1 or 2).
  struct Format {
    unsigned sampleRate = 8000;
    unsigned channels = 1;
  };

  explicit LevelMeter(Format format);

  // Adds a block of interleaved samples; every time a whole second is complete the reading
  // is replaced. Blocks need not line up with the seconds.
  void Add(std::span<const std::int16_t> samples);
  // The same for 24-bit samples in 32-bit integers.
  void Add24(std::span<const std::int32_t> samples);

  // The reading of the last whole second; the floor for both before the first one.
  LevelReading Reading() const { return reading_.load(std::memory_order_relaxed); }
  // Whole seconds measured so far: a new reading came with each.
  std::uint64_t Seconds() const { return seconds_.load(std::memory_order_relaxed); }
  // Forgets the partial second and the reading (call on the thread that adds).
  void Reset();

  const Format& GetFormat() const { return format_; }

 private:
  static constexpr unsigned kMaxChannels = 2;

  template <typename Sample>
  void AddSamples(std::span<const Sample> samples, double fullScale);
  void CloseSecond(double fullScale);

  Format format_;
  std::uint64_t framesInSecond_ = 0;
  double sumSquares_[kMaxChannels] = {};
  std::int64_t peak_[kMaxChannels] = {};
  std::atomic<LevelReading> reading_{LevelReading{}};
  std::atomic<std::uint64_t> seconds_{0};
};
