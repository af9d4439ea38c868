/*
 * Wraps one libopus encoder for the music streams. Open checks the channel count and bitrate,
 * creates the library encoder and applies the bitrate, in-band FEC and expected loss, and keeps
 * the encoder only if every step succeeds. Encode converts one 20 ms frame of 24-bit chain samples
 * into floats in a buffer sized by Open, then hands it to the library. QueryApplied reads the
 * settings back from the live encoder. Close, which the destructor and Open also run, releases the
 * encoder.
 */
#include "codecs/opus_encoder.h"

#include <opus.h>

#include <algorithm>
#include <limits>

namespace {

// Fixed texts of this module.
constexpr const char* kTextBadChannels = "Opus: channels must be 1 or 2";
// The numbers in this text repeat kMinBitrate and kMaxBitrate by hand, so change them together.
constexpr const char* kTextBadBitrate = "Opus: bitrate must be 6000 to 510000 bit/s";
// The library's own error text is appended to these two prefixes.
constexpr const char* kTextCreateFailed = "Opus: encoder not created: ";
constexpr const char* kTextSettingFailed = "Opus: encoder setting refused: ";

}  // namespace

OpusStreamEncoder::~OpusStreamEncoder() { Close(); }

bool OpusStreamEncoder::IsValid(const Config& config) {
  return config.channels >= 1 && config.channels <= kMusicMaxChannels &&
         config.bitrate >= kMinBitrate && config.bitrate <= kMaxBitrate;
}

bool OpusStreamEncoder::Open(const Config& config) {
  // Closing first means a failed Open leaves the object closed, not holding the old encoder.
  // config_ and input_ keep their previous values until a later Open succeeds.
  Close();
  error_.clear();
  if (config.channels < 1 || config.channels > kMusicMaxChannels) {
    error_ = kTextBadChannels;
    return false;
  }
  if (config.bitrate < kMinBitrate || config.bitrate > kMaxBitrate) {
    error_ = kTextBadBitrate;
    return false;
  }
  int result = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(kSampleRate, config.channels, OPUS_APPLICATION_AUDIO, &result);
  if (encoder == nullptr || result != OPUS_OK) {
    // The library may return an encoder yet report failure in result, so it is destroyed here to
    // avoid leaking it.
    if (encoder != nullptr) opus_encoder_destroy(encoder);
    error_ = std::string(kTextCreateFailed) + opus_strerror(result);
    return false;
  }
  // The three ctl calls are all made, left to right, while the list is built, before any result is
  // checked. A refused bitrate therefore still lets FEC be set, but the encoder is then destroyed.
  for (int r : {opus_encoder_ctl(encoder, OPUS_SET_BITRATE(config.bitrate)),
                opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1)),
                opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(kExpectedLossPercent))}) {
    if (r != OPUS_OK) {
      opus_encoder_destroy(encoder);
      error_ = std::string(kTextSettingFailed) + opus_strerror(r);
      return false;
    }
  }
  // encoder_ is assigned only once every setting has succeeded, so IsOpen never reports a
  // half-configured encoder.
  encoder_ = encoder;
  config_ = config;
  // The buffer holds 960 samples per channel, for example 1920 floats for stereo. Encode checks
  // each frame's length against this size.
  input_.assign(static_cast<std::size_t>(kFrameSamples) * static_cast<std::size_t>(config.channels), 0.0f);
  return true;
}

void OpusStreamEncoder::Close() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
  encoder_ = nullptr;
}

int OpusStreamEncoder::Encode(std::span<const MusicSample> frame, std::span<std::uint8_t> packet) {
  if (encoder_ == nullptr) return OPUS_INVALID_STATE;
  if (frame.size() != input_.size() || packet.empty()) return OPUS_BAD_ARG;
  // The library takes float samples with full scale at 1.0; 24-bit values convert exactly.
  for (std::size_t i = 0; i < frame.size(); ++i) input_[i] = static_cast<float>(frame[i]) / kMusicFullScale;
  // Room is capped at the largest opus_int32. kMaxPacketBytes is already enough for any 20 ms
  // packet.
  const auto room = static_cast<opus_int32>(
      std::min<std::size_t>(packet.size(), std::numeric_limits<opus_int32>::max()));
  // The frame size is given per channel (960). The result is the packet's length in bytes, or a
  // negative error code.
  return opus_encode_float(encoder_, input_.data(), kFrameSamples, packet.data(), room);
}

OpusStreamEncoder::Applied OpusStreamEncoder::QueryApplied() const {
  Applied a;
  if (encoder_ == nullptr) return a;
  opus_int32 rate = 0, bitrate = 0;
  int application = 0, fec = 0, loss = 0, lookahead = 0;
  // The ctl return codes are not checked; a variable whose query fails stays 0.
  opus_encoder_ctl(encoder_, OPUS_GET_SAMPLE_RATE(&rate));
  opus_encoder_ctl(encoder_, OPUS_GET_BITRATE(&bitrate));
  opus_encoder_ctl(encoder_, OPUS_GET_APPLICATION(&application));
  opus_encoder_ctl(encoder_, OPUS_GET_INBAND_FEC(&fec));
  opus_encoder_ctl(encoder_, OPUS_GET_PACKET_LOSS_PERC(&loss));
  opus_encoder_ctl(encoder_, OPUS_GET_LOOKAHEAD(&lookahead));
  a.sampleRate = rate;
  // Channels come from the stored config, not from the library.
  a.channels = config_.channels;
  a.bitrate = bitrate;
  a.application = application;
  a.inbandFec = fec != 0;
  a.packetLossPercent = loss;
  a.lookahead = lookahead;
  return a;
}

std::string OpusStreamEncoder::ErrorText(int code) { return opus_strerror(code); }
