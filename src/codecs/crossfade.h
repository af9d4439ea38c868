// A short fade from one audio source to another on interleaved samples, so that switching the
// source of a stream makes no click. Over the fade the outgoing source falls and the incoming
// one rises along a raised-cosine curve; the two gains always add up to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class Crossfade {
 public:
  static constexpr unsigned kMaxFadeMilliseconds = 50;

  // The audio faded and the length of the fade (1 to 50 ms; limited to that range).
  struct Config {
    unsigned sampleRate = 8000;
    unsigned channels = 1;  // 1 or 2
    unsigned fadeMilliseconds = 20;
  };

  explicit Crossfade(Config config);

  // Starts a fade with the next Mix. Started again while a fade runs, it turns that fade round
  // from where it stands: call Mix with the two sources swapped from then on.
  void Start();
  // A fade is under way.
  bool Active() const { return active_; }
  // Frames one whole fade takes.
  std::size_t FadeFrames() const { return gains_.size(); }

  // One chunk: out = from * (1 - g) + to * g, with g rising over the fade; once the fade is
  // over (or without one) out = to. `from` may be empty for silence, else it holds as many
  // samples as `to`; `out` holds as many as `to` and may be the same buffer as either input.
  void Mix(std::span<const std::int16_t> from, std::span<const std::int16_t> to,
           std::span<std::int16_t> out);
  // The same for 24-bit samples in 32-bit integers.
  void Mix24(std::span<const std::int32_t> from, std::span<const std::int32_t> to,
             std::span<std::int32_t> out);

 private:
  template <typename Sample>
  void MixSamples(std::span<const Sample> from, std::span<const Sample> to, std::span<Sample> out,
                  std::int32_t low, std::int32_t high);

  Config config_;
  std::vector<float> gains_;  // gain of the incoming source at each frame of the fade
  std::size_t position_ = 0;  // frames of the current fade done
  bool active_ = false;
};
