// The signal side of the CPU profiler: a SIGPROF every 10 ms of the
// process's CPU time, and the interrupted thread's stack counted into a
// fixed table from the handler.
//
// This module owns SIGPROF and the ITIMER_PROF timer alone: nothing else in
// the process may install a SIGPROF action or set that timer. Its handler is
// async-signal-safe (no allocation, no lock; errno is kept), and runs on
// every thread, whichever the timer's signal lands on. Start and stop from
// the main thread: the stack walk learns that thread's stack at the start.
#pragma once

#include "sample_table.h"

namespace fgload {

// Reserves the table, installs the handler and arms the timer. False when
// any of that failed; nothing is left installed then.
bool startStackSampling();

// Disarms the timer, puts back the previous SIGPROF action, waits for any
// handler still running, and returns what was counted. Empty when sampling
// was not running.
SampledStacks stopStackSampling();

}  // namespace fgload
