#include "platform/chunk_wake_schedule.h"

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
  if (chunks > 1 || filled >= config_.chunkBytes / 2) {
    // Behind by a block or more: audio is read as it comes until an arrival completes a chunk
    // on its own.
    expected_.reset();
    return std::nullopt;
  }
  if (look && expected_) {
    // Complete when looked at: it came at the expected time or before. The grid moves on, a
    // little earlier, to find the arrival again.
    expected_ = *expected_ + config_.chunkTime - config_.creep;
  } else {
    // Woken by the audio that completed the chunk: the next one completes a chunk time later.
    expected_ = now + config_.chunkTime;
  }
  planned_ = *expected_ + config_.guard;
  return planned_;
}
