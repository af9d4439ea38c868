#include "streaming/source_monitor.h"

#include <span>

namespace {

std::span<const std::int16_t> Samples(const std::uint8_t* data, std::size_t bytes) {
  // The capture hands over buffers of whole 16-bit samples, aligned for them.
  return {reinterpret_cast<const std::int16_t*>(data), bytes / 2};
}

SilenceDetector::Config DetectorConfig(const SourceMonitor::Config& c) {
  SilenceDetector::Config d;
  d.thresholdDbfs = c.thresholdDbfs;
  d.afterSeconds = c.afterSeconds;
  d.returnAfterSeconds = c.returnAfterSeconds;
  d.sampleRate = c.sampleRate;
  return d;
}

}  // namespace

SourceMonitor::SourceMonitor(Config config)
    : meter_(LevelMeter::Format{config.sampleRate, 1}), detector_(DetectorConfig(config)) {}

void SourceMonitor::BeforeChain(const std::uint8_t* data, std::size_t bytes) {
  const auto samples = Samples(data, bytes);
  if (samples.empty()) return;
  detector_.Feed(MeasureBlock(samples, 1).rmsDbfs, samples.size());
}

void SourceMonitor::AfterChain(const std::uint8_t* data, std::size_t bytes) {
  meter_.Add(Samples(data, bytes));
}
