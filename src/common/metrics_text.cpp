/*
 * Turns one MetricsFigures snapshot into the metrics exposition text. Each family is written by
 * Head (HELP and TYPE lines) followed by one or more Sample lines; Single does both for a family
 * with one unlabelled value. Floating values go through FormatSampleValue and counts through
 * Count. Receivers are merged per source identifier before their families are written, and the
 * families go out in a fixed order ending with the start time.
 */
#include "common/metrics_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

namespace {

// Metric names, their help texts and types.
struct Family {
  const char* name;
  const char* help;
  const char* type;
};

// Head writes help texts verbatim; none of these contain a backslash or line feed, so they need no
// escape.
constexpr Family kStreamState{"tolvane_stream_state", "Stream state: 1 for the current state, 0 for the others.",
                              "gauge"};
constexpr Family kLevelRms{"tolvane_level_rms_dbfs", "RMS level of the audio sent over the last second, dBFS.",
                           "gauge"};
constexpr Family kLevelPeak{"tolvane_level_peak_dbfs", "Peak level of the audio sent over the last second, dBFS.",
                            "gauge"};
constexpr Family kSilent{"tolvane_silent_seconds",
                         "Seconds the main source has been below the silence threshold (0 with sound).", "gauge"};
constexpr Family kPackets{"tolvane_packets_sent_total", "RTP packets sent since the service started.", "counter"};
constexpr Family kOctets{"tolvane_octets_sent_total", "RTP payload octets sent since the service started.",
                         "counter"};
constexpr Family kLosses{"tolvane_stream_losses_total", "Stream losses since the service started.", "counter"};
constexpr Family kFallback{"tolvane_fallback_active", "1 while the fallback source feeds the stream.", "gauge"};
constexpr Family kReceivers{"tolvane_receivers", "Receivers that reported within the last 30 seconds.", "gauge"};
constexpr Family kReceiverLoss{"tolvane_receiver_fraction_lost",
                               "Fraction of packets lost as the receiver's latest report gives it (0 to 1).", "gauge"};
constexpr Family kReceiverJitter{"tolvane_receiver_jitter_seconds",
                                 "Interarrival jitter as the receiver's latest report gives it.", "gauge"};
constexpr Family kStartTime{"tolvane_start_time_seconds", "Start time of the service since the Unix epoch.", "gauge"};

constexpr std::string_view kStateLabel = "state";
// Magnitudes in [kPlainFrom, kPlainBelow) are printed in fixed notation, all others in scientific.
constexpr double kPlainFrom = 1e-4;
constexpr double kPlainBelow = 1e21;
constexpr std::string_view kSsrcLabel = "ssrc";

void Head(std::string& out, const Family& f) {
  out.append("# HELP ").append(f.name).append(" ").append(f.help).append("\n");
  out.append("# TYPE ").append(f.name).append(" ").append(f.type).append("\n");
}

// An empty label gives no braces, e.g. "tolvane_packets_sent_total 12".
void Sample(std::string& out, const Family& f, std::string_view label, std::string_view labelValue,
            const std::string& value) {
  out.append(f.name);
  if (!label.empty()) {
    out.append("{").append(label).append("=\"").append(EscapeLabelValue(labelValue)).append("\"}");
  }
  out.append(" ").append(value).append("\n");
}

void Single(std::string& out, const Family& f, const std::string& value) {
  Head(out, f);
  Sample(out, f, {}, {}, value);
}

// Counters print as plain integers with no decimal point.
std::string Count(std::uint64_t v) { return std::to_string(v); }

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Only these three characters must be escaped inside the quotes; every other byte, UTF-8
    // included, passes through unchanged.
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string FormatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Plain decimals where they stay short, exponents for the very small and the very large.
  const double magnitude = std::fabs(value);
  // Zero is treated as plain so it prints "0" rather than "0e+00". For example, 42.5 gives "42.5",
  // 42.0 gives "42", and 0.00005 falls below kPlainFrom and gives "5e-05"; to_chars without a
  // precision gives the shortest round-trip digits.
  const bool plain = magnitude == 0 || (magnitude >= kPlainFrom && magnitude < kPlainBelow);
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    plain ? std::chars_format::fixed : std::chars_format::scientific);
  return std::string(buffer, result.ptr);
}

std::string MetricsText(const MetricsFigures& figures) {
  std::string out;
  // The state family is written only when states exist; each listed state gets a sample, and 1
  // goes to the one equal to figures.state.
  if (!figures.states.empty()) {
    Head(out, kStreamState);
    for (const std::string& s : figures.states)
      Sample(out, kStreamState, kStateLabel, s, s == figures.state ? "1" : "0");
  }
  Single(out, kLevelRms, FormatSampleValue(figures.levelRmsDbfs));
  Single(out, kLevelPeak, FormatSampleValue(figures.levelPeakDbfs));
  Single(out, kSilent, FormatSampleValue(figures.silentSeconds));
  Single(out, kPackets, Count(figures.packetsSent));
  Single(out, kOctets, Count(figures.octetsSent));
  Single(out, kLosses, Count(figures.streamLosses));
  Single(out, kFallback, figures.fallbackActive ? "1" : "0");
  // This counts the entries before merging, so two entries with one ssrc count as 2 here but yield
  // a single sample below.
  Single(out, kReceivers, Count(figures.receivers.size()));
  // One sample per source: a collector refuses a file that repeats a label set, so receivers
  // sharing a source identifier (from several addresses) show as one with the worst figures.
  std::map<std::uint32_t, MetricsReceiver> bySource;
  for (const MetricsReceiver& r : figures.receivers) {
    // emplace keeps the first entry for an ssrc; a later duplicate only raises the loss and
    // jitter. For example, 0.01 and 0.05 become 0.05.
    const auto [it, added] = bySource.emplace(r.ssrc, r);
    if (!added) {
      it->second.fractionLost = std::max(it->second.fractionLost, r.fractionLost);
      it->second.jitterSeconds = std::max(it->second.jitterSeconds, r.jitterSeconds);
    }
  }
  // Families without samples are left out: a receiver family appears with its first receiver.
  if (!bySource.empty()) {
    Head(out, kReceiverLoss);
    // std::map iterates in ascending ssrc order, so the samples come out in a stable order between
    // scrapes.
    for (const auto& [ssrc, r] : bySource)
      Sample(out, kReceiverLoss, kSsrcLabel, std::to_string(ssrc), FormatSampleValue(r.fractionLost));
    Head(out, kReceiverJitter);
    for (const auto& [ssrc, r] : bySource)
      Sample(out, kReceiverJitter, kSsrcLabel, std::to_string(ssrc), FormatSampleValue(r.jitterSeconds));
  }
  Single(out, kStartTime, FormatSampleValue(figures.startTimeSeconds));
  return out;
}
