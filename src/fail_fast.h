// The one failure rule: an error from any thread ends the whole process at
// once. Before it ends, the registered clean-ups run, so that an open
// transaction is rolled back rather than left half-written in the file.
#pragma once

#include <string>

#include "error.h"

namespace fgload {

using FailHook = void (*)(void* context);

struct FailHookSlot {
  FailHook hook = nullptr;
  void* context = nullptr;
};

// Stops the process now: the clean-ups, then "panic: " and `text` on
// standard error, a blank line, a trace of this thread (one frame a line,
// C++ names demangled), exit status 2.
[[noreturn]] void failFast(const std::string& text);

// Stops the process, as failFast(), when `err` holds an error.
void checkErr(const Error& err);

// The clean-up of whoever holds an open transaction; it runs on the failing
// thread, whichever that is, and the hook's lock is never released afterwards
// (the process ends with it held), so that it cannot be cleared under a
// running clean-up. Pass nullptr to clear; once cleared, it never runs.
void setFailHook(FailHook hook, void* context);

// Puts `hook` in place of the current one and returns that one, so that a
// clean-up of shorter life (an index build's) can stand in for it, run it
// after its own, and put it back. Waits, as setFailHook, while a hook runs.
FailHookSlot swapFailHook(FailHook hook, void* context);

// A clean-up that runs only when the failure is on the calling thread, before
// the report (the driver completes the CPU profile this way).
void setOwnThreadFailHook(FailHook hook, void* context);

// Runs the fail hook, then ends the process by `sig` with its default action.
[[noreturn]] void dieBySignal(int sig);

}  // namespace fgload
