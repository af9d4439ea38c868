#include "platform/servicehost.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

int RunServiceHost(const std::function<void(TServiceHost&)>& body) {
  // Every thread started from here on inherits the blocked set, so the signals reach only
  // the sigtimedwait below.
  BlockStopSignals();
  const sigset_t stopSignals = StopSignals();
  signal(SIGPIPE, SIG_IGN);

  TServiceHost host;
  std::atomic<bool> bodyDone{false};
  std::thread service([&] {
    body(host);
    bodyDone = true;
  });

  // Waits for a stop signal, or for the body to finish on its own (checked every 100 ms).
  const timespec tick{0, 100 * 1000 * 1000};
  while (!bodyDone) {
    siginfo_t info;
    if (sigtimedwait(&stopSignals, &info, &tick) > 0) host.Terminate();
  }
  service.join();
  return host.ExitCode();
}
