// The service's figures in the Prometheus text exposition format (version 0.0.4), as the
// textfile collector of node_exporter and the metrics command hand them on: one HELP and one
// TYPE line per metric family, then its samples; label values escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One receiver of the stream.
struct MetricsReceiver {
  std::uint32_t ssrc = 0;
  double fractionLost = 0;   // 0 to 1, of the packets expected since its previous report
  double jitterSeconds = 0;  // interarrival jitter
};

// Everything the metrics show, read by the caller at one moment.
struct MetricsFigures {
  std::vector<std::string> states;   // every state the stream can be in, in the order to show
  std::string state;                 // the current one (a state not in the list shows none as 1)
  double levelRmsDbfs = 0;           // of the last second
  double levelPeakDbfs = 0;
  double silentSeconds = 0;          // the main source below the silence threshold
  std::uint64_t packetsSent = 0;     // RTP packets since the service started, across runs
  std::uint64_t octetsSent = 0;      // RTP payload octets likewise
  std::uint64_t streamLosses = 0;    // since the service started
  bool fallbackActive = false;
  std::vector<MetricsReceiver> receivers;  // heard lately; their count is tolvane_receivers
                                           // (one sample per source identifier)
  double startTimeSeconds = 0;       // the service's start, Unix time
};

// The whole exposition text, ending with a newline.
std::string MetricsText(const MetricsFigures& figures);

// A label value between its quotes: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A sample value in the shortest digits that read back the same: plain decimals from 1e-4 to
// below 1e21 (integers without a point), exponents outside; NaN, +Inf and -Inf by name.
std::string FormatSampleValue(double value);
