// When the capture thread next looks at the sound server's connection.
//
// PulseAudio hands over a source's audio in blocks of its own (10 ms here); reading each as it
// comes wakes the capture thread twice per 20 ms chunk. After a read that completed a chunk,
// the thread instead stays away from the connection until the next chunk should be complete,
// and reads the blocks that came meanwhile together: about one wake per chunk.
//
// The schedule keeps the expected completion on the chunks' grid (one chunk time after the
// last) and moves it a little earlier with every chunk it found complete, until a look comes
// too early: that read then waits on the connection, the block's arrival wakes it, and the
// grid starts again from that arrival. A read that finds more than a chunk, or half a chunk
// beyond the one it completed, was held up: audio is then read as it comes until it has
// caught up, so the capture is never behind the source for long.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

class ChunkWakeSchedule {
public:
  using Clock = std::chrono::steady_clock;

  struct Config {
    std::chrono::microseconds chunkTime{20000};  // audio in one chunk
    std::size_t chunkBytes = 320;                // bytes of one chunk
    std::chrono::microseconds guard{1000};       // looked for this much after the expected time
    std::chrono::microseconds creep{100};        // the expected time moves this much earlier per chunk
    std::chrono::microseconds onTime{3000};      // a read this soon after a planned look is that look
  };

  explicit ChunkWakeSchedule(Config config) : config_(config) {}

  // A read that began at `now` is over: it handed over `chunks` whole chunks and left `filled`
  // bytes of the next. Returns until when to stay away from the connection, or nothing to go
  // on reading as audio comes.
  std::optional<Clock::time_point> AfterRead(Clock::time_point now, std::size_t chunks,
                                             std::size_t filled);

private:
  Config config_;
  std::optional<Clock::time_point> expected_;  // when the chunk being filled should be complete
  std::optional<Clock::time_point> planned_;   // the look this schedule asked for last
};
