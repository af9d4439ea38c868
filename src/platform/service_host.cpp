#include "platform/service_host.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace {

sigset_t ServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void BlockServiceSignals() {
  const sigset_t set = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockServiceSignals() {
  const sigset_t set = ServiceSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int RunServiceHost(const std::function<void(ServiceHost&)>& body) {
  // Every thread started from here on inherits the blocked set, so the signals reach only
  // the sigtimedwait below.
  BlockServiceSignals();
  const sigset_t signals = ServiceSignals();
  signal(SIGPIPE, SIG_IGN);

  ServiceHost host;
  std::atomic<bool> bodyDone{false};
  std::thread service([&] {
    body(host);
    bodyDone = true;
  });

  // Waits for a signal, or for the body to finish on its own (checked every 100 ms).
  const timespec tick{0, 100 * 1000 * 1000};
  while (!bodyDone) {
    siginfo_t info;
    switch (sigtimedwait(&signals, &info, &tick)) {
      case SIGTERM:
      case SIGINT:
        host.Terminate();
        break;
      case SIGHUP:
        host.RequestReload();
        break;
      default:  // SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM: taken and ignored; or the tick
        break;
    }
  }
  service.join();
  return host.ExitCode();
}
