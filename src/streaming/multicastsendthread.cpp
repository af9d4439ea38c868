/*
 * Runs one stream run on a thread of its own. CreateIt stores the settings and a single multicast
 * destination, then starts Execute. Execute creates the streamer and polls until the streamer
 * finishes, the service sets lstopped, or terminated_ is set. It then asks the streamer to stop,
 * waits for lfinished and terminates it. lsendfinished is set last, and the destructor joins the
 * thread before releasing the streamer.
 */
#include "streaming/multicastsendthread.h"

#include <chrono>
#include <exception>

#include "common/vxlogging.h"

namespace {

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The controller polls its flags more often than the service polls it: a restart waits for
// the old stream to end before the new one starts, and every poll adds to that gap.
constexpr int kWatchPollMs = 20;
constexpr int kFinishPollMs = 5;

}  // namespace

std::unique_ptr<TMultiCastSendThread> TMultiCastSendThread::CreateIt(
    const std::string& multicastip, std::int32_t multicastport, const std::string& interfaceip,
    std::int32_t ttl, TPCMAudioFormat audioformat, const std::string&, bool enabledsp,
    std::int32_t amplification, bool, TStreamEnvironment environment) {
  std::unique_ptr<TMultiCastSendThread> t(new TMultiCastSendThread());
  t->environment_ = std::move(environment);
  t->Log("Creating multicast thread");
  t->lenabledsp = enabledsp;
  t->lamplification = amplification;
  t->laudioformat = audioformat;
  TAISMulticastRec dest;
  dest.host = multicastip;
  dest.port = multicastport;
  dest.interfaceip = interfaceip;
  dest.audioformat = audioformat;
  dest.ttl = ttl;
  t->liveplayerlist.push_back(dest);
  t->lsendfinished = false;
  t->lstopped = false;
  // The thread starts only after every field is set. It holds a raw pointer, and the destructor's
  // join keeps the object alive while it runs.
  t->thread_ = std::thread([p = t.get()] { p->Execute(); });
  return t;
}

TMultiCastSendThread::~TMultiCastSendThread() {
  // Setting terminated_ ends Execute's watch loop, so the join can return once the streamer has
  // finished.
  terminated_ = true;
  if (thread_.joinable()) thread_.join();
  // Joins the streamer's thread, which may still be closing its capture device.
  lrtps.reset();
}

void TMultiCastSendThread::Terminate() { terminated_ = true; }

void TMultiCastSendThread::Log(const std::string& line) const {
  if (environment_.log)
    environment_.log(line);
  else
    WriteLog(line);
}

void TMultiCastSendThread::Execute() {
  Log("Creating multicast thread. Amplification: " + std::to_string(lamplification) +
      " Format: " + TAudioInputStreamer::FormatName(laudioformat));
  try {
    // A throwing CreateStream leaves lrtps null, and Execute still reaches lsendfinished, so the
    // service's poll sees the run end.
    lrtps = TAudioInputStreamer::CreateStream(liveplayerlist, "", 0, laudioformat, 0, lenabledsp,
                                              lamplification, environment_);
  } catch (const std::exception& e) {
    Log(std::string("Creating the stream failed: ") + e.what());
  } catch (...) {
    Log("Creating the stream failed");
  }
  if (lrtps) {
    while (!lrtps->lfinished && !lstopped && !terminated_) Sleep(kWatchPollMs);
  }
  Log("Shutting down multicast thread");
  if (lrtps) {
    // The streamer is asked to stop and allowed to finish before Terminate is called.
    lrtps->lstopped = true;
    while (!lrtps->lfinished) Sleep(kFinishPollMs);
    lrtps->Terminate();
  }
  // This is set only after the streamer is done, so the service may then replace the controller.
  lsendfinished = true;
  Log("Exiting multicast thread");
}
