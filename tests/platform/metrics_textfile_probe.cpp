// Writes a known set of figures as the metrics file, the way the service does, for the test
// that lets node_exporter read it.
//
//   metrics_textfile_probe PATH RECEIVERS [FORBIDDEN_FOLDER...]
//
// RECEIVERS: how many receivers to show (SSRC 1000 + i, 1/256 more loss and 1 ms more jitter
// each). Exit status 0 when written; 1 with the reason on stderr when refused or failed.
#include <cstdio>
#include <string>
#include <vector>

#include "common/metrics_text.h"
#include "platform/textfile_writer.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PATH RECEIVERS [FORBIDDEN_FOLDER...]\n", argv[0]);
    return 2;
  }
  MetricsFigures f;
  f.states = {"Off", "Streaming", "Waiting", "Silent", "Fallback"};
  f.state = "Streaming";
  f.levelRmsDbfs = -20.5;
  f.levelPeakDbfs = -6;
  f.silentSeconds = 0;
  f.packetsSent = 180000;
  f.octetsSent = 180000ull * 160;
  f.streamLosses = 1;
  f.fallbackActive = false;
  const int receivers = std::stoi(argv[2]);
  for (int i = 0; i < receivers; ++i)
    f.receivers.push_back({static_cast<std::uint32_t>(1000 + i), (i + 1) / 256.0, (i + 1) / 1000.0});
  f.startTimeSeconds = 1700000000.5;

  TextfileWriter::Config config;
  config.path = argv[1];
  for (int i = 3; i < argc; ++i) config.forbiddenFolders.push_back(argv[i]);
  const TextfileResult r = TextfileWriter(config).Write(MetricsText(f));
  if (!r.Ok()) {
    std::fprintf(stderr, "%s\n", r.reason.c_str());
    return 1;
  }
  return 0;
}
