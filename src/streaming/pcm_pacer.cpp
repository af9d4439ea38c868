#include "streaming/pcm_pacer.h"

#include <algorithm>

PcmPacer::PcmPacer(StreamClock& clock, PayloadFifo& fifo) : clock_(clock), fifo_(fifo) {}

PcmPacer::PcmPacer(StreamClock& clock, PayloadFifo& fifo, std::int32_t packetBytes,
                   std::chrono::microseconds packetPeriod)
    : clock_(clock),
      fifo_(fifo),
      packetBytes_(packetBytes),
      nominalRate_(packetBytes / std::chrono::duration<double>(packetPeriod).count()),
      targetBacklog_(nominalRate_ * (kTargetBacklog / kNominalRate)),
      learnWindow_(nominalRate_ * (kLearnWindow / kNominalRate)),
      deviceRate_(nominalRate_),
      sendRate_(nominalRate_),
      backlog_(targetBacklog_) {}

StreamClock::duration PcmPacer::StartSlack(std::int32_t waiting) const {
  // In steady state the FIFO holds, on average over a chunk period, the payload of the time
  // from a packet's slot back to the mean arrival of the chunks: (delay - chunk/2 - packet/2)
  // when a packet's payload starts `delay` before its slot. The first packet leaves as the
  // payload before it arrives, so a delay that gives the target backlog puts packet 1 this
  // long after it (never before it).
  const double seconds = (targetBacklog_ - waiting) / nominalRate_ +
                         std::chrono::duration<double>(kChunkPeriod).count() / 2 -
                         packetBytes_ / nominalRate_ / 2;
  return std::chrono::duration_cast<StreamClock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
}

StreamClock::duration PcmPacer::Period() const {
  return std::chrono::duration_cast<StreamClock::duration>(
      std::chrono::duration<double>(packetBytes_ / sendRate_));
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
    slack_ = StartSlack(fifo_.DataLength());
    start_ = now + slack_;
    offset_ = packetBytes_ / nominalRate_;
    windowStart_ = now;
    fifo_.TakeLevelIntegral();  // the loop measures from here on
    return;
  }
  if (now - windowStart_ >= kUpdateInterval) Update(now);
  offset_ += packetBytes_ / sendRate_;
}

void PcmPacer::Update(StreamClock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - windowStart_).count();
  windowStart_ = now;
  backlog_ = fifo_.TakeLevelIntegral() / seconds;
  const double error = backlog_ - targetBacklog_;
  // The gains act per byte of error and per second, so the loop keeps its dynamics at any rate.
  if (error > -learnWindow_ && error < learnWindow_) {
    deviceRate_ = std::clamp(deviceRate_ + kIntegralGain * error * seconds,
                             nominalRate_ * (1 - kMaxDeviceOffset), nominalRate_ * (1 + kMaxDeviceOffset));
  }
  const double steering = std::clamp(kProportionalGain * error, -kMaxSteering * nominalRate_,
                                     kMaxSteering * nominalRate_);
  sendRate_ = deviceRate_ + steering;
}
