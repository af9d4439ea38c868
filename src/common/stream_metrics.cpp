/*
 * Turns a stream status into metrics figures: the texts of all five states, the current state, the
 * levels, the counters and one entry per receiver.
 */
#include "common/stream_metrics.h"

#include "common/protocol.h"

MetricsFigures StreamMetricsFigures(const StreamStatus& status, double startTimeSeconds) {
  MetricsFigures f;
  for (StreamState s : {ssOff, ssStreaming, ssWaiting, ssSilent, ssFallback})
    f.states.emplace_back(StreamStateProtocolText(s));
  f.state = StreamStateProtocolText(status.state);
  f.levelRmsDbfs = status.levelRmsDbfs;
  f.levelPeakDbfs = status.levelPeakDbfs;
  f.silentSeconds = static_cast<double>(status.silentSeconds);
  f.packetsSent = status.packetsTotal;
  f.octetsSent = status.octetsTotal;
  f.streamLosses = status.losses;
  f.fallbackActive = status.source == StreamSource::fallback;
  for (const StreamReceiver& r : status.receivers)
    f.receivers.push_back({r.ssrc, r.fractionLostPercent / 100.0, r.jitterMs / 1000.0});
  f.startTimeSeconds = startTimeSeconds;
  return f;
}
