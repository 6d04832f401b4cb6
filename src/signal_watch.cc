#include "signal_watch.h"

#include <pthread.h>

#include <csignal>

#include "fail_fast.h"
#include "thread_start.h"

namespace fgload {

bool atDefaultAction(int sig) {
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
}

void startSignalWatcher() {
  if (atDefaultAction(SIGXFSZ)) ::signal(SIGXFSZ, SIG_IGN);

  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU, SIGSTKFLT,
                  SIGIO, SIGPWR}) {
    if (atDefaultAction(sig)) sigaddset(&watched, sig);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    if (atDefaultAction(sig)) sigaddset(&watched, sig);
  }
  if (sigisemptyset(&watched)) return;
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);

  startThread("signals", [watched] {
    int sig = 0;
    while (sigwait(&watched, &sig) != 0) {
    }
    dieBySignal(sig);
  }).detach();
}

}  // namespace fgload
