#include "streaming/pcm_pacer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

double Seconds(StreamClock::duration d) { return std::chrono::duration<double>(d).count(); }

StreamClock::duration Duration(double seconds) {
  return std::chrono::duration_cast<StreamClock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

PcmPacer::PcmPacer(StreamClock& clock, PayloadFifo& fifo) : PcmPacer(clock, fifo, kPacketBytes, kPacketPeriod) {}

PcmPacer::PcmPacer(StreamClock& clock, PayloadFifo& fifo, std::int32_t packetBytes,
                   std::chrono::microseconds packetPeriod)
    : clock_(clock),
      fifo_(fifo),
      packetBytes_(packetBytes),
      nominalRate_(packetBytes / Seconds(packetPeriod)),
      targetBacklog_(nominalRate_ * (kTargetBacklog / kNominalRate)),
      learnWindow_(nominalRate_ * (kLearnWindow / kNominalRate)),
      // Payload that arrives on time is due to leave this long after it arrives.
      targetLead_(targetBacklog_ / nominalRate_ + Seconds(kChunkPeriod) / 2 - packetBytes / nominalRate_ / 2),
      deviceRate_(nominalRate_),
      sendRate_(nominalRate_),
      backlog_(targetBacklog_),
      lead_(targetLead_),
      windowLead_(-std::numeric_limits<double>::infinity()) {}

StreamClock::duration PcmPacer::Period() const { return Duration(packetBytes_ / sendRate_); }

StreamClock::time_point PcmPacer::NextSlot() const { return start_ + Duration(offset_); }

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
    // The payload waiting now is the newest to have arrived: the slack makes it due
    // targetLead_ after it came, which is where the loop holds the schedule.
    const double waiting = fifo_.DataLength() / nominalRate_;
    slack_ = Duration(std::max(0.0, targetLead_ + Seconds(now - fifo_.LastWrite()) - waiting));
    start_ = now + slack_;
    offset_ = packetBytes_ / nominalRate_;
    windowStart_ = now;
    fifo_.TakeLevelIntegral();  // the loop measures from here on
    return;
  }
  if (now - windowStart_ >= kUpdateInterval) Update(now);
  offset_ += packetBytes_ / sendRate_;
  NoteLead();
}

void PcmPacer::NoteLead() {
  // The last payload in the FIFO leaves with the packet due (waiting - one packet) after the
  // next slot; it arrived with the last write. Reads and slots move together, so this is the
  // same for every packet of a chunk, whenever it is taken.
  const double waiting = fifo_.DataLength() / sendRate_;
  const double lead = Seconds(NextSlot() - fifo_.LastWrite()) + waiting - packetBytes_ / sendRate_;
  windowLead_ = std::max(windowLead_, lead);
}

void PcmPacer::Update(StreamClock::time_point now) {
  const double seconds = Seconds(now - windowStart_);
  windowStart_ = now;
  backlog_ = fifo_.TakeLevelIntegral() / seconds;
  // The error in bytes of backlog: from the lead of the payload that came earliest in the
  // window (late chunks and stalls of the capture do not move it), else from the mean backlog.
  double error = backlog_ - targetBacklog_;
  if (windowLead_ > -std::numeric_limits<double>::infinity()) {
    lead_ = windowLead_;
    error = (lead_ - targetLead_) * nominalRate_;
  }
  windowLead_ = -std::numeric_limits<double>::infinity();
  if (!aligned_) {
    // The first window shows where the schedule sits against the device; the start could only
    // guess from the first chunk. The schedule moves there at once, up to one chunk period.
    aligned_ = true;
    const double step = std::clamp(error / nominalRate_, -Seconds(kChunkPeriod), Seconds(kChunkPeriod));
    offset_ -= step;
    error -= step * nominalRate_;
  }
  // Within the band the schedule stays as it is: the capture's hand-over moves against the
  // device by up to a block or two of the sound server, and slowly; steering after that
  // would move every packet with it. Beyond the band the loop acts on the excess.
  error = std::copysign(std::max(0.0, std::abs(error) - kLeadBand * nominalRate_), error);
  // The gains act per byte of error and per second, so the loop keeps its dynamics at any rate.
  if (error > -learnWindow_ && error < learnWindow_) {
    deviceRate_ = std::clamp(deviceRate_ + kIntegralGain * error * seconds,
                             nominalRate_ * (1 - kMaxDeviceOffset), nominalRate_ * (1 + kMaxDeviceOffset));
  }
  const double steering = std::clamp(kProportionalGain * error, -kMaxSteering * nominalRate_,
                                     kMaxSteering * nominalRate_);
  sendRate_ = deviceRate_ + steering;
}
