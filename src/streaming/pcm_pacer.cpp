#include "streaming/pcm_pacer.h"

#include <algorithm>

PcmPacer::PcmPacer(StreamClock& clock, PayloadFifo& fifo) : clock_(clock), fifo_(fifo) {}

StreamClock::duration PcmPacer::Period() const {
  return std::chrono::duration_cast<StreamClock::duration>(
      std::chrono::duration<double>(kPacketBytes / sendRate_));
}

StreamClock::time_point PcmPacer::NextSlot() const {
  return start_ + std::chrono::duration_cast<StreamClock::duration>(std::chrono::duration<double>(offset_));
}

bool PcmPacer::WaitForSlot(std::stop_token stop) {
  if (!started_) return true;
  const StreamClock::time_point due = NextSlot();
  if (clock_.Now() < due) return clock_.SleepUntil(due, stop);
  return true;
}

void PcmPacer::PacketSent() {
  ++packets_;
  const StreamClock::time_point now = clock_.Now();
  if (!started_) {
    started_ = true;
    start_ = now + kScheduleSlack;
    offset_ = std::chrono::duration<double>(kPacketPeriod).count();
    windowStart_ = now;
    fifo_.TakeLevelIntegral();  // the loop measures from here on
    return;
  }
  if (now - windowStart_ >= kUpdateInterval) Update(now);
  offset_ += kPacketBytes / sendRate_;
}

void PcmPacer::Update(StreamClock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - windowStart_).count();
  windowStart_ = now;
  backlog_ = fifo_.TakeLevelIntegral() / seconds;
  const double error = backlog_ - kTargetBacklog;
  if (error > -kLearnWindow && error < kLearnWindow) {
    deviceRate_ = std::clamp(deviceRate_ + kIntegralGain * error * seconds,
                             kNominalRate * (1 - kMaxDeviceOffset), kNominalRate * (1 + kMaxDeviceOffset));
  }
  const double steering = std::clamp(kProportionalGain * error, -kMaxSteering * kNominalRate,
                                     kMaxSteering * kNominalRate);
  sendRate_ = deviceRate_ + steering;
}
