// Placeholder until the streamer lands: a run that ends as soon as it is asked to.
#include "streaming/multicastsendthread.h"

#include <chrono>

std::unique_ptr<TMultiCastSendThread> TMultiCastSendThread::CreateIt(
    const std::string&, std::int32_t, const std::string&, std::int32_t, TPCMAudioFormat,
    const std::string&, bool, std::int32_t, bool) {
  std::unique_ptr<TMultiCastSendThread> t(new TMultiCastSendThread());
  t->thread_ = std::thread([p = t.get()] { p->Execute(); });
  return t;
}

TMultiCastSendThread::~TMultiCastSendThread() {
  terminated_ = true;
  if (thread_.joinable()) thread_.join();
}

void TMultiCastSendThread::Terminate() { terminated_ = true; }

void TMultiCastSendThread::Execute() {
  while (!lstopped && !terminated_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  lsendfinished = true;
}
