// Steers the rate bridge of a stream on network time, so the payload FIFO between the music
// chain and the sender holds its target backlog.
//
// The sender takes exactly one packet's frames per packet period of network time; the bridge
// makes network frames out of the device's frames at the device rate it is told. Told the true
// rate, the backlog stays where it is. The loop is the one the G.711 schedule follows the
// device by (PcmPacer): once a second it takes the mean backlog over that second (the FIFO's
// fill-level integral) and runs a delay-locked loop on it, of the same gains. Its integral part
// is the device's rate as learnt; its proportional part moves the rate a little further so the
// backlog returns to the target. Both are bounded: the learnt rate within kMaxDeviceOffset of
// nominal, the steering within kMaxSteering, so the pitch never moves audibly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "streaming/payload_fifo.h"
#include "streaming/stream_clock.h"

class BridgeSteering {
 public:
  // Loop tuning as PcmPacer's: natural frequency 0.2 rad/s, critically damped, one update a
  // second.
  static constexpr double kProportionalGain = 0.4;  // (frames/s) per frame of backlog error
  static constexpr double kIntegralGain = 0.04;     // (frames/s) per frame-second
  static constexpr std::chrono::seconds kUpdateInterval{1};
  static constexpr double kMaxDeviceOffset = 0.005;  // learnt rate: within 0.5 % of nominal
  static constexpr double kMaxSteering = 0.002;      // steering: at most 0.2 % of nominal
  // The backlog the loop holds: two capture chunks (40 ms) of network frames, so a chunk may
  // come ~20 ms late without starving a packet. It learns only within one chunk of it.
  static constexpr std::chrono::milliseconds kTargetBacklog{40};
  static constexpr std::chrono::milliseconds kLearnWindow{20};

  // fifo and clock outlive the steering; bytesPerFrame: payload bytes of one network frame;
  // nominalRate: frames per second.
  BridgeSteering(PayloadFifo& fifo, StreamClock& clock, std::int32_t bytesPerFrame, double nominalRate);

  // The sender starts the schedule: the loop measures from now on.
  void Start();
  // After each packet: updates the rate once kUpdateInterval has passed.
  void PacketSent();

  // The rate to tell the bridge, device frames per second of network time; read on the
  // capture thread.
  const std::atomic<double>& Rate() const { return rate_; }
  double DeviceRate() const { return deviceRate_; }  // the learnt part
  double Backlog() const { return backlog_; }        // frames, mean over the last second
  double TargetBacklog() const { return targetBacklog_; }
  // Payload bytes the FIFO should hold when the schedule starts: the target plus half a chunk
  // (the backlog's mean sits half a chunk below the level just after a chunk came).
  std::int32_t StartBytes() const;

 private:
  void Update(StreamClock::time_point now);

  PayloadFifo& fifo_;
  StreamClock& clock_;
  std::int32_t bytesPerFrame_;
  double nominalRate_;
  double targetBacklog_;
  double learnWindow_;
  StreamClock::time_point windowStart_{};
  double deviceRate_;
  double backlog_;
  std::atomic<double> rate_;
};
