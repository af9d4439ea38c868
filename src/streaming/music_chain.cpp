#include "streaming/music_chain.h"

#include <span>

#include "codecs/pcm_linear.h"
#include "common/stream_format.h"

namespace {

MultichannelChain::Config ChainConfig(const MusicChain::Config& config) {
  const StreamFormat& format = FindStreamFormat(config.format);
  MultichannelChain::Config c;
  c.channels = config.channels;
  c.sampleRate = kMusicSampleRate;
  c.filters = config.filters;
  c.highpassCutoff = format.highpassHz;
  c.lowpassCutoff = format.lowpassHz;
  c.amplificationPercent = config.amplification;
  return c;
}

}  // namespace

MusicChain::MusicChain(const Config& config, PayloadFifo& fifo)
    : config_(config), chain_(ChainConfig(config)), fifo_(fifo) {
  const std::size_t samples = CaptureChunkBytes(Layout()) / 4;
  samples_.resize(samples);
  payload_.resize(samples * kL24BytesPerSample);
}

CaptureLayout MusicChain::Layout() const {
  return CaptureLayout{kMusicSampleRate, config_.channels, CaptureSamples::s32};
}

void MusicChain::OnCapture(const std::uint8_t* data, std::size_t bytes) {
  if (!config_.hasDestinations) return;
  const std::size_t frames = CaptureToMusic(CaptureFormat::kS32, std::span(data, bytes), config_.channels,
                                            samples_, config_.channels);
  const std::span<MusicSample> block(samples_.data(), frames * static_cast<std::size_t>(config_.channels));
  chain_.Process(block);
  const std::size_t written = config_.format == l24 ? PackL24(block, payload_) : PackL16(block, payload_);
  if (written > 0) fifo_.WriteBuffer(payload_.data(), static_cast<std::int32_t>(written));
}
