// The schedule of a stream on network time: the RTP timestamp of each packet is the network
// time of its first sample x the clock rate (modulo 2^32), and the packet leaves at that time.
//
// Network time is the system clock plus the offset the network clock's daemon reports (zero
// without one). The pacer sleeps on the steady clock, so it holds network time as an offset
// from steady time, read again at every slot: a change of more than kStepThreshold (the first
// lock, a new grandmaster on another time, the system clock stepped) starts a new timeline:
// the next packet takes the slot at the new network time, carries the marker bit, and the
// pacer writes one log line and tells its owner (whose session description then changes).
// Smaller changes are only followed. Slots are whole packet periods of network time, so the
// timestamps step by exactly one packet's ticks. A sender more than kMaxLateness behind its
// slots (a long stall) leaves out the slots it missed rather than sending audio that late:
// the timestamps jump to the present on the same timeline, with the marker bit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "streaming/stream_clock.h"

// Where network time comes from. Both members may be empty: no offset, and the real clocks.
struct NetworkTimeSource {
  // Network time minus the system clock (CLOCK_REALTIME), as the network clock's daemon says.
  std::function<std::chrono::nanoseconds()> offset;
  // The system clock minus the steady clock, now (tests give a fake).
  std::function<std::chrono::nanoseconds()> systemMinusSteady;

  // Network time minus steady time, now.
  std::chrono::nanoseconds NetworkMinusSteady() const;
};

class NetworkTimePacer {
 public:
  using LogHandler = std::function<void(const std::string& line)>;

  // Network time that moves by more than this against the steady clock has stepped.
  static constexpr std::chrono::microseconds kStepThreshold{500};
  // A slot that a small change of network time moves later by more than this is slept for
  // again (less is sent at once).
  static constexpr std::chrono::microseconds kResleepMargin{20};
  // A sender this far behind its slots leaves out the missed ones.
  static constexpr std::chrono::milliseconds kMaxLateness{250};

  // clock: the steady clock the pacer sleeps on (outlives the pacer). packetPeriod: whole
  // milliseconds; ticksPerPacket: RTP clock ticks in one packet period. log: the step lines;
  // timelineChanged: called after each new timeline but the first (both may be empty).
  NetworkTimePacer(StreamClock& clock, NetworkTimeSource source, std::chrono::milliseconds packetPeriod,
                   std::uint32_t ticksPerPacket, LogHandler log, std::function<void()> timelineChanged);

  // Sleeps until the next packet's slot, then reads network time again and starts a new
  // timeline when it stepped (sleeping on to that timeline's slot). Before the first packet
  // it starts the schedule at the next whole period of network time. False when stop was
  // requested during the sleep.
  bool WaitForSlot(std::stop_token stop = {});
  // The next packet has gone (or its send failed: the slot is used either way).
  void PacketSent();

  bool Started() const { return started_; }
  // Steady time of the next packet's slot (valid once started).
  StreamClock::time_point NextSlot() const;
  // The next packet's RTP timestamp, and whether it carries the marker bit.
  std::uint32_t Timestamp() const;
  bool Marked() const { return marked_; }
  // Network time of the next packet's slot, ns since the epoch.
  std::int64_t SlotNetworkTime() const { return slot_ * periodNs_; }

  // Timelines begun after the first; slots left out after stalls.
  std::int64_t TimelineChanges() const { return timelineChanges_; }
  std::int64_t SkippedSlots() const { return skippedSlots_; }

 private:
  // The first slot at or after network time `network`, ns.
  std::int64_t SlotAtOrAfter(std::int64_t network) const;
  std::int64_t SteadyNs(StreamClock::time_point t) const { return t.time_since_epoch().count(); }

  StreamClock& clock_;
  NetworkTimeSource source_;
  std::int64_t periodNs_;
  std::uint32_t ticksPerPacket_;
  LogHandler log_;
  std::function<void()> timelineChanged_;
  bool started_ = false;
  bool marked_ = false;
  std::int64_t offsetNs_ = 0;  // network minus steady time the schedule runs on
  std::int64_t slot_ = 0;      // the next packet's slot: network time / period
  std::int64_t timelineChanges_ = 0;
  std::int64_t skippedSlots_ = 0;
};
