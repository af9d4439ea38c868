// Writes the service's metrics file for node_exporter's textfile collector every 15 s.
//
// A timer on the service thread's loop, with no thread of its own: the loop sleeps until
// NextDue() (or a request) and then calls PublishIfDue(). A write that fails (a link in the
// file's place, the folder missing, a full disk) is tried again 15 s later; each kind of
// failure gives one log line until a write succeeds again, and none ends the service.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/textfile_writer.h"

class MetricsPublisher {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{15};

  struct Config {
    std::vector<std::string> forbiddenFolders;  // the service's own folders: settings, logs, program
  };
  using TextSource = std::function<std::string()>;
  using LogLine = std::function<void(const std::string&)>;

  // text: the metrics text of the moment; log: writes one line to the service's log.
  MetricsPublisher(Config config, TextSource text, LogLine log);

  // The file the settings name (at the start and after each reload); empty: none. A new path
  // is written at once, with one log line: that it is written, or why it cannot be now (then
  // it is tried every 15 s). One that may never be written (not absolute, not ending in
  // ".prom", inside the service's own folders) is refused with one log line, and then none is
  // written.
  void Configure(const std::string& path, Clock::time_point now);
  // When the next write is due; Clock::time_point::max() while no file is written.
  Clock::time_point NextDue() const { return due_; }
  // Writes the file when its time has come at now, and sets the next time.
  void PublishIfDue(Clock::time_point now);

private:
  void Publish();
  // One log line for a kind of failure not told since the last good write.
  void Failed(const TextfileResult& result);

  const Config config_;
  const TextSource text_;
  const LogLine log_;
  std::string path_;                      // as configured, also when refused
  std::optional<TextfileWriter> writer_;  // none: no file is written
  std::set<TextfileProblem> logged_;      // failures logged since the last good write
  Clock::time_point due_ = Clock::time_point::max();
};
