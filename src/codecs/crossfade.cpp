#include "codecs/crossfade.h"

#include <algorithm>
#include <cmath>
#include <numbers>

Crossfade::Crossfade(Config config) : config_(config) {
  config_.channels = config_.channels == 2 ? 2u : 1u;
  config_.sampleRate = std::max(1u, config_.sampleRate);
  config_.fadeMilliseconds = std::clamp(config_.fadeMilliseconds, 1u, kMaxFadeMilliseconds);
  const std::size_t frames = std::max<std::size_t>(
      1, static_cast<std::size_t>(config_.sampleRate) * config_.fadeMilliseconds / 1000);
  gains_.resize(frames);
  // Frame i of n gets the curve's value at (i + 1) / n, so the last frame of the fade is all
  // incoming source and the first already moves off the outgoing one.
  for (std::size_t i = 0; i < frames; ++i) {
    const double x = static_cast<double>(i + 1) / static_cast<double>(frames);
    gains_[i] = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * x));
  }
}

void Crossfade::Start() {
  if (!active_) {
    position_ = 0;
    active_ = true;
    return;
  }
  // Turn the running fade round: the curve is symmetric, so from frame n - p on the source
  // now coming back rises on from the gain it had fallen to. A fade that has not yet mixed a
  // frame is simply dropped.
  const std::size_t n = gains_.size();
  position_ = n - position_;
  if (position_ >= n) {
    position_ = 0;
    active_ = false;
  }
}

void Crossfade::Mix(std::span<const std::int16_t> from, std::span<const std::int16_t> to,
                    std::span<std::int16_t> out) {
  MixSamples(from, to, out, -32768, 32767);
}

void Crossfade::Mix24(std::span<const std::int32_t> from, std::span<const std::int32_t> to,
                      std::span<std::int32_t> out) {
  MixSamples(from, to, out, -8388608, 8388607);
}

template <typename Sample>
void Crossfade::MixSamples(std::span<const Sample> from, std::span<const Sample> to,
                           std::span<Sample> out, std::int32_t low, std::int32_t high) {
  const std::size_t samples = std::min(to.size(), out.size());
  const bool silentFrom = from.size() < samples;
  const unsigned channels = config_.channels;
  std::size_t i = 0;
  while (active_ && i + channels <= samples) {
    const float g = gains_[position_];
    for (unsigned c = 0; c < channels; ++c, ++i) {
      const float a = silentFrom ? 0.0f : static_cast<float>(from[i]);
      const float b = static_cast<float>(to[i]);
      const long v = std::lrint(a + (b - a) * g);
      out[i] = static_cast<Sample>(std::clamp<long>(v, low, high));
    }
    if (++position_ == gains_.size()) active_ = false;
  }
  if (out.data() + i != to.data() + i) std::copy(to.begin() + i, to.begin() + samples, out.begin() + i);
}
