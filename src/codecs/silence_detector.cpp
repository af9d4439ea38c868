/*
 * Tracks dead air on the main source by counting frames. Each Feed classifies a chunk as quiet or
 * sounding against the threshold and advances either the quiet count or the current run of sound.
 * It raises events on entering dead air, on leaving it, and when a run becomes steady. The
 * constructor turns the configured seconds into frame counts. Counters and flags are atomics with
 * relaxed order, so other threads read each one whole but not as a consistent set. quietInRun_ is
 * a plain field used only by the feeding thread.
 */
#include "codecs/silence_detector.h"

#include <algorithm>
#include <cmath>

SilenceDetector::SilenceDetector(Config config) : config_(config) {
  // The negated test also sends a NaN threshold to -90.
  if (!(config_.thresholdDbfs >= kMinThresholdDbfs)) config_.thresholdDbfs = kMinThresholdDbfs;
  config_.thresholdDbfs = std::min(config_.thresholdDbfs, kMaxThresholdDbfs);
  config_.afterSeconds = std::min(config_.afterSeconds, kMaxSeconds);
  config_.returnAfterSeconds = std::min(config_.returnAfterSeconds, kMaxSeconds);
  // A sample rate of 0 becomes 1, so the seconds queries never divide by zero.
  config_.sampleRate = std::max(1u, config_.sampleRate);
  // For example, 30 s at 8000 Hz gives 240000 frames.
  afterFrames_ = static_cast<std::uint64_t>(config_.afterSeconds) * config_.sampleRate;
  returnFrames_ = static_cast<std::uint64_t>(config_.returnAfterSeconds) * config_.sampleRate;
  graceFrames_ = static_cast<std::uint64_t>(std::llround(kQuietGraceSeconds * config_.sampleRate));
}

SilenceDetector::Events SilenceDetector::Feed(double rmsDbfs, std::size_t frames) {
  Events events;
  if (frames == 0) return events;
  // A NaN level counts as quiet.
  const bool quiet = !(rmsDbfs >= config_.thresholdDbfs);
  std::uint64_t sound = soundFrames_.load(std::memory_order_relaxed);
  if (quiet) {
    const std::uint64_t quietFrames = quietFrames_.load(std::memory_order_relaxed) + frames;
    quietFrames_.store(quietFrames, std::memory_order_relaxed);
    // Quiet frames extend the run while the pause stays within the grace. For example, with
    // 160-frame chunks at 8000 Hz, 50 quiet chunks (8000 frames) keep the run, and the 51st ends
    // it.
    if (sound > 0) {
      quietInRun_ += frames;
      if (quietInRun_ > graceFrames_) {
        // The pause is too long to be part of the music: the run of sound is over.
        sound = 0;
        quietInRun_ = 0;
        steady_.store(false, std::memory_order_relaxed);
      } else {
        sound += frames;
      }
    }
    // silent_ stays set until sound returns, so becameSilent is raised once per stretch of dead
    // air.
    if (afterFrames_ > 0 && !silent_.load(std::memory_order_relaxed) &&
        quietFrames >= afterFrames_) {
      silent_.store(true, std::memory_order_relaxed);
      events.becameSilent = true;
    }
  } else {
    quietFrames_.store(0, std::memory_order_relaxed);
    quietInRun_ = 0;
    // With returnAfterSeconds at 0, the first sounding chunk raises mainReturned, and it can
    // arrive in the same chunk as soundBack.
    sound += frames;
    if (silent_.load(std::memory_order_relaxed)) {
      silent_.store(false, std::memory_order_relaxed);
      events.soundBack = true;
    }
    // Only a chunk with sound completes the run: the source is never trusted in a pause.
    if (sound >= returnFrames_ && !steady_.load(std::memory_order_relaxed)) {
      steady_.store(true, std::memory_order_relaxed);
      events.mainReturned = true;
    }
  }
  soundFrames_.store(sound, std::memory_order_relaxed);
  return events;
}

// Clears every flag without raising any event.
void SilenceDetector::Reset() {
  quietInRun_ = 0;
  quietFrames_.store(0, std::memory_order_relaxed);
  soundFrames_.store(0, std::memory_order_relaxed);
  silent_.store(false, std::memory_order_relaxed);
  steady_.store(false, std::memory_order_relaxed);
}

void SilenceDetector::RestartSound() {
  quietInRun_ = 0;
  soundFrames_.store(0, std::memory_order_relaxed);
  steady_.store(false, std::memory_order_relaxed);
}

// Integer division truncates, so 15999 frames at 8000 Hz count as 1 second.
std::uint64_t SilenceDetector::SilentSeconds() const {
  return quietFrames_.load(std::memory_order_relaxed) / config_.sampleRate;
}

std::uint64_t SilenceDetector::SoundSeconds() const {
  return soundFrames_.load(std::memory_order_relaxed) / config_.sampleRate;
}
