// A sampling CPU profiler for the whole process, writing pprof profiles.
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
