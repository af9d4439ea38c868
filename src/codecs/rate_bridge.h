// The bridge from the recording device's clock to the network clock: an asynchronous
// sample-rate converter (libsoxr in its variable-rate mode) for the 48 kHz music samples.
//
// The device delivers frames at its own rate, which differs from 48000 frames per second of
// network time by up to a few thousand ppm and wanders. The bridge is told that rate (as the
// sender learns it) and turns every block of device frames into frames of exactly 48 kHz
// network time. A new rate is reached gradually over kSlewFrames output frames: the pitch
// follows the steering without steps (a step of rate puts sidebands around every tone), no
// frame is dropped or repeated, and the output count follows the rate.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "codecs/music_sample.h"

struct soxr;

class RateBridge {
 public:
  // The device's rate may be off by at most this share of the nominal rate (±1 %).
  static constexpr double kMaxOffset = 0.01;
  // A change of rate is spread over this many output frames (1 s, the time between two
  // updates of the steering).
  static constexpr std::size_t kSlewFrames = 48000;

  // channels: 1 or 2, interleaved. The rate starts at the nominal 48 kHz.
  explicit RateBridge(int channels);
  ~RateBridge();
  RateBridge(const RateBridge&) = delete;
  RateBridge& operator=(const RateBridge&) = delete;

  // Whether the converter could be made, and why not.
  bool Ready() const { return converter_ != nullptr; }
  const std::string& Error() const { return error_; }

  // The device's rate in frames per second of network time; kept within kMaxOffset. Before the
  // first block it holds at once, later it is reached over kSlewFrames.
  void SetDeviceRate(double framesPerSecond);
  double DeviceRate() const { return deviceRate_; }

  // Converts one block of device frames (interleaved samples) into network-time frames; the
  // result stays valid until the next call. Empty when the converter is not ready.
  std::span<const MusicSample> Process(std::span<const MusicSample> input);

  // Device frames taken and network frames given since the bridge was made.
  std::size_t FramesIn() const { return framesIn_; }
  std::size_t FramesOut() const { return framesOut_; }

 private:
  int channels_;
  soxr* converter_ = nullptr;
  std::string error_;
  double deviceRate_ = kMusicSampleRate;
  std::vector<float> in_;
  std::vector<float> out_;
  std::vector<MusicSample> result_;
  std::size_t framesIn_ = 0;
  std::size_t framesOut_ = 0;
};
