/*
 * Measures captured chunks for SourceMonitor. Chunks of the main source feed the silence detector
 * with their RMS and frame count. Chunks after the chain feed the level meter. MainMissing marks
 * the source as lost until the next non-empty live chunk, which restarts the detector's count of
 * returned sound.
 */
#include "streaming/source_monitor.h"

namespace {

SilenceDetector::Config DetectorConfig(const SourceMonitor::Config& c) {
  SilenceDetector::Config d;
  d.thresholdDbfs = c.thresholdDbfs;
  d.afterSeconds = c.afterSeconds;
  d.returnAfterSeconds = c.returnAfterSeconds;
  d.sampleRate = c.layout.sampleRate;
  return d;
}

// Any channel count other than 2 is measured as mono.
unsigned Channels(const CaptureLayout& layout) { return layout.channels == 2 ? 2u : 1u; }

}  // namespace

LevelReading MeasureChunk(const std::uint8_t* data, std::size_t bytes, const CaptureLayout& layout,
                          std::vector<std::int32_t>& scratch) {
  // The capture hands over buffers of whole samples, aligned for them.
  if (layout.samples == CaptureSamples::s16)
    return MeasureBlock({reinterpret_cast<const std::int16_t*>(data), bytes / 2}, Channels(layout));
  // 32-bit capture keeps 24 bits: measured as the chain sees it.
  const auto* in = reinterpret_cast<const std::int32_t*>(data);
  const std::size_t samples = bytes / 4;
  scratch.resize(samples);
  // Keeps the top 24 bits; for example 0x12345600 becomes 0x123456.
  for (std::size_t i = 0; i < samples; ++i) scratch[i] = in[i] >> 8;
  return MeasureBlock24(scratch, Channels(layout));
}

SourceMonitor::SourceMonitor(Config config)
    : layout_(config.layout),
      meter_(LevelMeter::Format{config.layout.sampleRate, Channels(config.layout)}),
      detector_(DetectorConfig(config)) {
  // Reserves a whole chunk, so resize in MeasureChunk does not allocate per chunk.
  scratch_.reserve(CaptureChunkBytes(layout_) / 4);
}

void SourceMonitor::BeforeChain(const std::uint8_t* data, std::size_t bytes) {
  // For example, 1920 bytes of 16-bit stereo gives 1920 / 2 / 2 = 480 frames.
  const std::size_t frames = bytes / (layout_.samples == CaptureSamples::s16 ? 2 : 4) / Channels(layout_);
  // A chunk too short for one frame changes nothing, and missing_ stays set.
  if (frames == 0) return;
  if (missing_) {
    missing_ = false;
    detector_.RestartSound();
  }
  detector_.Feed(MeasureChunk(data, bytes, layout_, scratch_).rmsDbfs, frames);
}

void SourceMonitor::MainMissing() { missing_ = true; }

void SourceMonitor::AfterChain(const std::uint8_t* data, std::size_t bytes) {
  meter_.Add({reinterpret_cast<const std::int16_t*>(data), bytes / 2});
}

void SourceMonitor::AfterMusicChain(std::span<const MusicSample> samples) { meter_.Add24(samples); }
