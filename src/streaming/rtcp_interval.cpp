/*
 * Turns a group's size and the RTCP share of the session bandwidth into a report interval. Next
 * draws the random spread, calls the static Seconds with the running average packet size, and
 * clears the first-report flag. CountPacket keeps that average.
 */
#include "streaming/rtcp_interval.h"

#include <algorithm>

RtcpInterval::RtcpInterval(Config config, RandomSource random)
    : config_(config), random_(std::move(random)), averageSize_(config.firstPacketSize) {}

double RtcpInterval::Seconds(const RtcpGroup& group, double rtcpBandwidth, double averageSize, bool initial,
                             double u) {
  const double minimum = initial ? kMinimumSeconds / 2 : kMinimumSeconds;
  double bandwidth = rtcpBandwidth;
  double n = static_cast<double>(group.members);
  // While the senders are few, they share a quarter of the bandwidth and the receivers the rest.
  if (static_cast<double>(group.senders) <= group.members * kSenderShare) {
    if (group.weSent) {
      bandwidth *= kSenderShare;
      n = static_cast<double>(group.senders);
    } else {
      bandwidth *= 1 - kSenderShare;
      n -= static_cast<double>(group.senders);
    }
  }
  double t = bandwidth > 0 ? averageSize * n / bandwidth : minimum;
  t = std::max(t, minimum);
  t *= u + 0.5;
  return t / kCompensation;
}

std::chrono::duration<double> RtcpInterval::Next(const RtcpGroup& group) {
  const double u = std::clamp(random_(), 0.0, 1.0);
  const double t = Seconds(group, config_.sessionBandwidth * kRtcpShare, averageSize_, initial_, u);
  initial_ = false;
  return std::chrono::duration<double>(t);
}

void RtcpInterval::CountPacket(std::size_t udpPayloadBytes) {
  const double size = static_cast<double>(udpPayloadBytes + kUdpIpHeaderSize);
  // Moves the average 1/16 of the way to the new size: an average of 100 and a 132-byte payload
  // (160 with headers) give 103.75.
  averageSize_ = size / 16 + averageSize_ * 15 / 16;
}
