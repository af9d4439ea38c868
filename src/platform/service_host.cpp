#include "platform/service_host.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace {

// Sent by the service thread to the signal thread when the body has returned: it ends the
// signal thread's wait. Taken like any other SIGUSR1, which the host ignores.
constexpr int kBodyReturnedSignal = SIGUSR1;

sigset_t ServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void ServiceHost::OnReloadRequest(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(reloadLock_);
  onReload_ = std::move(handler);
  if (onReload_ && reloadPending_) {
    reloadPending_ = false;
    onReload_();
  }
}

void ServiceHost::RequestReload() {
  std::lock_guard<std::mutex> lock(reloadLock_);
  if (onReload_)
    onReload_();
  else
    reloadPending_ = true;
}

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
  // the sigwaitinfo below.
  BlockServiceSignals();
  const sigset_t signals = ServiceSignals();
  signal(SIGPIPE, SIG_IGN);

  ServiceHost host;
  std::atomic<bool> bodyReturned{false};
  const pthread_t signalThread = pthread_self();
  std::jthread service([&] {
    body(host);
    bodyReturned = true;
    pthread_kill(signalThread, kBodyReturnedSignal);
  });

  // Sleeps until a signal comes; the body's return comes as one too.
  while (!bodyReturned) {
    siginfo_t info;
    switch (sigwaitinfo(&signals, &info)) {
      case SIGTERM:
      case SIGINT:
        host.Terminate();
        break;
      case SIGHUP:
        host.RequestReload();
        break;
      default:  // SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM: taken and ignored
        break;
    }
  }
  service.join();
  return host.ExitCode();
}
