#include "streaming/stream_supervisor.h"

#include <cstdio>
#include <exception>

#include "common/log.h"
#include "platform/capture.h"

namespace {

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The controller polls its flags more often than the service polls it: a restart waits for
// the old stream to end before the new one starts, and every poll adds to that gap.
constexpr int kWatchPollMs = 20;
constexpr int kFinishPollMs = 5;
// A stream that has sent no packet for this long reads as waiting.
constexpr auto kQuietLimit = std::chrono::seconds(1);

}  // namespace

std::unique_ptr<StreamSupervisor> StreamSupervisor::CreateIt(
    const std::string& multicastip, std::int32_t multicastport, const std::string& interfaceip,
    std::int32_t ttl, AudioFormatCode audioformat, const std::string&, bool enabledsp,
    std::int32_t amplification, bool, StreamEnvironment environment) {
  std::unique_ptr<StreamSupervisor> t(new StreamSupervisor());
  t->environment_ = std::move(environment);
  t->Log("Creating multicast thread");
  t->lenabledsp = enabledsp;
  t->lamplification = amplification;
  t->laudioformat = audioformat;
  StreamDestination dest;
  dest.host = multicastip;
  dest.port = multicastport;
  dest.interfaceip = interfaceip;
  dest.audioformat = audioformat;
  dest.ttl = ttl;
  t->liveplayerlist.push_back(dest);
  t->lsendfinished = false;
  t->lstopped = false;
  CurrentStreamState = ssWaiting;
  t->thread_ = std::thread([p = t.get()] { p->Execute(); });
  return t;
}

StreamSupervisor::~StreamSupervisor() {
  terminated_ = true;
  if (thread_.joinable()) thread_.join();
  lrtps.reset();
}

void StreamSupervisor::Terminate() { terminated_ = true; }

void StreamSupervisor::Log(const std::string& line) const {
  if (environment_.log)
    environment_.log(line);
  else
    WriteLog(line);
}

void StreamSupervisor::StreamLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(heldMutex_);
  if (holding_)
    held_.push_back(line);
  else
    Log(line);
}

void StreamSupervisor::ReleaseHeldLines(bool write) {
  std::lock_guard<std::mutex> lock(heldMutex_);
  if (write)
    for (const std::string& line : held_) Log(line);
  held_.clear();
  holding_ = false;
}

void StreamSupervisor::Execute() {
  Log("Creating multicast thread. Amplification: " + std::to_string(lamplification) +
      " Format: " + StreamRun::FormatName(laudioformat));
  bool retry = false;
  for (;;) {
    const Clock::time_point attempt = Clock::now();
    const RunEnd end = RunStream(retry);
    if (end.stopped) break;
    CurrentStreamState = ssWaiting;
    const Clock::time_point now = Clock::now();
    Clock::time_point due;
    if (end.delivered || !outageStart_) {
      outageStart_ = now;
      failedRetries_ = 0;
      Log("Stream lost (" + end.reason + "), trying again");
      due = now + kRetryPause;
    } else {
      if (++failedRetries_ <= kLoggedRetries)
        Log("Stream still lost (" + end.reason + ")" +
            (failedRetries_ == kLoggedRetries ? ", trying again without further lines" : ""));
      due = attempt + (now - *outageStart_ < kLateRetryAfter ? kRetryPause : kLateRetryPause);
    }
    retry = true;
    if (!PauseUntil(due)) {
      Log("Shutting down multicast thread");
      break;
    }
  }
  CurrentStreamState = ssOff;
  lsendfinished = true;
  Log("Exiting multicast thread");
}

bool StreamSupervisor::PauseUntil(Clock::time_point due) {
  const auto stop = [this] { return StopRequested(); };
  // A sign that the device is back ends the pause at once.
  if (environment_.waitForDevice)
    environment_.waitForDevice(due, stop);
  else
    WaitForCaptureChange(due, stop);
  return !StopRequested();
}

void StreamSupervisor::Delivering() {
  ReleaseHeldLines(true);
  if (!outageStart_) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f",
                std::chrono::duration<double>(Clock::now() - *outageStart_).count());
  Log(std::string("Stream back after ") + seconds + " s");
  outageStart_.reset();
}

StreamSupervisor::RunEnd StreamSupervisor::RunStream(bool holdLines) {
  RunEnd end;
  {
    std::lock_guard<std::mutex> lock(heldMutex_);
    holding_ = holdLines;
  }
  StreamEnvironment env = environment_;
  env.log = [this](const std::string& line) { StreamLine(line); };
  try {
    lrtps = StreamRun::CreateStream(liveplayerlist, "", 0, laudioformat, 0, lenabledsp,
                                              lamplification, env);
  } catch (const std::exception& e) {
    end.reason = std::string("creating the stream failed: ") + e.what();
  } catch (...) {
    end.reason = "creating the stream failed";
  }
  if (!lrtps) {
    ReleaseHeldLines(false);
    end.stopped = StopRequested();
    if (end.stopped) Log("Shutting down multicast thread");
    return end;
  }

  Clock::time_point lastChunk = Clock::now(), lastPacket = lastChunk;
  std::uint64_t chunks = 0, packets = 0;
  bool open = false;
  for (;;) {
    if (StopRequested()) {
      end.stopped = true;
      break;
    }
    if (lrtps->lfinished) {
      end.reason = lrtps->EndReason();
      break;
    }
    const Clock::time_point now = Clock::now();
    if (!open && lrtps->lcaptureopen) {
      open = true;
      lastChunk = now;
    }
    if (const std::uint64_t c = lrtps->lchunks; c != chunks) {
      chunks = c;
      lastChunk = now;
    }
    if (const std::uint64_t p = lrtps->lpackets; p != packets) {
      packets = p;
      lastPacket = now;
      if (!end.delivered) {
        end.delivered = true;
        Delivering();
      }
    }
    CurrentStreamState = end.delivered && now - lastPacket < kQuietLimit ? ssStreaming : ssWaiting;
    if (open && now - lastChunk > kSilentDeviceLimit) {
      end.reason = "the recording device delivered nothing for " +
                   std::to_string(kSilentDeviceLimit.count()) + " s";
      break;
    }
    Sleep(kWatchPollMs);
  }

  if (end.stopped) Log("Shutting down multicast thread");
  try {
    lrtps->lstopped = true;
    // The run has closed its device once lfinished is set: the next run may open it.
    while (!lrtps->lfinished) Sleep(kFinishPollMs);
    lrtps->Terminate();
  } catch (...) {
  }
  lrtps.reset();
  if (!end.delivered) ReleaseHeldLines(false);
  return end;
}
