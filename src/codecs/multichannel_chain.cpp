/*
 * Runs high-pass, low-pass and amplifier stages over interleaved MusicSample blocks by packing
 * them into 24-bit bytes, processing those in place and loading the results back. The constructor
 * fixes cutoffs, volume and which stages are enabled; Process reuses packed_ from block to block,
 * and Flush clears the filter state.
 */
#include "codecs/multichannel_chain.h"

#include "codecs/sample_format.h"

namespace {

constexpr std::uint8_t kBits = 24;
constexpr std::size_t kBytes = dspformat::S24::kBytes;

}  // namespace

MultichannelChain::MultichannelChain(const Config& config) : config_(config) {
  // The stages get settings for at least one channel even when the count is invalid; Process then
  // leaves such blocks unchanged.
  const int channels = config_.channels < 1 ? 1 : config_.channels;
  for (int c = 0; c < channels; ++c) {
    const auto ch = static_cast<std::uint8_t>(c);
    highpass_.SetCutoff(ch, config_.highpassCutoff);
    lowpass_.SetCutoff(ch, config_.lowpassCutoff);
    amplify_.SetVolume(ch, config_.amplificationPercent * 100);
  }
  highpass_.fEnabled = config_.filters;
  lowpass_.fEnabled = config_.filters;
  amplify_.fEnabled = config_.amplificationPercent != 100;
  // Reserving for the largest block lets Process run without allocating for blocks up to
  // maxBlockFrames.
  packed_.reserve(config_.maxBlockFrames * static_cast<std::size_t>(channels) * kBytes);
}

void MultichannelChain::Process(std::span<MusicSample> block) {
  if (!config_.filters && !amplify_.fEnabled) return;
  if (config_.channels < 1 || config_.channels > kMusicMaxChannels) return;
  const auto channels = static_cast<std::size_t>(config_.channels);
  // Rounds down to whole frames: 7 samples in stereo give 6.
  const std::size_t samples = block.size() / channels * channels;
  if (samples == 0) return;
  const std::size_t bytes = samples * kBytes;
  if (packed_.size() < bytes) packed_.resize(bytes);

  std::uint8_t* p = packed_.data();
  for (std::size_t i = 0; i < samples; ++i) dspformat::S24::StoreInt(p + i * kBytes, block[i]);
  const auto size = static_cast<std::int32_t>(bytes);
  const auto ch = static_cast<std::uint8_t>(channels);
  highpass_.Process(p, size, config_.sampleRate, kBits, ch, false);
  lowpass_.Process(p, size, config_.sampleRate, kBits, ch, false);
  amplify_.Process(p, size, kBits, ch, false);
  for (std::size_t i = 0; i < samples; ++i) block[i] = dspformat::S24::Load(p + i * kBytes);
}

void MultichannelChain::Flush() {
  highpass_.Flush();
  lowpass_.Flush();
}
