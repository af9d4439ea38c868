/*
 * Turns ptp4l's answer into the stream's reference clock and gives that clock's status word and
 * log line. Only ReferenceClockOf reads the ptp4l state; the other two read just the ptp flag to
 * choose between the PTP texts and the local-clock texts.
 */
#include "common/reference_clock.h"

namespace {

// Texts of the clock, kept together.
constexpr const char* kClockPtp = "ptp";
constexpr const char* kClockLocal = "local";
constexpr const char* kLinePtp = "Network clock: PTP grandmaster ";
constexpr const char* kLineDomain = ", domain ";
constexpr const char* kLineLocal = "Network clock: ptp4l does not answer at ";
constexpr const char* kLineLocalTail = "; the stream follows the system clock (local clock)";

}  // namespace

StreamReferenceClock ReferenceClockOf(const PtpClockState& state) {
  StreamReferenceClock clock;
  // An unanswered state leaves every field at its default, so any two of them compare equal
  // whatever grandmaster or domain they held.
  if (!state.answered) return clock;
  clock.ptp = true;
  clock.grandmaster = state.grandmasterIdentity;
  clock.domain = state.domain;
  return clock;
}

const char* ReferenceClockProtocolText(const StreamReferenceClock& clock) { return clock.ptp ? kClockPtp : kClockLocal; }

std::string ReferenceClockLogLine(const StreamReferenceClock& clock, const std::string& socketPath,
                                  const std::string& problem) {
  if (clock.ptp) return kLinePtp + clock.grandmaster + kLineDomain + std::to_string(clock.domain);
  // With socket "/run/ptp4l" and problem "timeout" the line reads "...at /run/ptp4l (timeout); the
  // stream follows...". An empty problem drops the parentheses.
  return kLineLocal + socketPath + (problem.empty() ? "" : " (" + problem + ")") + kLineLocalTail;
}
