// Interrupt, termination, hang-up and a closed standard output end the
// process by their own signal, but only after the open transaction has been
// rolled back: with the journal in memory, dying mid-transaction can leave
// the database file malformed.
#pragma once

namespace fgload {

// Call on the main thread before any other thread starts: blocks the watched
// signals (those whose inherited action is the default; ignored ones stay
// ignored) so that every later thread inherits the mask, and starts the
// thread that waits for them. Also ignores SIGXFSZ (when at its default), so
// that a file-size limit fails a write inside SQLite instead of killing the
// process mid-write.
void startSignalWatcher();

}  // namespace fgload
