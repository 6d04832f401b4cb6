// A sampling CPU profiler for the whole process, writing pprof profiles.
//
// While it runs it owns SIGPROF and the ITIMER_PROF timer (stack_sampler.h):
// nothing else in the process may use them. Start and stop it from the main
// thread; one profile at a time.
#pragma once

#include <string>

#include "error.h"

namespace fgload {

// Starts sampling every thread's CPU time at 100 Hz. Nothing is written to
// `fd` until stopCpuProfile(); `path` names the file in error texts.
void startCpuProfile(int fd, std::string path);

// Stops sampling and writes the whole gzip-compressed profile to the
// descriptor given to startCpuProfile(); returns once it is written, with
// the error ("write PATH: ...") when it could not be written completely. Does
// nothing when profiling is not running.
Error stopCpuProfile();

}  // namespace fgload
