// Capture of live audio from a recording device.
//
// Two backends stand behind this interface: PulseAudio when a sound server answers, ALSA
// otherwise. The choice is made once per device listing and once per stream start, so the
// names a listing shows are the names a stream finds.
//
// A capture device delivers signed 16-bit little-endian mono PCM in exact 20 ms chunks
// (320 bytes at 8000 Hz, 1764 bytes at 44100 Hz) on a thread of its own. A capture that ends
// on its own (server gone, device removed) or cannot be opened says so through Ended() and
// EndReason() and calls the end handler; it does not write a log line for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

inline constexpr const char* kDefaultCaptureDevice = "Default Recording Device";

// Sample layouts a capture can deliver, little-endian and interleaved.
enum class CaptureSamples : std::uint8_t { s16, s32 };

// What a capture delivers: rate, channels and samples. The telephone and MP3 formats take
// 16-bit mono; the music formats 48000 Hz, 1 or 2 channels, 32-bit samples (24 bits kept).
struct CaptureLayout {
  unsigned sampleRate = 8000;
  int channels = 1;
  CaptureSamples samples = CaptureSamples::s16;
};

// Bytes of one 20 ms chunk of layout.
constexpr std::size_t CaptureChunkBytes(const CaptureLayout& layout) {
  return static_cast<std::size_t>(layout.sampleRate) / 50 * static_cast<std::size_t>(layout.channels) *
         (layout.samples == CaptureSamples::s16 ? 2 : 4);
}

class CaptureDevice {
public:
  // Called on the capture thread with one whole 20 ms chunk.
  using ChunkHandler = std::function<void(std::uint8_t* data, std::size_t bytes)>;
  // The capture layer reports passing problems through this (one line each).
  using LogHandler = std::function<void(const std::string& line)>;

  virtual ~CaptureDevice() = default;

  // Opens the device named deviceName ("Default Recording Device" or an unknown name gives
  // the default device; with several devices of that name the last one wins) and starts
  // capturing at sampleRate (8000 or 44100). Returns false when the device cannot be opened;
  // Ended() then holds and EndReason() says why.
  virtual bool Open(const std::string& deviceName, unsigned sampleRate, ChunkHandler onChunk,
                    LogHandler log) = 0;
  // The same with any layout. A backend that delivers 16-bit mono only opens that and
  // refuses others (false, Ended() holds).
  virtual bool OpenLayout(const std::string& deviceName, const CaptureLayout& layout,
                          ChunkHandler onChunk, LogHandler log) {
    if (layout.channels == 1 && layout.samples == CaptureSamples::s16)
      return Open(deviceName, layout.sampleRate, std::move(onChunk), std::move(log));
    ReportEnd("this recording backend captures 16-bit mono only");
    return false;
  }
  // Stops capturing and waits until no chunk handler runs any more. Safe to call twice.
  virtual void Close() = 0;

  // True once the capture could not be opened or has ended on its own; any thread.
  bool Ended() const { return ended_.load(); }
  // Why it ended, e.g. "the recording stream ended (Connection terminated)".
  std::string EndReason() const {
    std::lock_guard<std::mutex> lock(endMutex_);
    return endReason_;
  }
  // Called once per run, on whichever thread learns it, when Ended() turns true. Set it before
  // Open; it must not call back into the device.
  void OnEnd(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(endMutex_);
    onEnd_ = std::move(handler);
  }

protected:
  // The first report of a run wins; Open starts a new run.
  void ReportEnd(const std::string& reason) {
    std::function<void()> onEnd;
    {
      std::lock_guard<std::mutex> lock(endMutex_);
      if (ended_) return;
      endReason_ = reason;
      ended_ = true;
      onEnd = onEnd_;
    }
    if (onEnd) onEnd();
  }
  void ClearEnd() {
    std::lock_guard<std::mutex> lock(endMutex_);
    endReason_.clear();
    ended_ = false;
  }

private:
  std::atomic<bool> ended_{false};
  mutable std::mutex endMutex_;
  std::string endReason_;
  std::function<void()> onEnd_;
};

// Gathers captured audio into exact chunks and hands each whole chunk to the handler on the
// calling (capture) thread. A handler that throws loses that chunk only; the first failure
// is reported through the log handler, later ones are not.
class ChunkAssembler {
public:
  ChunkAssembler(std::size_t chunkBytes, CaptureDevice::ChunkHandler onChunk,
                  CaptureDevice::LogHandler log);

  // Copies bytes in; data null stands for that many bytes of silence (a gap in the capture
  // that keeps its place in time).
  void Append(const void* data, std::size_t bytes);
  // The free part of the chunk being filled, for reading into it directly (16-bit aligned);
  // Commit(bytes) after writing that many bytes there.
  std::uint8_t* Room(std::size_t& bytes);
  void Commit(std::size_t bytes);
  // Drops a partly filled chunk: a chunk holds contiguous audio only.
  void DropPartial() { filled_ = 0; }
  std::size_t ChunkBytes() const { return chunkBytes_; }
  // Bytes of the chunk being filled, and chunks handed over so far.
  std::size_t Filled() const { return filled_; }
  std::uint64_t HandedOver() const { return handedOver_; }

private:
  void HandOver();

  std::size_t chunkBytes_;
  std::vector<std::int16_t> chunk_;
  std::size_t filled_ = 0;
  std::uint64_t handedOver_ = 0;
  CaptureDevice::ChunkHandler onChunk_;
  CaptureDevice::LogHandler log_;
  bool handlerFailed_ = false;
};

// Bytes of one 20 ms chunk of 16-bit mono at sampleRate.
constexpr std::size_t CaptureChunkBytes(unsigned sampleRate) {
  return static_cast<std::size_t>(sampleRate) / 50 * 2;
}

// Waits until `until` for the sound system to announce that a recording device may be back
// (PulseAudio: the server answers again, or a new source appears); true then, false at
// `until` or on a stop request. Without a sound server (ALSA) it only waits.
bool WaitForCaptureChange(std::chrono::steady_clock::time_point until, std::stop_token stop);

// Names of the recording devices of the chosen backend, in the backend's order.
std::vector<std::string> GetAudioDevices();
// A capture device of the backend that answers now.
std::unique_ptr<CaptureDevice> CreateCaptureDevice();
// Why a device could not be opened when CreateCaptureDevice() gives none.
inline constexpr const char* kNoCaptureBackend = "no recording backend is available";
