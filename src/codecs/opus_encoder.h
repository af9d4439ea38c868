// Opus encoder of the music streams (libopus): 48000 Hz, 1 or 2 channels, one 20 ms frame of
// chain samples into one packet; application "audio", in-band FEC on, tuned for an expected
// packet loss of 5 %. The bitrate (bit/s) is the one setting a stream chooses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codecs/music_sample.h"

struct OpusEncoder;  // libopus

class OpusStreamEncoder {
 public:
  static constexpr int kSampleRate = kMusicSampleRate;
  static constexpr int kFrameMs = 20;
  static constexpr int kFrameSamples = kSampleRate / 1000 * kFrameMs;  // per channel: 960
  static constexpr std::int32_t kMinBitrate = 6000;
  static constexpr std::int32_t kMaxBitrate = 510000;
  static constexpr std::int32_t kDefaultBitrate = 128000;
  static constexpr int kExpectedLossPercent = 5;
  // The largest packet of one 20 ms frame; a packet buffer of this size never limits the rate.
  static constexpr std::size_t kMaxPacketBytes = 1275;

  // What a stream chooses.
  struct Config {
    int channels = 2;                        // 1 or 2
    std::int32_t bitrate = kDefaultBitrate;  // bit/s, kMinBitrate ... kMaxBitrate
  };

  // The settings as the library reports them back.
  struct Applied {
    std::int32_t sampleRate = 0;
    int channels = 0;
    std::int32_t bitrate = 0;
    int application = 0;  // OPUS_APPLICATION_*
    bool inbandFec = false;
    int packetLossPercent = 0;
    int lookahead = 0;  // samples per channel the decoded audio lags behind
  };

  OpusStreamEncoder() = default;
  ~OpusStreamEncoder();
  OpusStreamEncoder(const OpusStreamEncoder&) = delete;
  OpusStreamEncoder& operator=(const OpusStreamEncoder&) = delete;

  // True when `config` lies within the ranges above.
  static bool IsValid(const Config& config);

  // Creates the library's encoder with `config` (closing one that is open); false, the reason
  // in LastError, when the config is out of range or the library refuses.
  bool Open(const Config& config);
  void Close();
  bool IsOpen() const { return encoder_ != nullptr; }
  int Channels() const { return config_.channels; }

  // Encodes one frame: kFrameSamples frames of Channels() interleaved samples. Returns the
  // packet's length in bytes, or a negative libopus error code (see ErrorText) when not open,
  // when `frame` has another length, or when the library fails.
  int Encode(std::span<const MusicSample> frame, std::span<std::uint8_t> packet);

  // The open encoder's settings read back from the library; all zero when not open.
  Applied QueryApplied() const;

  // Text of a negative result of Encode.
  static std::string ErrorText(int code);
  const std::string& LastError() const { return error_; }

 private:
  OpusEncoder* encoder_ = nullptr;
  Config config_;
  std::vector<float> input_;  // one frame converted for the library
  std::string error_;
};
