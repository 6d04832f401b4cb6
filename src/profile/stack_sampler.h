// The signal side of the CPU profiler: a SIGPROF every 10 ms of the
// process's CPU time, and the interrupted thread's stack counted into a
// fixed table from the handler.
#pragma once

#include <cstdint>
#include <vector>

namespace fgload {

// One distinct stack and how many samples hit it. frames[0] is the
// interrupted instruction; each later entry is a return address less one, so
// that it falls inside the call instruction.
struct StackCount {
  std::vector<std::uintptr_t> frames;
  std::uint64_t count = 0;
};

struct SampledStacks {
  std::vector<StackCount> stacks;
  std::uint64_t overflow = 0;  // samples that found the table full
};

// Reserves the table, installs the handler and arms the timer. False when
// any of that failed; nothing is left installed then.
bool startStackSampling();

// Disarms the timer, puts back the previous SIGPROF action, waits for any
// handler still running, and returns what was counted. Empty when sampling
// was not running.
SampledStacks stopStackSampling();

}  // namespace fgload
