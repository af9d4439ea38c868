// The payload FIFO between the processing chain (capture thread) and the sender (streamer
// thread): a TFifoBufferRTP whose every call is made under one lock, held for that call only.
#pragma once

#include <cstdint>
#include <mutex>

#include "codecs/fifobufferrtp.h"

class TPayloadFifo {
 public:
  explicit TPayloadFifo(std::int32_t capacity) : fifo_(capacity) {}

  void WriteBuffer(const void* data, std::int32_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    fifo_.WriteBuffer(data, bytes);
  }
  std::int32_t ReadBuffer(void* data, std::int32_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fifo_.ReadBuffer(data, bytes);
  }
  std::int32_t DataLength() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fifo_.DataLength();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    fifo_.Clear();
  }

 private:
  std::mutex mutex_;
  TFifoBufferRTP fifo_;
};
