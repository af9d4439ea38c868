// The schedule of the linear packets (G.711/G.722 160 bytes every 20 ms; the music formats'
// packets of their packet time), locked to the recording device's clock.
//
// The first packet leaves as soon as it is there; packet 1 is due one packet period plus a
// start slack after it, and every later packet one packet period after the one before (an
// absolute schedule: a late sender does not sleep until it is back on it). The period follows
// the device through a delay-locked loop, updated once a second. What it steers is the lead:
// how long before its slot a payload byte arrives. The chunks of the capture come late by
// anything from nothing to ~13 ms (more when the machine stalls), never early, so the pacer
// takes the largest lead seen in each second, that of the chunk that came closest to time,
// and holds it within kLeadBand of the lead that gives a mean backlog of kTargetBacklog to
// chunks that come on time. (A mean over the second moves with every late chunk and stall; the loop then moved
// the schedule by milliseconds, which 1 ms packets show as packets early or late against it.)
// The loop's integral part is the device's payload rate as the sender has learnt it; its
// proportional part steers the lead back to its target. The start slack gives the first
// chunk that lead, and the first second's figure moves the schedule to it at once (the first
// chunk may have come late). A device off by a few thousand ppm, a burst handed over at the
// start, or audio lost in a stall therefore all end with the same lead and the device's own
// period; for an exact device the period stays the packet period. The mean backlog over each
// second is still measured (the FIFO's fill-level integral), and steers only while no packet
// has gone in a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "streaming/payload_fifo.h"
#include "streaming/stream_clock.h"

class PcmPacer {
 public:
  static constexpr std::int32_t kPacketBytes = 160;
  static constexpr std::chrono::milliseconds kPacketPeriod{20};
  static constexpr double kNominalRate = 8000;  // payload bytes per second
  // The capture hands over its audio in chunks of this length. A packet leaves only when the
  // chunk after it has arrived too, and the chunks scatter by up to ~13 ms around their grid.
  static constexpr std::chrono::milliseconds kChunkPeriod{20};
  // The mean payload the loop holds in the FIFO for chunks that come on time: 320 bytes
  // (40 ms). A packet leaves only when the chunk after it has arrived, so this puts each send
  // one whole period after that chunk's arrival: a chunk may come up to ~20 ms late without
  // making its packet late.
  static constexpr double kTargetBacklog = 2 * kPacketBytes;

  // The loop leaves the lead alone while it is within this of its target (seconds).
  static constexpr double kLeadBand = 0.010;

  // Loop tuning: natural frequency 0.2 rad/s, critically damped; one update a second.
  static constexpr double kProportionalGain = 0.4;  // (bytes/s) per byte of backlog error
  static constexpr double kIntegralGain = 0.04;     // (bytes/s) per byte-second
  static constexpr std::chrono::seconds kUpdateInterval{1};
  // Limits: the steering moves the rate by at most 10 %, the learnt device rate stays within
  // 0.5 % of nominal, and it learns only while the backlog is within one packet of its
  // target (a burst is drained first, without winding the rate up).
  static constexpr double kMaxSteering = 0.10;
  static constexpr double kMaxDeviceOffset = 0.005;
  static constexpr double kLearnWindow = kPacketBytes;

  // The G.711/G.722 schedule: 160-byte packets every 20 ms.
  PcmPacer(StreamClock& clock, PayloadFifo& fifo);
  // Packets of packetBytes every packetPeriod (the music formats' linear packets). The backlog
  // target and learn window stay the same in time as above (40 ms, 20 ms of payload).
  PcmPacer(StreamClock& clock, PayloadFifo& fifo, std::int32_t packetBytes,
           std::chrono::microseconds packetPeriod);

  // Sleeps until the next packet is due; returns at once before the first packet and when
  // the sender is late. False when stop was requested during the sleep.
  bool WaitForSlot(std::stop_token stop = {});
  // A packet has gone (or its send failed: it keeps its slot).
  void PacketSent();
  // When the next packet is due (valid once started).
  StreamClock::time_point NextSlot() const;

  bool Started() const { return started_; }
  // How long after one packet period past the first packet packet 1 is due (valid once started).
  StreamClock::duration ScheduleSlack() const { return slack_; }
  std::int64_t PacketsSent() const { return packets_; }
  double DeviceRate() const { return deviceRate_; }  // learnt payload bytes per second
  double SendRate() const { return sendRate_; }
  double Backlog() const { return backlog_; }  // mean over the last second, bytes
  // How long before its slot the payload that came earliest in the last second came, and
  // the lead the loop holds it at (seconds).
  double Lead() const { return lead_; }
  double TargetLead() const { return targetLead_; }
  double TargetBacklog() const { return targetBacklog_; }
  std::int32_t PacketBytes() const { return packetBytes_; }
  StreamClock::duration Period() const;

 private:
  void Update(StreamClock::time_point now);
  // Notes how long before its slot the newest payload in the FIFO came.
  void NoteLead();

  StreamClock& clock_;
  PayloadFifo& fifo_;
  std::int32_t packetBytes_ = kPacketBytes;
  double nominalRate_ = kNominalRate;  // payload bytes per second
  double targetBacklog_ = kTargetBacklog;
  double learnWindow_ = kLearnWindow;
  double targetLead_;  // seconds from an on-time arrival to the slot that takes it
  bool started_ = false;
  std::int64_t packets_ = 0;
  StreamClock::time_point start_{};
  StreamClock::duration slack_{};
  double offset_ = 0;  // seconds from start_ to the next packet's slot
  StreamClock::time_point windowStart_{};
  double deviceRate_ = kNominalRate;
  double sendRate_ = kNominalRate;
  double backlog_ = kTargetBacklog;
  double lead_;           // the earliest arrival's lead in the last window, seconds
  double windowLead_;     // ... in the window running
  bool aligned_ = false;  // the first window's phase step is done
};
