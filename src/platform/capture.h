// Capture of live audio from a recording device.
//
// Two backends stand behind this interface: PulseAudio when a sound server answers, ALSA
// otherwise. The choice is made once per device listing and once per stream start, so the
// names a listing shows are the names a stream finds.
//
// A capture device delivers signed 16-bit little-endian mono PCM in exact 20 ms chunks
// (320 bytes at 8000 Hz, 1764 bytes at 44100 Hz) on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

inline constexpr const char* kDefaultCaptureDevice = "Default Recording Device";

class TCaptureDevice {
public:
  // Called on the capture thread with one whole 20 ms chunk.
  using ChunkHandler = std::function<void(std::uint8_t* data, std::size_t bytes)>;
  // The capture layer reports problems through this (one line each); it does not log itself.
  using LogHandler = std::function<void(const std::string& line)>;

  virtual ~TCaptureDevice() = default;

  // Opens the device named deviceName ("Default Recording Device" or an unknown name gives
  // the default device; with several devices of that name the last one wins) and starts
  // capturing at sampleRate (8000 or 44100). Returns false, after reporting one line through
  // log, when the device cannot be opened.
  virtual bool Open(const std::string& deviceName, unsigned sampleRate, ChunkHandler onChunk,
                    LogHandler log) = 0;
  // Stops capturing and waits until no chunk handler runs any more. Safe to call twice.
  virtual void Close() = 0;
};

// Names of the recording devices of the chosen backend, in the backend's order.
std::vector<std::string> GetAudioDevices();
// A capture device of the backend that answers now.
std::unique_ptr<TCaptureDevice> CreateCaptureDevice();
