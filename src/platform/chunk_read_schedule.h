// When the capture thread next reads from a sound server that posts captured audio in short
// blocks, so that it wakes about once per whole 20 ms chunk instead of once per block.
//
// A read that did not complete a chunk is followed by an ordinary wait for data. After a read
// that completed one, the next read is planned one chunk time after the last plan, and
//   * a small guard later when the last planned read found its chunk incomplete (the chunk
//     then came with a later block);
//   * a small creep earlier when the chunk was whole at once, growing with every further
//     chunk found whole (a plan far behind the blocks, as after the start, comes back within
//     a second or two; one close behind them finds a chunk incomplete about every tenth).
// So planned reads settle just behind the blocks that complete chunks, most of them finding
// their chunk whole; a single late block moves the plan by one guard only, and a device
// slower or faster than the system clock moves it with it. The plan is never later than the
// data allows: the bytes already beyond the chunk's end were captured after it, so the next
// chunk's last byte is captured at the latest one chunk time less their duration from now,
// and posted within one block time (the margin). After a stall of the capture thread, reads
// come back onto the blocks at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

class ChunkReadSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  // How much earlier each read is planned than the one before while chunks are whole.
  static constexpr auto kCreep = std::chrono::microseconds(100);
  // Added to the creep for every chunk found whole since the last that was not.
  static constexpr auto kCreepGrowth = std::chrono::microseconds(10);
  // How much later the next read is planned after one that found its chunk incomplete.
  static constexpr auto kGuard = std::chrono::milliseconds(1);
  // A chunk completed later than this after its planned read came with a later block.
  static constexpr auto kOnTime = std::chrono::microseconds(200);

  // chunkBytes: bytes of one chunk of chunkTime; margin: how long after its capture a byte
  // has surely been posted (the server's block time).
  ChunkReadSchedule(std::size_t chunkBytes, Clock::duration chunkTime, Clock::duration margin);

  // A read at `now` brought the bytes received to `total`. Returns when to read next: later
  // than now only when this read completed a chunk.
  Clock::time_point AfterRead(std::uint64_t total, Clock::time_point now);
  // Forgets the plan (a new stream).
  void Reset();

 private:
  std::size_t chunkBytes_;
  Clock::duration chunkTime_;
  Clock::duration margin_;
  std::uint64_t chunks_ = 0;  // complete chunks so far
  bool planned_ = false;
  std::int64_t whole_ = 0;    // planned reads in a row that found their chunk whole
  Clock::time_point plan_{};  // the read planned last
};
