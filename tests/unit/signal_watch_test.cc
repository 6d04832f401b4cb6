// Which signals the watcher takes over. Outside a COMMIT a watched signal
// and the default action leave the same file behind, so the end-to-end
// tests cannot tell a signal dropped from the list; the blocked mask can.
#include "signal_watch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace {

bool blocked(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

// Runs in a child: the watcher stays with the process that started it.
[[noreturn]] void watchAndReport() {
  ::signal(SIGUSR2, SIG_IGN);  // inherited as ignored: must stay so
  fgload::startSignalWatcher();
  int wrong = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGALRM, SIGVTALRM, SIGXCPU, SIGSTKFLT, SIGIO,
                  SIGPWR, SIGRTMIN, SIGRTMAX}) {
    if (!blocked(sig)) {
      std::fprintf(stderr, "not watched: %d\n", sig);
      ++wrong;
    }
  }
  // The profiler's, the faults', an ignored one, and one that ends nothing.
  for (int sig : {SIGPROF, SIGSEGV, SIGBUS, SIGABRT, SIGUSR2, SIGCHLD}) {
    if (blocked(sig)) {
      std::fprintf(stderr, "watched: %d\n", sig);
      ++wrong;
    }
  }
  ::_exit(wrong == 0 ? 0 : 1);
}

TEST(SignalWatch, TakesEverySignalThatWouldEndTheProcessAndNoOther) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(watchAndReport(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
