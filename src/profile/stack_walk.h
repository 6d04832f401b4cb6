// The stack walk of the SIGPROF handler: the interrupted instruction, then
// the return addresses up the frame-pointer chain. Through code built without
// frame pointers (SQLite, libc) it scans the stack for the next return
// address into our own code and picks the chain up again there.
//
// A StackWalker is made on the thread that starts sampling, the main thread:
// it records where code is loaded and the top of that thread's stack, which
// a signal handler cannot find for the main thread. After that it is only
// read. capture() is async-signal-safe: no allocation, no lock, and every
// stack word is checked to lie in the interrupted stack (or probed through a
// pipe) before it is read.
#pragma once

#include <pthread.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "sample_table.h"

namespace fgload {

inline constexpr std::size_t kMaxCodeRanges = 64;

struct CodeRange {
  std::uintptr_t low;
  std::uintptr_t high;
};

// What the walk reads.
struct WalkState {
  int probeRead = -1;
  int probeWrite = -1;
  std::uintptr_t pageSize = 4096;
  // The thread that started sampling (the main thread, whose control block
  // is not on its stack) and the top of its stack.
  pthread_t starter{};
  std::uintptr_t starterStackTop = 0;
  // Code loaded at start; the first range is the executable's own, which
  // keeps frame pointers.
  CodeRange code[kMaxCodeRanges]{};
  std::size_t codeRanges = 0;
};

class StackWalker {
 public:
  StackWalker();
  ~StackWalker();
  StackWalker(const StackWalker&) = delete;
  StackWalker& operator=(const StackWalker&) = delete;

  // False when the probe pipe could not be opened; capture() must not run then.
  bool ok() const { return state_.probeRead >= 0; }

  // Fills frames (room for kMaxStackDepth) with the stack that `context`
  // was interrupted in, innermost first; returns how many it filled.
  std::uint32_t capture(const ucontext_t& context, std::uintptr_t* frames) const;

 private:
  WalkState state_;
};

}  // namespace fgload
