// The service's metrics from the stream's status: the totals the status board keeps across
// runs, and the figures one status snapshot gives (state, fallback, totals, start time).
#include <gtest/gtest.h>

#include <vector>

#include "common/stream_metrics.h"
#include "common/stream_status.h"

namespace {

StreamRunFigures Sent(std::uint64_t packets, std::uint64_t octets) {
  StreamRunFigures f;
  f.packets = packets;
  f.octets = octets;
  return f;
}

}  // namespace

// Each run reports growing figures of its own and is cleared at its end; the totals are every
// ended run's last figures plus the running one's, and clearing or losses never lower them.
TEST(StreamStatusBoard, TotalsCountEveryRunSinceTheStart) {
  struct Step {
    const char* what;
    enum { figures, clear, loss } kind;
    std::uint64_t packets, octets;  // figures: the run's own so far
    std::uint64_t runPackets, totalPackets, totalOctets;  // expected afterwards
  };
  const Step steps[] = {
      {"start: nothing sent", Step::clear, 0, 0, 0, 0, 0},
      {"first run, 1 s", Step::figures, 50, 8000, 50, 50, 8000},
      {"first run, 2 s", Step::figures, 100, 16000, 100, 100, 16000},
      {"first run ends", Step::clear, 0, 0, 0, 100, 16000},
      {"cleared once more (supervisor exit)", Step::clear, 0, 0, 0, 100, 16000},
      {"a loss", Step::loss, 0, 0, 0, 100, 16000},
      {"second run, its own count", Step::figures, 7, 1120, 7, 107, 17120},
      {"second run goes on", Step::figures, 300, 48000, 300, 400, 64000},
      {"second run ends", Step::clear, 0, 0, 0, 400, 64000},
      {"third run", Step::figures, 1, 160, 1, 401, 64160},
  };
  StreamStatusBoard board;
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::figures: board.SetFigures(Sent(s.packets, s.octets), StreamSource::main); break;
      case Step::clear: board.ClearFigures(); break;
      case Step::loss: board.AddLoss("device gone"); break;
    }
    const StreamStatus now = board.Snapshot();
    EXPECT_EQ(now.packets, s.runPackets) << s.what;
    EXPECT_EQ(now.packetsTotal, s.totalPackets) << s.what;
    EXPECT_EQ(now.octetsTotal, s.totalOctets) << s.what;
  }
  EXPECT_EQ(board.Snapshot().losses, 1u);
}

TEST(StreamMetrics, FiguresOfAStatus) {
  struct Case {
    StreamState state;
    StreamSource source;
    const char* stateName;
    bool fallback;
  };
  const Case cases[] = {
      {ssOff, StreamSource::none, "Off", false},
      {ssStreaming, StreamSource::main, "Streaming", false},
      {ssWaiting, StreamSource::none, "Waiting", false},
      {ssSilent, StreamSource::main, "Silent", false},
      {ssFallback, StreamSource::fallback, "Fallback", true},
  };
  for (const Case& c : cases) {
    StreamStatus s;
    s.state = c.state;
    s.source = c.source;
    s.levelRmsDbfs = -21.5;
    s.levelPeakDbfs = -18.25;
    s.silentSeconds = 12;
    s.packets = 10;           // this run: not what the metrics count
    s.octets = 1600;
    s.packetsTotal = 123456;  // since the start
    s.octetsTotal = 19752960;
    s.losses = 3;
    const MetricsFigures f = StreamMetricsFigures(s, 1700000000.5);
    EXPECT_EQ(f.states, (std::vector<std::string>{"Off", "Streaming", "Waiting", "Silent", "Fallback"}));
    EXPECT_EQ(f.state, c.stateName);
    EXPECT_EQ(f.fallbackActive, c.fallback) << c.stateName;
    EXPECT_EQ(f.levelRmsDbfs, -21.5);
    EXPECT_EQ(f.levelPeakDbfs, -18.25);
    EXPECT_EQ(f.silentSeconds, 12);
    EXPECT_EQ(f.packetsSent, 123456u);
    EXPECT_EQ(f.octetsSent, 19752960u);
    EXPECT_EQ(f.streamLosses, 3u);
    EXPECT_EQ(f.startTimeSeconds, 1700000000.5);
    // Exactly one state sample is 1.
    const std::string text = MetricsText(f);
    EXPECT_NE(text.find(std::string("tolvane_stream_state{state=\"") + c.stateName + "\"} 1\n"), std::string::npos)
        << text;
    std::size_t ones = 0;
    for (std::size_t at = text.find("tolvane_stream_state{"); at != std::string::npos;
         at = text.find("tolvane_stream_state{", at + 1))
      ones += text.compare(text.find('}', at), 4, "} 1\n") == 0;
    EXPECT_EQ(ones, 1u) << text;
  }
}

// Receivers go to the metrics in the units Prometheus expects: fraction lost as a ratio,
// jitter in seconds, one sample per receiver, by source identifier.
TEST(StreamMetrics, ReceiversInRatiosAndSeconds) {
  StreamStatus status;
  status.state = ssStreaming;
  status.receivers = {{111, "10.0.0.7:5005", 12.5, 40, 3.2, 1.0}, {222, "10.0.0.8:5005", 0, 0, 0.4, 4.0}};
  const MetricsFigures f = StreamMetricsFigures(status, 0);
  ASSERT_EQ(f.receivers.size(), 2u);
  EXPECT_EQ(f.receivers[0].ssrc, 111u);
  EXPECT_DOUBLE_EQ(f.receivers[0].fractionLost, 0.125);
  EXPECT_DOUBLE_EQ(f.receivers[0].jitterSeconds, 0.0032);
  EXPECT_EQ(f.receivers[1].ssrc, 222u);
  EXPECT_DOUBLE_EQ(f.receivers[1].jitterSeconds, 0.0004);
  const std::string text = MetricsText(f);
  EXPECT_NE(text.find("tolvane_receivers 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tolvane_receiver_fraction_lost{ssrc=\"111\"} 0.125\n"), std::string::npos) << text;
}
