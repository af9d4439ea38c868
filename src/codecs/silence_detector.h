// Dead air on the main source. Fed with the RMS level of each chunk of the main source (before
// any amplification) and the chunk's frame count, it tells when the source has stayed below the
// threshold long enough to count as silent, when it has sound again, and when it has had sound
// long enough to be trusted again after a fallback. Time is counted in audio frames, not read
// from a clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class SilenceDetector {
 public:
  static constexpr double kMinThresholdDbfs = -90.0;
  static constexpr double kMaxThresholdDbfs = 0.0;
  static constexpr unsigned kMaxSeconds = 3600;
  // A quiet stretch up to this long inside a run of sound does not end the run (a pause
  // between two notes is not the end of the music).
  static constexpr double kQuietGraceSeconds = 1.0;

  // Detection settings; out-of-range values are limited to the ranges given.
  struct Config {
    double thresholdDbfs = -50.0;     // chunks with RMS below this are quiet (-90 to 0)
    unsigned afterSeconds = 30;       // quiet this long is dead air; 0 = detection off (to 3600)
    unsigned returnAfterSeconds = 5;  // sound this long means the source is back (0 to 3600)
    unsigned sampleRate = 8000;       // frames per second of the audio measured
  };

  // What one chunk changed; several may hold at once.
  struct Events {
    bool becameSilent = false;   // quiet for afterSeconds: dead air begins
    bool soundBack = false;      // sound again after dead air
    bool mainReturned = false;   // the run of sound has just reached returnAfterSeconds
  };

  explicit SilenceDetector(Config config);

  // Takes the RMS level (dBFS) of the next chunk of the main source and its length in frames.
  Events Feed(double rmsDbfs, std::size_t frames);
  // Starts over as if nothing had been heard yet (a new or reopened main source).
  void Reset();
  // The source was away for a while: its run of sound starts anew, so that it must have sound
  // for returnAfterSeconds again; dead air and the quiet time stay as they were.
  void RestartSound();

  // The queries may be called from any thread; Feed and Reset run on one thread.

  // Dead air: quiet for afterSeconds and no sound since.
  bool Silent() const { return silent_.load(std::memory_order_relaxed); }
  // Whole seconds the source has been below the threshold; 0 while it has sound.
  std::uint64_t SilentSeconds() const;
  // Whole seconds of the current run of sound; 0 when there is none.
  std::uint64_t SoundSeconds() const;
  // The current run of sound has lasted returnAfterSeconds.
  bool MainSteady() const { return steady_.load(std::memory_order_relaxed); }

  const Config& GetConfig() const { return config_; }

 private:
  Config config_;
  std::uint64_t afterFrames_;
  std::uint64_t returnFrames_;
  std::uint64_t graceFrames_;
  std::uint64_t quietInRun_ = 0;  // frames of the quiet stretch inside the current run of sound
  std::atomic<std::uint64_t> quietFrames_{0};
  std::atomic<std::uint64_t> soundFrames_{0};
  std::atomic<bool> silent_{false};
  std::atomic<bool> steady_{false};
};
