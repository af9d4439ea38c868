/*
 * Replaces the main source's chunks, in place, with a fallback device's or file's audio. Process
 * runs once per chunk on the delivering thread. It takes one chunk from the device, chooses an
 * input and starts or reverses a crossfade when the choice changes. It then builds the output from
 * the current input (faded from from_ while the fade runs) and writes it back in the capture
 * format. Samples gives each input as 24-bit values; an empty or short view stands for silence.
 */
#include "streaming/fallback_feed.h"

#include <algorithm>
#include <cstring>

namespace {

std::size_t SampleBytes(const CaptureLayout& layout) {
  return layout.samples == CaptureSamples::s16 ? 2 : 4;
}

// Captured samples as 24-bit values and back: 16-bit ones shifted up, 32-bit ones down.
void Load(const std::uint8_t* data, const CaptureLayout& layout, std::vector<std::int32_t>& out) {
  if (layout.samples == CaptureSamples::s16) {
    const auto* in = reinterpret_cast<const std::int16_t*>(data);
    // For example, 16-bit 1000 becomes 256000, and Store turns it back into 1000. Load reads
    // out.size() samples, so the caller's buffer must be sized to a full chunk.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int32_t>(in[i]) * 256;
  } else {
    const auto* in = reinterpret_cast<const std::int32_t*>(data);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = in[i] >> 8;
  }
}

void Store(std::span<const std::int32_t> samples, const CaptureLayout& layout, std::uint8_t* data) {
  if (layout.samples == CaptureSamples::s16) {
    auto* out = reinterpret_cast<std::int16_t*>(data);
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<std::int16_t>(samples[i] >> 8);
  } else {
    auto* out = reinterpret_cast<std::int32_t*>(data);
    for (std::size_t i = 0; i < samples.size(); ++i)
      out[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(samples[i]) << 8);
  }
}

// Any channel count other than 2 is treated as mono.
unsigned Channels(const CaptureLayout& layout) { return layout.channels == 2 ? 2u : 1u; }

}  // namespace

FallbackFeed::FallbackFeed(Config config, FallbackDevice* device)
    : layout_(config.layout),
      path_(std::move(config.path)),
      device_(device),
      file_(AudioFileSource::Format{layout_.sampleRate, Channels(layout_), layout_.sampleRate / 50}),
      fade_(Crossfade::Config{layout_.sampleRate, Channels(layout_), kFadeMilliseconds}) {
  // Buffers are sized to one full capture chunk; Process caps its sample count at main_.size().
  const std::size_t bytes = CaptureChunkBytes(layout_);
  const std::size_t samples = bytes / SampleBytes(layout_);
  deviceChunk_.resize(bytes);
  main_.resize(samples);
  device24_.resize(samples);
  out_.resize(samples);
}

bool FallbackFeed::OpenFile() {
  if (path_.empty()) return false;
  return file_.Open(path_);
}

std::span<const std::int32_t> FallbackFeed::Samples(FeedInput input, std::size_t samples) {
  switch (input) {
    case FeedInput::main:
      return {main_.data(), samples};
    case FeedInput::device:
      if (!deviceFresh_) return {};  // the device has nothing for this chunk: silence
      Load(deviceChunk_.data(), layout_, device24_);
      return {device24_.data(), samples};
    case FeedInput::file: {
      const std::span<const std::int32_t> chunk = file_.NextChunk24();
      // A file chunk may be shorter than asked for; callers treat a short view as silence.
      return chunk.first(std::min(samples, chunk.size()));
    }
  }
  return {};
}

void FallbackFeed::Process(std::uint8_t* data, std::size_t bytes, bool wanted) {
  const std::size_t samples = std::min(bytes / SampleBytes(layout_), main_.size());
  if (samples == 0) return;
  // The device's queue moves on with every chunk, so that what it gives is always recent.
  deviceFresh_ = device_ != nullptr && deviceChunk_.size() == samples * SampleBytes(layout_) &&
                 device_->Take(deviceChunk_.data(), deviceChunk_.size());

  FeedInput choice = FeedInput::main;
  if (wanted) {
    // The device is chosen while it has sound, and also when no file plays. The file is chosen
    // otherwise, and the main source whenever the fallback is not wanted.
    if (device_ != nullptr && (device_->HasSound() || !file_.Playing()))
      choice = FeedInput::device;
    else if (file_.Playing())
      choice = FeedInput::file;
  }
  const FeedInput to = input_.load(std::memory_order_relaxed);
  // For example, if a fade from main to device is running and main is chosen again, choice equals
  // from_ and the fade reverses. If the file is chosen instead, it waits.
  if (choice != to) {
    if (!fade_.Active()) {
      from_ = to;
      input_.store(choice, std::memory_order_relaxed);
      fade_.Start();
    } else if (choice == from_) {
      // Turned round half way: the fade runs back from where it stands.
      from_ = to;
      input_.store(choice, std::memory_order_relaxed);
      fade_.Start();
    }
    // A third input waits until the running fade is over.
  }
  const FeedInput now = input_.load(std::memory_order_relaxed);
  // When the main source goes out and no fade runs, data is left untouched.
  if (now == FeedInput::main && !fade_.Active()) return;  // the main source as it is

  Load(data, layout_, main_);
  const std::span<std::int32_t> out(out_.data(), samples);
  const std::span<const std::int32_t> incoming = Samples(now, samples);
  if (fade_.Active()) {
    const std::span<const std::int32_t> outgoing = Samples(from_, samples);
    // If the incoming input is short, the outgoing one fades into a buffer of zeros.
    if (incoming.size() < samples) {
      // Silence coming in: fade out towards zero.
      std::fill(out.begin(), out.end(), 0);
      fade_.Mix24(outgoing, out, out);
    } else {
      fade_.Mix24(outgoing, incoming, out);
    }
  } else if (incoming.size() < samples) {
    std::fill(out.begin(), out.end(), 0);
  } else {
    std::copy(incoming.begin(), incoming.end(), out.begin());
  }
  Store(out, layout_, data);
}
