/*
 * Builds the stream's SDP text under one lock and raises the origin version only when the text
 * changed or NewVersion asked for it. Describe renders each description twice: once with version 0
 * to compare with the last text, then with the current version to hand out.
 */
#include "common/session_descriptions.h"

#include <chrono>

#include "common/local_address.h"
#include "common/stream_sdp.h"

SessionDescriptions::SessionDescriptions(std::uint64_t firstVersion) : version_(firstVersion) {}

std::string SessionDescriptions::Describe(const ServiceSettings& settings) {
  StreamDescription d =
      DescribeStream(settings, EffectiveSessionName(settings), AnnounceOriginAddress(settings.InterfaceIP));
  std::lock_guard<std::mutex> lock(lock_);
  d.clock = clock_;
  // Only AES67 streams off PTP carry the MAC, taken from the interface that traffic to the
  // multicast address leaves by.
  if (d.aes67 && !d.clock.ptp)
    d.localMac = InterfaceMacText(OutgoingAddressFor(settings.MulticastIP, settings.InterfaceIP));
  const std::string text = BuildStreamSdp(d, 0);
  // The first call only records its text, so with firstVersion 5 it returns version 5 and the next
  // changed text gets 6.
  if (lastText_.empty()) {
    lastText_ = text;
  } else if (text != lastText_ || newVersion_) {
    ++version_;
    lastText_ = text;
  }
  // The request is cleared even on the first call, so NewVersion before any Describe changes
  // nothing.
  newVersion_ = false;
  return BuildStreamSdp(d, version_);
}

void SessionDescriptions::SetClock(const StreamReferenceClock& clock) {
  std::lock_guard<std::mutex> lock(lock_);
  clock_ = clock;
}

StreamReferenceClock SessionDescriptions::Clock() const {
  std::lock_guard<std::mutex> lock(lock_);
  return clock_;
}

void SessionDescriptions::NewVersion() {
  std::lock_guard<std::mutex> lock(lock_);
  newVersion_ = true;
}

std::uint64_t FirstSessionVersion() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}
