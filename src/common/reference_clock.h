// The clock a stream's timestamps follow, as its session description names it (RFC 7273) and
// the stream status reports it: the network's PTP clock that ptp4l follows, or the local
// system clock when no ptp4l answers.
#pragma once

#include <string>

#include "platform/ptp_management_client.h"

struct StreamReferenceClock {
  bool ptp = false;         // the network's PTP clock; else the local system clock
  std::string grandmaster;  // with ptp: the grandmaster's identity (EUI-64, as RFC 7273 writes it)
  int domain = 0;           // with ptp: the PTP domain

  bool operator==(const StreamReferenceClock&) const = default;
};

// The clock ptp4l's answer names: PTP when it answered, else the local clock.
StreamReferenceClock ReferenceClockOf(const PtpClockState& state);

// The stream status's words for the clock: "ptp" or "local".
const char* ReferenceClockProtocolText(const StreamReferenceClock& clock);

// The log line for a stream whose clock is now clock (its first, or a change): the grandmaster
// and domain, or that ptp4l at socketPath did not answer (problem: why) and the stream follows
// the system clock.
std::string ReferenceClockLogLine(const StreamReferenceClock& clock, const std::string& socketPath,
                                  const std::string& problem);
