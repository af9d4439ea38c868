/*
 * Writes metrics text to a file on a fixed grid through TextfileWriter and logs failures without
 * repeating them. Configure switches to a new path, checks it and schedules the first write at the
 * given time; PublishIfDue, called with the current time, writes when due and moves the schedule
 * on. A present writer_ means publishing is on; logged_ holds the problem kinds already logged
 * since the last successful write.
 */
#include "service/metrics_publisher.h"

#include <utility>

namespace {

// Log lines of the publisher.
constexpr const char* kWritingLine = "Metrics: writing ";
constexpr const char* kEvery = " every 15 s";
constexpr const char* kNotUsedLine = "Metrics: TextfilePath \"";
constexpr const char* kNotUsedEnd = "\" is not used: ";
constexpr const char* kNoFileLine = "Metrics: no metrics file is written";
constexpr const char* kNotWrittenLine = "Metrics: ";
constexpr const char* kNotWrittenPart = " not written: ";
constexpr const char* kTryingAgain = "; trying again every 15 s";
constexpr const char* kWrittenAgainLine = "Metrics: written again to ";

// Refusals that no later write can overcome: the path itself is wrong.
bool NeverWritable(TextfileProblem problem) {
  // The other problems depend on the folder's or file's present state and may clear by themselves.
  return problem == TextfileProblem::notAbsolute || problem == TextfileProblem::wrongSuffix ||
         problem == TextfileProblem::forbidden;
}

}  // namespace

MetricsPublisher::MetricsPublisher(Config config, TextSource text, LogLine log)
    : config_(std::move(config)), text_(std::move(text)), log_(std::move(log)) {}

void MetricsPublisher::Configure(const std::string& path, Clock::time_point now) {
  // The same path keeps the schedule and the problems already logged.
  if (path == path_) return;
  const bool wasOn = writer_.has_value();
  path_ = path;
  writer_.reset();
  logged_.clear();
  due_ = Clock::time_point::max();
  if (path.empty()) {
    // "No file" is logged only when an active writer is switched off.
    if (wasOn) log_(kNoFileLine);
    return;
  }
  TextfileWriter writer({path, config_.forbiddenFolders});
  const TextfileResult check = writer.Check();
  // Such a path leaves writer_ empty, so nothing is written until another path is configured.
  if (NeverWritable(check.problem)) {
    log_(kNotUsedLine + path + kNotUsedEnd + check.reason);
    return;
  }
  // A failure that may pass is told now, once, and the writes go on trying.
  if (check.Ok())
    log_(kWritingLine + path + kEvery);
  else
    Failed(check);
  writer_.emplace(std::move(writer));
  // The first write happens at the next PublishIfDue call.
  due_ = now;
}

void MetricsPublisher::PublishIfDue(Clock::time_point now) {
  if (!writer_ || now < due_) return;
  Publish();
  // On the 15 s grid; after a stall, from now.
  due_ += kInterval;
  // For example, due at 0 s with a 15 s interval and called at 40 s after a stall: due becomes 15
  // s, which is not after 40 s, so the next write is at 55 s.
  if (due_ <= now) due_ = now + kInterval;
}

void MetricsPublisher::Publish() {
  const TextfileResult r = writer_->Write(text_());
  if (r.Ok()) {
    // Success after failures is logged once, and clearing the set lets later failures be logged
    // again.
    if (!logged_.empty()) log_(kWrittenAgainLine + path_);
    logged_.clear();
    return;
  }
  Failed(r);
}

void MetricsPublisher::Failed(const TextfileResult& result) {
  // insert reports a new element only the first time a problem kind is seen, so a different kind
  // of failure is still logged.
  if (logged_.insert(result.problem).second)
    log_(kNotWrittenLine + path_ + kNotWrittenPart + result.reason + kTryingAgain);
}
