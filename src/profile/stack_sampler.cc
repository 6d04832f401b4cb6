#include "stack_sampler.h"

#include <sched.h>
#include <sys/time.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>

#include "stack_walk.h"

namespace fgload {

namespace {

constexpr suseconds_t kPeriodMicros = 10'000;

// What the handler uses; published to it through `active`.
struct Session {
  SampleTable table;
  StackWalker walker;
  struct sigaction previous {};
};

std::mutex controlMutex;
std::unique_ptr<Session> session;  // under controlMutex
std::atomic<Session*> active{nullptr};
std::atomic<int> inFlight{0};

void onProfSignal(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  inFlight.fetch_add(1);
  if (Session* running = active.load()) {
    std::uintptr_t frames[kMaxStackDepth];
    const std::uint32_t depth = running->walker.capture(*static_cast<const ucontext_t*>(context), frames);
    running->table.count(frames, depth);
  }
  inFlight.fetch_sub(1);
  errno = savedErrno;
}

bool setTimer(suseconds_t micros) {
  itimerval timer{};
  timer.it_interval.tv_usec = micros;
  timer.it_value.tv_usec = micros;
  return ::setitimer(ITIMER_PROF, &timer, nullptr) == 0;
}

// Back to the action found at start. Ignoring the signal first discards a
// SIGPROF already pending, which the default action would end the process with.
void restoreAction(const struct sigaction& previous) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPROF, &ignore, nullptr);
  ::sigaction(SIGPROF, &previous, nullptr);
}

}  // namespace

bool startStackSampling() {
  std::lock_guard lock(controlMutex);
  if (session) return false;
  auto fresh = std::make_unique<Session>();
  if (!fresh->table.ok() || !fresh->walker.ok()) return false;

  struct sigaction action {};
  action.sa_sigaction = onProfSignal;
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  active.store(fresh.get());
  if (::sigaction(SIGPROF, &action, &fresh->previous) != 0) {
    active.store(nullptr);
    return false;
  }
  if (!setTimer(kPeriodMicros)) {
    restoreAction(fresh->previous);
    active.store(nullptr);
    while (inFlight.load() != 0) sched_yield();
    return false;
  }
  session = std::move(fresh);
  return true;
}

SampledStacks stopStackSampling() {
  std::lock_guard lock(controlMutex);
  if (!session) return {};
  setTimer(0);
  restoreAction(session->previous);
  active.store(nullptr);
  // A handler that read `active` before it was cleared is counted here.
  while (inFlight.load() != 0) sched_yield();
  SampledStacks result = session->table.read();
  session.reset();
  return result;
}

}  // namespace fgload
