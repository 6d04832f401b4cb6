// SQLite's busy timeout, in short steps, except that it gives up at once when
// the process is stopping: a COMMIT that waits for readers however long must
// not hold its connection from the rollback. Shared by the writer's
// connection and the index builder's.
#pragma once

#include <atomic>
#include <chrono>

namespace fgload {

struct BusyWait {
  std::atomic<bool> stopping{false};
  std::chrono::milliseconds timeout{0};
  std::chrono::steady_clock::time_point since{};  // the handler's first call for this lock
};

// A busy handler for sqlite3_busy_handler, its context a BusyWait.
int waitWhileBusy(void* busyWait, int tries);

}  // namespace fgload
