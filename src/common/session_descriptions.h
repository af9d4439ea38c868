// The descriptions the service gives out of its stream (GETSTREAMSDP and the announcements):
// the stream of the settings, with the clock it follows now, under an origin-line version that
// goes up with every change of the description. Thread-safe: the service body, the announcers
// and the control connections all ask it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/reference_clock.h"
#include "common/settings.h"

class SessionDescriptions {
public:
  // firstVersion: the version of the first description (the service's start time in seconds,
  // so that the versions also go up from one start to the next).
  explicit SessionDescriptions(std::uint64_t firstVersion);

  // The description of settings' stream: its session name, the origin address announcements
  // leave from, and the clock as it stands now. The version is that of the previous
  // description while the text is the same, the next number when it changed.
  std::string Describe(const ServiceSettings& settings);

  // The clock the stream follows now (the local clock until told otherwise).
  void SetClock(const StreamReferenceClock& clock);
  StreamReferenceClock Clock() const;

  // The next description gets a new version even when its text is the same (the stream began
  // a new timeline).
  void NewVersion();

private:
  mutable std::mutex lock_;
  StreamReferenceClock clock_;
  std::uint64_t version_;
  std::string lastText_;  // the last description with version 0: what a change is judged by
  bool newVersion_ = false;
};

// The version to start from: the system clock's seconds since 1970.
std::uint64_t FirstSessionVersion();
