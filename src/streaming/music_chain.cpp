/*
 * Turns captured 32-bit chunks into payloads for the stream FIFO. OnCapture converts a chunk to
 * music samples and runs them through the multichannel filter chain. Optionally it then passes
 * them through the rate bridge, whose rate follows the shared bridgeRate. The result is packed as
 * L24 or L16, or handed to EncodeOpus. EncodeOpus gathers whole Opus frames across chunks and
 * writes each one as a fixed-size slot with a two-byte length. payload_ is scratch shared by all
 * formats.
 */
#include "streaming/music_chain.h"

#include <algorithm>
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
  // The layout is 32-bit, so the sample count is bytes / 4.
  const std::size_t samples = CaptureChunkBytes(Layout()) / 4;
  samples_.resize(samples);
  // payload_ must hold either a packed L24 chunk or one Opus slot, whichever is larger.
  payload_.resize(std::max(samples * kL24BytesPerSample, static_cast<std::size_t>(kOpusSlotBytes)));
  if (config.format == opus) {
    opus_.Open({config.channels, config.opusBitrate});
    frame_.resize(static_cast<std::size_t>(OpusStreamEncoder::kFrameSamples) * static_cast<std::size_t>(config.channels));
  }
  if (config.bridgeRate != nullptr) {
    bridge_.emplace(config.channels);
    // The bridge may give a few frames more than a chunk holds.
    payload_.resize(payload_.size() * 2);
  }
}

void MusicChain::EncodeOpus(std::span<const MusicSample> block) {
  if (!opus_.IsOpen()) return;
  while (!block.empty()) {
    // A frame may span chunks; framed_ keeps the partial count. For example, with a 1920-sample
    // frame and 960-sample chunks, the first call fills half and breaks, and the second encodes.
    const std::size_t n = std::min(block.size(), frame_.size() - framed_);
    std::copy_n(block.begin(), n, frame_.begin() + static_cast<std::ptrdiff_t>(framed_));
    framed_ += n;
    block = block.subspan(n);
    if (framed_ < frame_.size()) break;
    framed_ = 0;
    // Zeroing the slot leaves zeros after a packet shorter than the slot.
    std::fill(payload_.begin(), payload_.begin() + kOpusSlotBytes, 0);
    const int length = opus_.Encode(frame_, std::span(payload_.data() + 2, kOpusSlotBytes - 2));
    // A frame the library fails on is left out; the pacer keeps the time line.
    if (length <= 0) continue;
    // The length goes first, big-endian; for example, 300 is stored as 0x01, 0x2C.
    payload_[0] = static_cast<std::uint8_t>(length >> 8);
    payload_[1] = static_cast<std::uint8_t>(length);
    fifo_.WriteBuffer(payload_.data(), kOpusSlotBytes);
  }
}

CaptureLayout MusicChain::Layout() const {
  return CaptureLayout{kMusicSampleRate, config_.channels, CaptureSamples::s32};
}

void MusicChain::OnCapture(const std::uint8_t* data, std::size_t bytes) {
  // With no destinations, chunks are dropped before any processing.
  if (!config_.hasDestinations) return;
  const std::size_t frames = CaptureToMusic(CaptureFormat::kS32, std::span(data, bytes), config_.channels,
                                            samples_, config_.channels);
  const std::span<MusicSample> block(samples_.data(), frames * static_cast<std::size_t>(config_.channels));
  chain_.Process(block);
  // lastBlock_ keeps the block after the chain and before the bridge.
  lastBlock_ = block;
  std::span<const MusicSample> out = block;
  if (bridge_) {
    const double rate = config_.bridgeRate->load(std::memory_order_relaxed);
    // The bridge's rate is set only when the shared rate has changed.
    if (rate != bridge_->DeviceRate()) bridge_->SetDeviceRate(rate);
    out = bridge_->Process(block);
  }
  if (config_.format == opus) {
    EncodeOpus(out);
    return;
  }
  const std::size_t written = config_.format == l24 ? PackL24(out, payload_) : PackL16(out, payload_);
  // A pack that writes nothing sends nothing to the FIFO.
  if (written > 0) fifo_.WriteBuffer(payload_.data(), static_cast<std::int32_t>(written));
}
