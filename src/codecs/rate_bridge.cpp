#include "codecs/rate_bridge.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

RateBridge::RateBridge(int channels) : channels_(std::clamp(channels, 1, kMusicMaxChannels)) {
  // The variable-rate converter is made for the largest input/output ratio it will see.
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_error_t error = nullptr;
  converter_ = soxr_create(1 + kMaxOffset, 1, static_cast<unsigned>(channels_), &error, &io, &quality, nullptr);
  if (error != nullptr) {
    error_ = soxr_strerror(error);
    if (converter_ != nullptr) soxr_delete(converter_);
    converter_ = nullptr;
    return;
  }
  error = soxr_set_io_ratio(converter_, 1.0, 0);
  if (error != nullptr) error_ = soxr_strerror(error);
}

RateBridge::~RateBridge() {
  if (converter_ != nullptr) soxr_delete(converter_);
}

void RateBridge::SetDeviceRate(double framesPerSecond) {
  const double nominal = kMusicSampleRate;
  deviceRate_ = std::clamp(framesPerSecond, nominal * (1 - kMaxOffset), nominal * (1 + kMaxOffset));
  // The first rate holds from the first frame; later ones are slewed to.
  if (converter_ != nullptr) soxr_set_io_ratio(converter_, deviceRate_ / nominal, framesIn_ == 0 ? 0 : kSlewFrames);
}

std::span<const MusicSample> RateBridge::Process(std::span<const MusicSample> input) {
  result_.clear();
  if (converter_ == nullptr) return {};
  const std::size_t channels = static_cast<std::size_t>(channels_);
  const std::size_t frames = input.size() / channels;
  in_.resize(frames * channels);
  for (std::size_t i = 0; i < in_.size(); ++i) in_[i] = static_cast<float>(input[i]) / kMusicFullScale;
  // At the lowest ratio the block grows by kMaxOffset; the converter may also hand out what it
  // held back from the block before.
  const std::size_t room = frames + frames / 50 + 64;
  out_.resize(room * channels);
  std::size_t taken = 0;
  while (true) {
    std::size_t used = 0;
    std::size_t given = 0;
    const soxr_error_t error = soxr_process(converter_, in_.data() + taken * channels, frames - taken, &used,
                                            out_.data(), room, &given);
    taken += used;
    for (std::size_t i = 0; i < given * channels; ++i) {
      const float scaled = std::nearbyint(out_[i] * kMusicFullScale);
      result_.push_back(static_cast<MusicSample>(
          std::clamp(scaled, static_cast<float>(kMusicSampleMin), static_cast<float>(kMusicSampleMax))));
    }
    framesOut_ += given;
    // Done once the block is in and the converter has nothing more to give for it.
    if (error != nullptr || (taken >= frames && given < room) || (used == 0 && given == 0)) break;
  }
  framesIn_ += taken;
  return result_;
}
