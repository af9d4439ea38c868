/*
 * Gathers captured bytes into whole chunks and picks the capture backend. Append copies or
 * zero-fills into the free room, and Commit hands the chunk over once it is full, so the handler
 * only ever sees complete chunks. The free functions check for a PulseAudio server on every call
 * and fall back to ALSA when none answers.
 */
#include "platform/capture.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/capture_alsa.h"
#include "platform/capture_pulse.h"

ChunkAssembler::ChunkAssembler(std::size_t chunkBytes, CaptureDevice::ChunkHandler onChunk,
                                 CaptureDevice::LogHandler log)
    : chunkBytes_(chunkBytes & ~std::size_t{1}),
      chunk_(chunkBytes_ / 2),
      onChunk_(std::move(onChunk)),
      log_(std::move(log)) {}

void ChunkAssembler::Append(const void* data, std::size_t bytes) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (bytes > 0) {
    std::size_t room = 0;
    std::uint8_t* to = Room(room);
    const std::size_t n = std::min(room, bytes);
    if (p != nullptr) {
      std::memcpy(to, p, n);
      p += n;
    } else {
      std::memset(to, 0, n);
    }
    bytes -= n;
    Commit(n);
  }
}

std::uint8_t* ChunkAssembler::Room(std::size_t& bytes) {
  bytes = chunkBytes_ - filled_;
  return reinterpret_cast<std::uint8_t*>(chunk_.data()) + filled_;
}

void ChunkAssembler::Commit(std::size_t bytes) {
  // min clamps a Commit that is larger than the free room.
  filled_ = std::min(chunkBytes_, filled_ + bytes);
  if (filled_ == chunkBytes_) HandOver();
}

void ChunkAssembler::HandOver() {
  // The fill is reset before the handler runs, so a handler that throws still leaves an empty
  // chunk behind.
  filled_ = 0;
  ++handedOver_;
  // An exception must not leave the capture thread (it would end the process, or unwind
  // into the sound library's loop): the chunk is lost, the capture goes on.
  try {
    if (onChunk_) onChunk_(reinterpret_cast<std::uint8_t*>(chunk_.data()), chunkBytes_);
  } catch (const std::exception& e) {
    if (!handlerFailed_ && log_) log_(std::string("Audio capture: chunk handler failed: ") + e.what());
    handlerFailed_ = true;
  } catch (...) {
    if (!handlerFailed_ && log_) log_("Audio capture: chunk handler failed");
    handlerFailed_ = true;
  }
}

bool WaitForCaptureChange(std::chrono::steady_clock::time_point until, std::stop_token stop) {
  return WaitForPulseChange(until, std::move(stop));
}

std::vector<std::string> GetAudioDevices() {
  if (PulseServerAvailable()) return ListPulseDevices();
  return ListAlsaDevices();
}

std::unique_ptr<CaptureDevice> CreateCaptureDevice() {
  if (PulseServerAvailable()) return CreatePulseCapture();
  return CreateAlsaCapture();
}
