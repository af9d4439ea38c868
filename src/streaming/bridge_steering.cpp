/*
 * Runs the delay-locked loop: the constructor turns the millisecond target and learn window into
 * frames at the nominal rate, Start opens the first window, and PacketSent calls Update at most
 * once per interval, which publishes the rate atomically.
 */
#include "streaming/bridge_steering.h"

#include <algorithm>

namespace {

double Seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

BridgeSteering::BridgeSteering(PayloadFifo& fifo, StreamClock& clock, std::int32_t bytesPerFrame,
                               double nominalRate)
    : fifo_(fifo),
      clock_(clock),
      bytesPerFrame_(bytesPerFrame),
      nominalRate_(nominalRate),
      targetBacklog_(nominalRate * Seconds(kTargetBacklog)),
      learnWindow_(nominalRate * Seconds(kLearnWindow)),
      deviceRate_(nominalRate),
      backlog_(targetBacklog_),
      rate_(nominalRate) {}

std::int32_t BridgeSteering::StartBytes() const {
  return static_cast<std::int32_t>((targetBacklog_ + learnWindow_ / 2) * bytesPerFrame_);
}

void BridgeSteering::Start() {
  windowStart_ = clock_.Now();
  fifo_.TakeLevelIntegral();
}

void BridgeSteering::PacketSent() {
  const StreamClock::time_point now = clock_.Now();
  if (now - windowStart_ >= kUpdateInterval) Update(now);
}

void BridgeSteering::Update(StreamClock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - windowStart_).count();
  windowStart_ = now;
  backlog_ = fifo_.TakeLevelIntegral() / seconds / bytesPerFrame_;
  const double error = backlog_ - targetBacklog_;
  // Error 80 frames over 1 s: learnt rate 8000 + 0.04·80 = 8003.2, bounded to 7960..8040; steering
  // 0.4·80 = 32, clamped to 16, gives a rate of 8019.2.
  if (error > -learnWindow_ && error < learnWindow_) {
    deviceRate_ = std::clamp(deviceRate_ + kIntegralGain * error * seconds,
                             nominalRate_ * (1 - kMaxDeviceOffset), nominalRate_ * (1 + kMaxDeviceOffset));
  }
  const double steering =
      std::clamp(kProportionalGain * error, -kMaxSteering * nominalRate_, kMaxSteering * nominalRate_);
  rate_.store(deviceRate_ + steering, std::memory_order_relaxed);
}
