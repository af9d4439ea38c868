// Where the stream's RTP timeline stands at any steady-clock instant, and through a reading of
// both clocks at any wall-clock instant: the RTP timestamp that a sender report pairs with its
// NTP time.
//
// The sender tells the map, packet by packet, that timestamp T was due at steady time S and
// the rate at which the timeline runs there (the pacer's current rate, which follows the
// recording device's clock; the nominal clock rate where nothing is learnt). The map holds one
// line through those points: it follows every point that comes earlier than the line, and
// once a second moves the line later by the least lateness of that second's points, when all
// were late. Due times of a schedule therefore give the schedule itself, and send times that
// are late now and then (a stalled sender catching up) give the times of the punctual ones.
// Since the line is rebuilt from every packet, the timestamp it names stays on the packets'
// timeline however long the device's clock has been followed. Safe to use from several
// threads (the sender's and the reporter's).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

// Readings of the steady and the wall clock taken together.
struct ClockPair {
  std::chrono::steady_clock::time_point steady{};
  std::chrono::system_clock::time_point wall{};

  // Reads both clocks now: the wall clock between two steady readings, the closest of a few.
  static ClockPair Now();
};

class RtpClockMap {
 public:
  using Clock = std::chrono::steady_clock;
  // How long points may all be late before the line moves later.
  static constexpr std::chrono::seconds kSettleWindow{1};

  // clockRate: RTP timestamp units per second of the stream (8000 for G.711 and G.722, 90000
  // for MP3).
  explicit RtpClockMap(std::uint32_t clockRate);

  // Timestamp rtp was due (without a schedule: went out) at steady time at; the timeline runs
  // at ticksPerSecond up to there and on from there (0: the nominal clock rate). A pacer gives
  // the next packet's slot and its rate as soon as a packet has gone.
  void Observe(std::uint32_t rtp, Clock::time_point at, double ticksPerSecond = 0);
  // A new run: forget the line.
  void Reset();

  // The timestamp the timeline gives at steady time t; nothing before the first point.
  std::optional<std::uint32_t> RtpAt(Clock::time_point t) const;
  // The same for a wall-clock instant, through a pair of readings of both clocks.
  std::optional<std::uint32_t> RtpAtWall(std::chrono::system_clock::time_point wall, const ClockPair& pair) const;

 private:
  double TicksAt(Clock::time_point t) const;  // extended timestamp on the line, unrounded

  const double nominalRate_;
  mutable std::mutex mutex_;
  bool started_ = false;
  std::int64_t refRtp_ = 0;  // extended (unwrapped) timestamp of the line's reference point
  Clock::time_point refTime_{};
  double rate_ = 0;  // ticks per second
  Clock::time_point windowStart_{};
  Clock::duration leastLateness_ = Clock::duration::max();
};
