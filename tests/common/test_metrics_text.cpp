// The metrics in Prometheus text format: the whole text for a known set of figures, label
// escaping and sample values as tables, and the rules a collector holds a file to (one HELP
// and TYPE per family before its samples, no family twice, no label set twice).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/metrics_text.h"

namespace {

const std::vector<std::string> kStates{"Off", "Streaming", "Waiting", "Silent", "Fallback"};

// The receivers are given with SSRC 4000000000 before 17, while the expected text lists 17 first,
// so the output is sorted by SSRC rather than kept in input order. The packet and octet counters
// are above 2^32, so they must print in full.
MetricsFigures Sample() {
  MetricsFigures f;
  f.states = kStates;
  f.state = "Streaming";
  f.levelRmsDbfs = -18.5;
  f.levelPeakDbfs = -3;
  f.silentSeconds = 0;
  f.packetsSent = 123456789012ull;
  f.octetsSent = 19753086241920ull;
  f.streamLosses = 2;
  f.fallbackActive = false;
  // Each receiver entry is {SSRC, fraction lost, jitter in seconds}, matching the expected samples
  // for SSRC 4000000000 (0.05078125, 0.0125) and SSRC 17 (0, 0.0005).
  f.receivers = {{4000000000u, 0.05078125, 0.0125}, {17, 0, 0.0005}};
  f.startTimeSeconds = 1700000000.25;
  return f;
}

// Checks the text as a collector reads it; returns the samples by their name and labels.
std::map<std::string, std::string> Collect(const std::string& text) {
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]+)");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter))");
  // A sample may carry at most one label pair, and its value may only use the escapes \\, \" and
  // \n. Any other backslash, a raw quote or a raw newline fails the match.
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"\})? (\S+))");
  // Samples are keyed by name plus label text, such as tolvane_stream_state{state="Off"}, so two
  // states of one family stay distinct. The current string holds the family named by the latest
  // HELP.
  std::map<std::string, std::string> samples;
  std::set<std::string> families;
  std::string current;
  std::istringstream in(text);
  std::string line;
  // The last line must end in a newline; without one, a collector could take the final sample as
  // cut off.
  EXPECT_EQ(text.back(), '\n');
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(families.insert(m[1]).second) << "family twice: " << m[1];
      current = m[1];
      // The TYPE line is read here, so the loop never sees it as a sample; its name must match the
      // HELP just read.
      const bool typed = std::getline(in, line) && std::regex_match(line, m, type);
      EXPECT_TRUE(typed) << "no TYPE after HELP: " << line;
      if (typed) {
        EXPECT_EQ(m[1], current);
      }
    } else {
      if (!std::regex_match(line, m, sample)) {
        ADD_FAILURE() << "not a sample: " << line;
        continue;
      }
      // A sample must belong to the family whose HELP came last, so each family's samples sit
      // together after its header.
      EXPECT_EQ(m[1], current) << "sample outside its family: " << line;
      // emplace fails when the same name and label text is already present, which is how a
      // repeated label set is caught.
      EXPECT_TRUE(samples.emplace(std::string(m[1]) + std::string(m[2]), m[3]).second) << "label set twice: " << line;
    }
  }
  return samples;
}

}  // namespace

TEST(MetricsText, WholeTextForKnownFigures) {
  const std::string expected =
      "# HELP tolvane_stream_state Stream state: 1 for the current state, 0 for the others.\n"
      "# TYPE tolvane_stream_state gauge\n"
      "tolvane_stream_state{state=\"Off\"} 0\n"
      "tolvane_stream_state{state=\"Streaming\"} 1\n"
      "tolvane_stream_state{state=\"Waiting\"} 0\n"
      "tolvane_stream_state{state=\"Silent\"} 0\n"
      "tolvane_stream_state{state=\"Fallback\"} 0\n"
      "# HELP tolvane_level_rms_dbfs RMS level of the audio sent over the last second, dBFS.\n"
      "# TYPE tolvane_level_rms_dbfs gauge\n"
      "tolvane_level_rms_dbfs -18.5\n"
      "# HELP tolvane_level_peak_dbfs Peak level of the audio sent over the last second, dBFS.\n"
      "# TYPE tolvane_level_peak_dbfs gauge\n"
      "tolvane_level_peak_dbfs -3\n"
      "# HELP tolvane_silent_seconds Seconds the main source has been below the silence threshold (0 with sound).\n"
      "# TYPE tolvane_silent_seconds gauge\n"
      "tolvane_silent_seconds 0\n"
      "# HELP tolvane_packets_sent_total RTP packets sent since the service started.\n"
      "# TYPE tolvane_packets_sent_total counter\n"
      "tolvane_packets_sent_total 123456789012\n"
      "# HELP tolvane_octets_sent_total RTP payload octets sent since the service started.\n"
      "# TYPE tolvane_octets_sent_total counter\n"
      "tolvane_octets_sent_total 19753086241920\n"
      "# HELP tolvane_stream_losses_total Stream losses since the service started.\n"
      "# TYPE tolvane_stream_losses_total counter\n"
      "tolvane_stream_losses_total 2\n"
      "# HELP tolvane_fallback_active 1 while the fallback source feeds the stream.\n"
      "# TYPE tolvane_fallback_active gauge\n"
      "tolvane_fallback_active 0\n"
      "# HELP tolvane_receivers Receivers that reported within the last 30 seconds.\n"
      "# TYPE tolvane_receivers gauge\n"
      "tolvane_receivers 2\n"
      "# HELP tolvane_receiver_fraction_lost Fraction of packets lost as the receiver's latest report gives it (0 to 1).\n"
      "# TYPE tolvane_receiver_fraction_lost gauge\n"
      "tolvane_receiver_fraction_lost{ssrc=\"17\"} 0\n"
      "tolvane_receiver_fraction_lost{ssrc=\"4000000000\"} 0.05078125\n"
      "# HELP tolvane_receiver_jitter_seconds Interarrival jitter as the receiver's latest report gives it.\n"
      "# TYPE tolvane_receiver_jitter_seconds gauge\n"
      "tolvane_receiver_jitter_seconds{ssrc=\"17\"} 0.0005\n"
      "tolvane_receiver_jitter_seconds{ssrc=\"4000000000\"} 0.0125\n"
      "# HELP tolvane_start_time_seconds Start time of the service since the Unix epoch.\n"
      "# TYPE tolvane_start_time_seconds gauge\n"
      "tolvane_start_time_seconds 1700000000.25\n";
  EXPECT_EQ(MetricsText(Sample()), expected);
  // The expected text is also run through the collector rules, so the reference itself stays a
  // valid exposition.
  Collect(expected);
}

TEST(MetricsText, OneStateSetPerCurrentState) {
  // Unknown is not in kStates, so no state sample may read 1 for it; the other five must each give
  // exactly one.
  for (const char* state : {"Off", "Streaming", "Waiting", "Silent", "Fallback", "Unknown"}) {
    MetricsFigures f = Sample();
    f.state = state;
    const auto samples = Collect(MetricsText(f));
    int ones = 0;
    for (const std::string& s : kStates) {
      const std::string& v = samples.at("tolvane_stream_state{state=\"" + s + "\"}");
      EXPECT_TRUE(v == "0" || v == "1");
      if (v == "1") {
        ++ones;
        EXPECT_EQ(s, state);
      }
    }
    EXPECT_EQ(ones, std::string(state) == "Unknown" ? 0 : 1) << state;
  }
}

TEST(MetricsText, ReceiverFamiliesOnlyWithReceiversAndOncePerSource) {
  MetricsFigures f = Sample();
  f.receivers.clear();
  auto samples = Collect(MetricsText(f));
  EXPECT_EQ(samples.at("tolvane_receivers"), "0");
  // With no receivers, the count still appears as 0, but neither per-receiver family is written,
  // not even its HELP line.
  EXPECT_EQ(MetricsText(f).find("tolvane_receiver_"), std::string::npos);

  // One source reporting from two addresses: one sample each, with the worse figures.
  f.receivers = {{5, 0.25, 0.001}, {6, 0, 0}, {5, 0.125, 0.004}};
  samples = Collect(MetricsText(f));
  // The count is of reports (3), not of distinct SSRCs. SSRC 5 takes the larger fraction (0.25,
  // from its first report) and the larger jitter (0.004, from its second).
  EXPECT_EQ(samples.at("tolvane_receivers"), "3");
  EXPECT_EQ(samples.at("tolvane_receiver_fraction_lost{ssrc=\"5\"}"), "0.25");
  EXPECT_EQ(samples.at("tolvane_receiver_jitter_seconds{ssrc=\"5\"}"), "0.004");
  // 5 state samples, 9 single-valued families (rms, peak, silent, packets, octets, losses,
  // fallback, receivers, start time), and 2 SSRCs times 2 receiver families give 18.
  EXPECT_EQ(samples.size(), 5u + 9 + 4);  // states, single figures, two receiver families
}

TEST(MetricsText, LabelValuesEscaped) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Streaming", "Streaming"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"tab\tand caf\xc3\xa9", "tab\tand caf\xc3\xa9"},
      {"", ""},
  };
  // Only backslash, double quote and newline are escaped; a tab and multibyte UTF-8 pass through
  // unchanged, and an empty value stays empty.
  for (const Case& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.out) << c.in;
  MetricsFigures f = Sample();
  // A state name needing all three escapes is passed through MetricsText, so the escaped label
  // must also satisfy the collector's label pattern.
  f.states = {"odd \"state\"\\\n"};
  f.state = f.states[0];
  const auto samples = Collect(MetricsText(f));
  EXPECT_EQ(samples.at("tolvane_stream_state{state=\"odd \\\"state\\\"\\\\\\n\"}"), "1");
}

TEST(MetricsText, SampleValues) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {-120, "-120"},
      {-3.0102999566398121, "-3.010299956639812"},
      {0.1, "0.1"},
      {1700000000.25, "1700000000.25"},
      {1e21, "1e+21"},
      {0.0005, "0.0005"},
      {2.5e-7, "2.5e-07"},
      {-1e-300, "-1e-300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatSampleValue(c.in), c.out);
    if (std::isfinite(c.in)) {
      // Finite values must parse back to the same double. For example, -3.0102999566398121 prints
      // with 16 significant digits and still round-trips. NaN and the infinities are skipped
      // because NaN never compares equal, and the infinities use the exposition spellings instead.
      EXPECT_EQ(std::stod(FormatSampleValue(c.in)), c.in);
    }
  }
}
