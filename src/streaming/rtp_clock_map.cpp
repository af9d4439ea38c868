/*
 * Keeps a line from steady time to extended RTP timestamps, built from the sender's points under
 * one mutex. Observe moves the reference along the line or onto early points, and shifts the line
 * later once per window. RtpAt and RtpAtWall read it.
 */
#include "streaming/rtp_clock_map.h"

#include <cmath>

namespace {
constexpr int kClockReadings = 3;
}  // namespace

ClockPair ClockPair::Now() {
  // Keeps the reading whose two steady reads lie closest together; its midpoint stands for the
  // wall reading. Example: reads at 100 and 104 give 102.
  ClockPair best;
  auto narrowest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < kClockReadings; ++i) {
    const auto before = std::chrono::steady_clock::now();
    const auto wall = std::chrono::system_clock::now();
    const auto after = std::chrono::steady_clock::now();
    if (after - before < narrowest) {
      narrowest = after - before;
      best.steady = before + (after - before) / 2;
      best.wall = wall;
    }
  }
  return best;
}

RtpClockMap::RtpClockMap(std::uint32_t clockRate) : nominalRate_(clockRate) {}

double RtpClockMap::TicksAt(Clock::time_point t) const {
  return static_cast<double>(refRtp_) + std::chrono::duration<double>(t - refTime_).count() * rate_;
}

void RtpClockMap::Observe(std::uint32_t rtp, Clock::time_point at, double ticksPerSecond) {
  // A missing, zero, negative or non-finite rate falls back to the nominal clock rate.
  const double rate = std::isfinite(ticksPerSecond) && ticksPerSecond > 0 ? ticksPerSecond : nominalRate_;
  std::lock_guard<std::mutex> lock(mutex_);
  // The first point after construction or Reset becomes the reference and opens the first window.
  if (!started_) {
    started_ = true;
    refRtp_ = rtp;
    refTime_ = at;
    rate_ = rate;
    windowStart_ = at;
    leastLateness_ = Clock::duration::max();
    return;
  }
  // The point's timestamp, unwrapped next to the reference, and where the line puts it (at the
  // rate that led up to this point).
  const std::int64_t extended = refRtp_ + static_cast<std::int32_t>(rtp - static_cast<std::uint32_t>(refRtp_));
  // Example: 160 ticks after the reference at 8000 per second puts the point 20 ms after refTime_.
  const Clock::time_point onLine =
      refTime_ + std::chrono::round<Clock::duration>(
                     std::chrono::duration<double>(static_cast<double>(extended - refRtp_) / rate));
  const Clock::duration lateness = at - onLine;
  refRtp_ = extended;
  rate_ = rate;
  if (lateness < Clock::duration::zero()) {
    refTime_ = at;  // the line was late
    // An early point pins the window's least lateness at zero, so this window does not shift the
    // line later.
    leastLateness_ = Clock::duration::zero();
  } else {
    refTime_ = onLine;
    if (lateness < leastLateness_) leastLateness_ = lateness;
  }
  if (at - windowStart_ >= kSettleWindow) {
    if (leastLateness_ > Clock::duration::zero() && leastLateness_ != Clock::duration::max())
      refTime_ += leastLateness_;  // every point of the window came late: the line is early
    windowStart_ = at;
    leastLateness_ = Clock::duration::max();
  }
}

void RtpClockMap::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = false;
}

std::optional<std::uint32_t> RtpClockMap::RtpAt(Clock::time_point t) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) return std::nullopt;
  const auto ticks = static_cast<std::int64_t>(std::llround(TicksAt(t)));
  // The cast keeps the low 32 bits, so the extended value wraps as RTP timestamps do.
  return static_cast<std::uint32_t>(ticks);
}

std::optional<std::uint32_t> RtpClockMap::RtpAtWall(std::chrono::system_clock::time_point wall,
                                                    const ClockPair& pair) const {
  // Moves the wall instant onto the steady clock by its offset from the pair's wall reading.
  const auto steady = pair.steady + std::chrono::duration_cast<Clock::duration>(wall - pair.wall);
  return RtpAt(steady);
}
