/*
 * Keeps one stream alive by running StreamRun after StreamRun on the supervisor's thread, each
 * from the same configuration. Each run's events arrive on the run's thread and update the status
 * board and the log. The run's own log lines pass through StreamLine, which holds them on retries
 * until that run delivers. After a run ends on its own, Execute decides whether a new outage began
 * or a retry failed, logs that, and waits on the retry timer. A stop request ends the loop and
 * leaves the board Off. lock_ guards what the supervisor's thread shares with the run's threads:
 * the end flag and reason, delivered_, the held lines, the retry timer and the retry count.
 */
#include "streaming/stream_supervisor.h"

#include <cstdio>
#include <exception>

#include "common/log.h"
#include "platform/capture.h"
#include "platform/event_log.h"

namespace {

// Fixed texts of the supervisor: its log lines.
constexpr const char* kCreatingLine = "Creating multicast thread";
constexpr const char* kCreatingFormatLine = "Creating multicast thread. Amplification: ";
constexpr const char* kShuttingDownLine = "Shutting down multicast thread";
constexpr const char* kExitingLine = "Exiting multicast thread";
constexpr const char* kLostLine = "Stream lost (";
constexpr const char* kLostEnd = "), trying again";
constexpr const char* kStillLostLine = "Stream still lost (";
constexpr const char* kStillLostLastEnd = "), trying again without further lines";
constexpr const char* kBackLine = "Stream back after ";
constexpr const char* kDeadAirLine = "Dead air: the recording device has been silent for ";
constexpr const char* kDeadAirEnd = " s";
constexpr const char* kSoundBackLine = "Sound back on the recording device";
constexpr const char* kFallbackLine = "Playing the fallback file";
constexpr const char* kFallbackDeviceLine = "Playing the fallback device";
constexpr const char* kMainBackLine = "Back to the recording device";

// Uses the environment's device wait when one is given, else the capture layer's. The constructor
// passes environment_ rather than its moved-from parameter; this works because environment_ is
// declared before retry_.
RetryTimer::DeviceWait DeviceWaitOf(const StreamEnvironment& environment) {
  if (environment.waitForDevice) return environment.waitForDevice;
  return [](RetryTimer::Clock::time_point until, std::stop_token stop) {
    return WaitForCaptureChange(until, std::move(stop));
  };
}

}  // namespace

StreamSupervisor::StreamSupervisor(StreamRunConfig config, StreamStatusBoard& status,
                                   StreamEnvironment environment)
    : config_(std::move(config)),
      status_(status),
      environment_(std::move(environment)),
      retry_(DeviceWaitOf(environment_)) {
  Log(kCreatingLine);
  // The board reads Waiting before the thread exists, so an owner never sees the previous state.
  status_.SetState(ssWaiting);
  thread_ = std::jthread([this](std::stop_token stop) { Execute(std::move(stop)); });
}

StreamSupervisor::~StreamSupervisor() { Stop(); }

// The joinable check makes a second call, such as the destructor's after an explicit Stop, do
// nothing.
void StreamSupervisor::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void StreamSupervisor::Log(const std::string& line) const {
  if (environment_.log)
    environment_.log(line);
  else
    WriteLog(line);
}

void StreamSupervisor::StreamLine(const std::string& line) {
  // Runs on the run's thread while the supervisor's thread may be releasing the held lines, hence
  // the lock.
  std::lock_guard<std::mutex> lock(lock_);
  if (holding_)
    held_.push_back(line);
  else
    Log(line);
}

void StreamSupervisor::ReleaseHeldLines(bool write) {
  std::lock_guard<std::mutex> lock(lock_);
  if (write)
    for (const std::string& line : held_) Log(line);
  held_.clear();
  holding_ = false;
}

// Loops run, classify the end, wait; the first run is not a retry, so its lines go straight to the
// log.
void StreamSupervisor::Execute(std::stop_token stop) {
  Log(kCreatingFormatLine + std::to_string(config_.amplification) + StreamRun::kFormatPart +
      StreamRun::FormatName(config_.format));
  bool retry = false;
  for (;;) {
    // Taken before the run starts, so AttemptFailed sees how long the whole failed attempt took.
    const Clock::time_point attempt = Clock::now();
    const RunEnd end = RunStream(retry, stop);
    if (end.stopped) break;
    status_.SetState(ssWaiting);
    status_.ClearFigures();
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(lock_);
      // A new outage begins when the run had delivered or no outage is open yet; for example, a
      // first run that never delivers. Otherwise it is one more failed retry of the open outage.
      if (end.delivered || !retry_.OutageStart()) {
        retry_.OutageBegins(now);
        failedRetries_ = 0;
        status_.AddLoss(end.reason);
        Log(kLostLine + end.reason + kLostEnd);
      } else {
        // With kLoggedRetries 3, failures 1 and 2 end in ")", failure 3 ends with the "without
        // further lines" text, and failures from 4 on log nothing.
        if (++failedRetries_ <= kLoggedRetries)
          Log(kStillLostLine + end.reason +
              (failedRetries_ == kLoggedRetries ? kStillLostLastEnd : ")"));
        retry_.AttemptFailed(attempt, now);
      }
    }
    // From now on each run's lines are held until it delivers.
    retry = true;
    // No run exists while the timer runs: nothing else touches it.
    if (!retry_.Wait(stop)) {
      Log(kShuttingDownLine);
      break;
    }
  }
  status_.SetState(ssOff);
  status_.ClearFigures();
  // Set only after the board is Off, so Finished() implies the final state is shown.
  finished_ = true;
  Log(kExitingLine);
}

void StreamSupervisor::OnDelivering() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Only a run's first delivering releases the held lines and closes the outage; a later one,
    // after quiet, only restores the sending state.
    if (!delivered_) {
      delivered_ = true;
      for (const std::string& line : held_) Log(line);
      held_.clear();
      holding_ = false;
      if (const auto start = retry_.OutageStart()) {
        char seconds[32];
        // The outage time is measured from OutageBegins with one decimal: 12.34 s is written "12.3
        // s".
        std::snprintf(seconds, sizeof seconds, "%.1f",
                      std::chrono::duration<double>(Clock::now() - *start).count());
        Log(std::string(kBackLine) + seconds + " s");
        retry_.OutageEnds();
      }
    }
  }
  // Set outside the lock; SendingState reads only the atomics.
  status_.SetState(SendingState());
}

StreamState StreamSupervisor::SendingState() const {
  // Fallback outranks dead air: a run that sends its fallback shows Fallback even while the main
  // source is silent.
  if (fallback_) return ssFallback;
  return silent_ ? ssSilent : ssStreaming;
}

void StreamSupervisor::OnFallback(FeedInput input) {
  const bool fallback = input != FeedInput::main;
  fallback_ = fallback;
  status_.SetSource(fallback ? StreamSource::fallback : StreamSource::main);
  Log(input == FeedInput::file ? kFallbackLine : input == FeedInput::device ? kFallbackDeviceLine : kMainBackLine);
  // Waiting is kept while the run is quiet or has not delivered; OnDelivering sets the sending
  // state later.
  if (status_.State() != ssWaiting) status_.SetState(SendingState());
}

void StreamSupervisor::OnDeadAir(bool silent, std::uint64_t seconds) {
  silent_ = silent;
  const std::string line =
      silent ? kDeadAirLine + std::to_string(seconds) + kDeadAirEnd : std::string(kSoundBackLine);
  Log(line);
  if (environment_.warn)
    environment_.warn(line);
  else
    WriteEventLogWarning(line);
  // Same rule as OnFallback.
  if (status_.State() != ssWaiting) status_.SetState(SendingState());
}

void StreamSupervisor::OnRunEnded(const std::string& reason) {
  std::lock_guard<std::mutex> lock(lock_);
  ended_ = true;
  endReason_ = reason;
  // Wakes RunStream's wait; ended_ is set under the lock so the wait cannot miss it.
  runEnded_.notify_all();
}

StreamSupervisor::RunEnd StreamSupervisor::RunStream(bool holdLines, std::stop_token stop) {
  RunEnd end;
  {
    // Resets the per-run shared state before the run exists, so its events never see values left
    // by the last run.
    std::lock_guard<std::mutex> lock(lock_);
    holding_ = holdLines;
    ended_ = false;
    endReason_.clear();
    delivered_ = false;
  }
  silent_ = false;
  fallback_ = false;
  StreamEnvironment env = environment_;
  // Routes the run's log lines through StreamLine, so they follow the holding rule.
  env.log = [this](const std::string& line) { StreamLine(line); };
  StreamRunEvents events;
  events.delivering = [this] { OnDelivering(); };
  // Quiet only drops the board to Waiting; delivering brings it back.
  events.quiet = [this] { status_.SetState(ssWaiting); };
  events.figures = [this](const StreamRunFigures& figures) {
    status_.SetFigures(figures, fallback_ ? StreamSource::fallback : StreamSource::main);
  };
  events.fallback = [this](FeedInput input) { OnFallback(input); };
  events.deadAir = [this](bool silent, std::uint64_t seconds) { OnDeadAir(silent, seconds); };
  events.ended = [this](const std::string& reason) { OnRunEnded(reason); };

  std::unique_ptr<StreamRun> run;
  try {
    // The constructor starts the run's thread and throws when it cannot. Any std::exception
    // becomes an ended-on-its-own reason, prefixed with kCreateFailed.
    run = std::make_unique<StreamRun>(config_, std::move(events), std::move(env));
  } catch (const std::exception& e) {
    end.reason = StreamRun::kCreateFailed + std::string(e.what());
  }
  // No run was created: its lines are dropped, and Execute counts this as an attempt that did not
  // deliver, unless a stop arrived meanwhile.
  if (!run) {
    ReleaseHeldLines(false);
    end.stopped = stop.stop_requested();
    if (end.stopped) Log(kShuttingDownLine);
    return end;
  }

  {
    std::unique_lock<std::mutex> lock(lock_);
    // Wakes when the run reports its end or when a stop is requested, whichever comes first.
    runEnded_.wait(lock, stop, [this] { return ended_; });
    end.stopped = stop.stop_requested();
    // After a stop the reason stays empty; Execute breaks without using it.
    if (!end.stopped) end.reason = endReason_;
  }
  if (end.stopped) Log(kShuttingDownLine);
  // Asks the run to stop (when it has not ended) and waits for it: its device is closed
  // once this returns, so the next run may open it.
  run.reset();
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Read after the run is gone, so no later delivering can change it.
    end.delivered = delivered_;
  }
  // A run that delivered had its lines written in OnDelivering; a run that did not has them
  // dropped here.
  if (!end.delivered) ReleaseHeldLines(false);
  return end;
}
