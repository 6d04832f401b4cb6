#include "fail_fast.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "write_all.h"

namespace fgload {

namespace {

// Never unlocked once the process starts to die: a second failure on another
// thread waits here until the first has ended the process.
std::mutex dyingMutex;
// Held from the moment the hook runs until the end, so that the store cannot
// clear it (and close the connection) under a running rollback.
std::mutex hookMutex;
FailHookSlot failHook;
FailHookSlot ownThreadHook;
std::thread::id ownThreadHookOwner;

// The report goes straight to standard error; a failure to write it changes
// nothing.
void report(std::string_view text) { writeAll(STDERR_FILENO, text); }

void runFailHook() {
  hookMutex.lock();
  if (failHook.hook != nullptr) failHook.hook(failHook.context);
}

// "binary(symbol+0x1f) [0x...]" with the symbol demangled, when it is a
// C++ name; any other frame as it is.
std::string readableFrame(const char* frame) {
  std::string text = frame;
  const std::size_t open = text.rfind('(');  // the binary's path may hold one too
  const std::size_t end = open == std::string::npos ? open : text.find_first_of("+)", open);
  if (end == std::string::npos || end == open + 1) return text;
  const std::string symbol = text.substr(open + 1, end - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                       &std::free);
  if (status != 0 || !readable) return text;
  return text.replace(open + 1, symbol.size(), readable.get());
}

void writeTrace() {
  char name[32] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::string header = "thread ";
  header += name;
  header += ":\n";
  report(header);
  void* frames[64];
  int depth = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, depth), &std::free);
  if (!symbols) {
    // Out of memory: the raw frames are better than none.
    backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    return;
  }
  std::string trace;
  for (int i = 0; i < depth; ++i) {
    trace += readableFrame(symbols.get()[i]);
    trace += '\n';
  }
  report(trace);
}

}  // namespace

void setFailHook(FailHook hook, void* context) {
  std::lock_guard lock(hookMutex);
  failHook = {hook, context};
}

FailHookSlot swapFailHook(FailHook hook, void* context) {
  std::lock_guard lock(hookMutex);
  const FailHookSlot previous = failHook;
  failHook = {hook, context};
  return previous;
}

void setOwnThreadFailHook(FailHook hook, void* context) {
  std::lock_guard lock(hookMutex);
  ownThreadHook = {hook, context};
  ownThreadHookOwner = std::this_thread::get_id();
}

void checkErr(const Error& err) {
  if (err) failFast(*err);
}

void failFast(const std::string& text) {
  dyingMutex.lock();
  {
    // Read the slot under the lock, run it outside: the profile hook may be
    // slow and takes no part in the rollback.
    FailHookSlot own;
    {
      std::lock_guard lock(hookMutex);
      if (ownThreadHookOwner == std::this_thread::get_id()) own = ownThreadHook;
    }
    if (own.hook != nullptr) own.hook(own.context);
  }
  runFailHook();
  report("panic: " + text + "\n\n");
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
