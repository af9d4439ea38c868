#include "platform/chunk_read_schedule.h"

#include <algorithm>

ChunkReadSchedule::ChunkReadSchedule(std::size_t chunkBytes, Clock::duration chunkTime,
                                     Clock::duration margin)
    : chunkBytes_(std::max<std::size_t>(chunkBytes, 1)), chunkTime_(chunkTime), margin_(margin) {}

void ChunkReadSchedule::Reset() {
  chunks_ = 0;
  planned_ = false;
  whole_ = 0;
}

ChunkReadSchedule::Clock::time_point ChunkReadSchedule::AfterRead(std::uint64_t total,
                                                                  Clock::time_point now) {
  const std::uint64_t chunks = total / chunkBytes_;
  if (chunks == chunks_) return now;  // the chunk is not complete: wait for its data
  chunks_ = chunks;
  const std::uint64_t beyond = total - chunks * chunkBytes_;
  const auto beyondTime = std::chrono::duration_cast<Clock::duration>(
      chunkTime_ * (static_cast<double>(beyond) / static_cast<double>(chunkBytes_)));
  const Clock::time_point latest = now + chunkTime_ - beyondTime + margin_;
  if (!planned_) {
    plan_ = std::min(now + chunkTime_ + kGuard, latest);
  } else if (now > plan_ + kOnTime) {
    plan_ = std::min(plan_ + chunkTime_ + kGuard, latest);  // read too early: a little later
    whole_ = 0;
  } else {
    // Whole at once: a little earlier, the more the longer chunks have been whole.
    plan_ = std::min(plan_ + chunkTime_ - kCreep - kCreepGrowth * whole_, latest);
    ++whole_;
  }
  planned_ = true;
  return std::max(plan_, now);
}
