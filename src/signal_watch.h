// Every signal that would end the process by default (interrupt,
// termination, hang-up, a closed standard output, quit, CPU-time limit, user
// and timer signals, real-time signals ...) ends it by that same signal, but
// only after the open transaction has been rolled back and any COMMIT that
// is writing has finished. SIGKILL and SIGSTOP cannot be caught; SIGPROF
// belongs to the profiler; signals the kernel raises for a fault in a thread
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) keep their own
// action.
#pragma once

namespace fgload {

// Call on the main thread before any other thread starts: blocks the watched
// signals (those whose inherited action is the default; ignored ones stay
// ignored) so that every later thread inherits the mask, and starts the
// thread that waits for them. Also ignores SIGXFSZ (when at its default), so
// that a file-size limit fails a write inside SQLite instead of killing the
// process mid-write.
void startSignalWatcher();

// Whether `sig` has its default action here (not ignored, not handled).
bool atDefaultAction(int sig);

}  // namespace fgload
