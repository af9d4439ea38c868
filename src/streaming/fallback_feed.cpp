#include "streaming/fallback_feed.h"

#include <algorithm>
#include <cstring>
#include <span>

FallbackFeed::FallbackFeed(Config config)
    : file_(AudioFileSource::Format{config.sampleRate, 1, 160}),
      fade_(Crossfade::Config{config.sampleRate, 1, kFadeMilliseconds}),
      path_(std::move(config.path)) {
  pending_.reserve(4096);
  fileChunk_.reserve(4096);
  mainChunk_.reserve(4096);
}

bool FallbackFeed::Open() {
  playing_ = file_.Open(path_);
  return playing_;
}

void FallbackFeed::FillFromFile(std::size_t samples) {
  while (pending_.size() < samples) {
    const std::span<const std::int16_t> chunk = file_.NextChunk();
    pending_.insert(pending_.end(), chunk.begin(), chunk.end());
  }
  fileChunk_.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(samples));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(samples));
}

void FallbackFeed::Process(std::uint8_t* data, std::size_t bytes, bool wanted) {
  if (!playing_) return;
  const std::size_t samples = bytes / 2;
  if (samples == 0) return;
  if (wanted != active_.load(std::memory_order_relaxed)) {
    active_.store(wanted, std::memory_order_relaxed);
    fade_.Start();
  }
  const bool fileOut = active_.load(std::memory_order_relaxed);
  if (!fileOut && !fade_.Active()) return;  // the main source as it is

  FillFromFile(samples);
  mainChunk_.resize(samples);
  std::memcpy(mainChunk_.data(), data, samples * 2);
  const std::span<std::int16_t> out(reinterpret_cast<std::int16_t*>(data), samples);
  if (fileOut)
    fade_.Mix(mainChunk_, fileChunk_, out);
  else
    fade_.Mix(fileChunk_, mainChunk_, out);
}
