// The chain of the 48 kHz music streams (L16, L24, Opus): turns each captured chunk (32-bit
// samples, 1 or 2 channels) into chain samples, runs the per-channel filters and amplifier on
// them and writes the payload into the payload FIFO: linear samples, or each 20 ms Opus packet
// in its slot (stream_format.h). A stream on network time passes the samples through the rate
// bridge first, at the device rate its sender steers. Runs on the capture thread, one chunk at
// a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/multichannel_chain.h"
#include "codecs/music_sample.h"
#include "codecs/opus_encoder.h"
#include "codecs/rate_bridge.h"
#include "common/settings.h"
#include "platform/capture.h"
#include "streaming/payload_fifo.h"

class MusicChain {
 public:
  // What a run fixes for the chain.
  struct Config {
    AudioFormatCode format = l16;       // l16, l24 or opus
    int channels = 2;                   // 1 or 2
    bool filters = false;               // high-pass and low-pass
    std::int32_t amplification = 100;   // percent
    bool hasDestinations = true;        // without one nothing is written
    std::int32_t opusBitrate = 128000;  // bit/s
    // Network time: the device rate the rate bridge converts by (outlives the chain); null:
    // no bridge, the samples leave on the device's clock.
    const std::atomic<double>* bridgeRate = nullptr;
  };

  // fifo belongs to the caller and outlives the chain.
  MusicChain(const Config& config, PayloadFifo& fifo);

  // Opus: whether the encoder opened, and why not.
  bool EncoderReady() const { return config_.format != opus || opus_.IsOpen(); }
  const std::string& EncoderError() const { return opus_.LastError(); }

  // Network time: the rate bridge (its Ready and Error tell whether it could be made); null
  // without one.
  const RateBridge* Bridge() const { return bridge_ ? &*bridge_ : nullptr; }

  // What the capture must deliver for this chain.
  CaptureLayout Layout() const;

  // Capture handler: one chunk of the layout above.
  void OnCapture(const std::uint8_t* data, std::size_t bytes);
  // The samples made of the last chunk, as they went on to the packets or the encoder (empty
  // without a destination).
  std::span<const MusicSample> LastBlock() const { return lastBlock_; }

 private:
  void EncodeOpus(std::span<const MusicSample> block);

  Config config_;
  MultichannelChain chain_;
  PayloadFifo& fifo_;
  std::vector<MusicSample> samples_;
  std::vector<std::uint8_t> payload_;
  OpusStreamEncoder opus_;
  std::vector<MusicSample> frame_;  // Opus: the 20 ms frame being filled
  std::size_t framed_ = 0;          // samples in it
  std::span<const MusicSample> lastBlock_;
  std::optional<RateBridge> bridge_;  // network time only
};
