// ALSA capture backend, for machines without a sound server.
//
// Devices are the capture PCMs that ALSA's name hints list (what `arecord -L` prints), named
// by the first line of their description. A capture thread reads the opened PCM and hands
// over exact 20 ms chunks of any layout (16-bit mono for the telephone formats and MP3, 48 kHz
// 32-bit in one or two channels for the music formats; ALSA's plug layer converts); an overrun prepares the PCM again (one line), a device that goes
// away ends the chunks and the capture (Ended()).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture.h"

// One capture PCM as ALSA's name hints describe it.
struct AlsaPcmEntry {
  std::string pcm;          // the name to open, e.g. "plughw:CARD=Device,DEV=0"
  std::string description;  // first description line: the device name users see
};

// Capture PCMs in the order `arecord -L` lists them.
std::vector<AlsaPcmEntry> ListAlsaCapturePcms();
// First description lines of the capture PCMs, in the order `arecord -L` lists them.
std::vector<std::string> ListAlsaDevices();
// The PCM to open for a device name: "default" for "Default Recording Device" and for a name
// no entry has; with several entries of that name the last one wins.
std::string SelectAlsaPcm(const std::vector<AlsaPcmEntry>& pcms, const std::string& deviceName);

// An opened capture PCM as the capture thread sees it. The ALSA one is the real thing;
// tests put a scripted one in its place.
class AlsaPcmStream {
public:
  virtual ~AlsaPcmStream() = default;
  // Reads at most `frames` frames of the opened layout: the count read, 0 when none is ready
  // yet, or a negative errno (-EPIPE after an overrun, -ENODEV when the device has gone).
  virtual long Read(void* into, std::size_t frames) = 0;
  // Blocks until frames are ready, an error is pending, Wake() was called or a safety
  // timeout passed.
  virtual void Wait() = 0;
  // Ends a Wait() from another thread; every later Wait() returns at once.
  virtual void Wake() = 0;
  // After an overrun: prepares the PCM again and restarts it. 0 or a negative errno.
  virtual int Recover() = 0;
};

// Opens a capture PCM for layout (rate, channels, 16- or 32-bit samples) with periods of
// periodFrames; on failure returns nothing and sets error.
using AlsaStreamOpener = std::function<std::unique_ptr<AlsaPcmStream>(
    const std::string& pcm, const CaptureLayout& layout, std::size_t periodFrames, std::string& error)>;

// The error text an opener gives for a PCM that another opener holds; Open tries such a
// device again for half a second (another program may hold it for a moment).
std::string AlsaBusyText();

std::unique_ptr<AlsaPcmStream> OpenAlsaPcmStream(const std::string& pcm, const CaptureLayout& layout,
                                                  std::size_t periodFrames, std::string& error);

// The capture thread's loop: reads pcm into chunks of chunkFrames frames of frameBytes each
// and hands each whole chunk to onChunk, until stop is set (result "") or the device fails for
// good (result: why). `pcm` names the device in the report lines.
std::string RunAlsaCapture(AlsaPcmStream& stream, const std::string& pcm, std::size_t chunkFrames,
                           std::size_t frameBytes, const std::atomic<bool>& stop,
                           const CaptureDevice::ChunkHandler& onChunk,
                           const CaptureDevice::LogHandler& log);

std::unique_ptr<CaptureDevice> CreateAlsaCapture();
// The same backend over another opener and device list (tests).
std::unique_ptr<CaptureDevice> CreateAlsaCapture(
    AlsaStreamOpener opener, std::function<std::vector<AlsaPcmEntry>()> lister);
