#include "platform/chunk_wake_schedule.h"

#include <algorithm>

std::optional<ChunkWakeSchedule::Clock::time_point> ChunkWakeSchedule::AfterRead(
    Clock::time_point now, std::size_t chunks, std::size_t filled) {
  // A read soon after the planned look is that look; a later one was woken by arriving audio
  // (the look found nothing new), or the thread was held up.
  const bool look = planned_ && now <= *planned_ + config_.onTime;
  planned_.reset();
  if (chunks == 0) {
    // Looked too early: the arrival that completes the chunk wakes the next read, and its time
    // starts the grid again.
    if (look) expected_.reset();
    return std::nullopt;
  }
  const std::size_t missing = config_.chunkBytes - std::min(filled, config_.chunkBytes);
  const auto rest = std::chrono::duration_cast<Clock::duration>(
      config_.chunkTime * static_cast<double>(missing) / static_cast<double>(config_.chunkBytes));
  // The latest the rest of the chunk can be complete, audio coming at the device's rate.
  const Clock::time_point latest = now + rest;
  if (look && expected_ && chunks == 1) {
    // Complete when looked at: it came at the expected time or before. The grid moves on, a
    // little earlier, to find the arrival again.
    expected_ = std::min(*expected_ + config_.chunkTime - config_.creep, latest);
  } else {
    // Woken by the audio that completed the chunk (it came now), or behind: from now.
    expected_ = latest;
  }
  planned_ = *expected_ + config_.guard;
  return planned_;
}
