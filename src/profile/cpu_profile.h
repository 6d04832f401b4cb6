// A sampling CPU profiler for the whole process, writing pprof profiles.
//
// While it runs it owns SIGPROF and the ITIMER_PROF timer (stack_sampler.h):
// nothing else in the process may use them. Start and stop it from the main
// thread; one profile at a time.
#pragma once

namespace fgload {

// Starts sampling every thread's CPU time at 100 Hz. Nothing is written to
// `fd` until stopCpuProfile().
void startCpuProfile(int fd);

// Stops sampling and writes the whole gzip-compressed profile to the
// descriptor given to startCpuProfile(); returns once it is written. Does
// nothing when profiling is not running.
void stopCpuProfile();

}  // namespace fgload
