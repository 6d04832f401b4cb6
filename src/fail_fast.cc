#include "fail_fast.h"

#include <csignal>
#include <execinfo.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "console.h"

namespace fgload {

namespace {

struct HookSlot {
  FailHook hook = nullptr;
  void* context = nullptr;
};

// Never unlocked once the process starts to die: a second failure on another
// thread waits here until the first has ended the process.
std::mutex dyingMutex;
// Held from the moment the hook runs until the end, so that the store cannot
// clear it (and close the connection) under a running rollback.
std::mutex hookMutex;
HookSlot failHook;
HookSlot ownThreadHook;
std::thread::id ownThreadHookOwner;

void runFailHook() {
  hookMutex.lock();
  if (failHook.hook != nullptr) failHook.hook(failHook.context);
}

void writeTrace() {
  char name[32] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::string header = "thread ";
  header += name;
  header += ":\n";
  writeErr(header);
  void* frames[64];
  int depth = backtrace(frames, 64);
  backtrace_symbols_fd(frames, depth, STDERR_FILENO);
}

}  // namespace

void setFailHook(FailHook hook, void* context) {
  std::lock_guard lock(hookMutex);
  failHook = {hook, context};
}

void setOwnThreadFailHook(FailHook hook, void* context) {
  std::lock_guard lock(hookMutex);
  ownThreadHook = {hook, context};
  ownThreadHookOwner = std::this_thread::get_id();
}

void checkErr(const Error& err) {
  if (!err) return;
  dyingMutex.lock();
  {
    // Read the slot under the lock, run it outside: the profile hook may be
    // slow and takes no part in the rollback.
    HookSlot own;
    {
      std::lock_guard lock(hookMutex);
      if (ownThreadHookOwner == std::this_thread::get_id()) own = ownThreadHook;
    }
    if (own.hook != nullptr) own.hook(own.context);
  }
  runFailHook();
  writeErr("panic: " + *err + "\n\n");
  writeTrace();
  ::_exit(2);
}

void dieBySignal(int sig) {
  dyingMutex.lock();
  runFailHook();
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::raise(sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  // Reached only if the signal did not end the process.
  ::_exit(128 + sig);
}

}  // namespace fgload
