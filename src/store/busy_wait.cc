#include "store/busy_wait.h"

#include <sqlite3.h>

namespace fgload {

// The wait is measured on the clock, not in steps: on a loaded machine a
// step sleeps longer than asked.
int waitWhileBusy(void* busyWait, int tries) {
  constexpr int kStepMs = 5;
  auto* wait = static_cast<BusyWait*>(busyWait);
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) wait->since = now;
  if (wait->stopping.load() || now - wait->since >= wait->timeout) return 0;
  sqlite3_sleep(kStepMs);
  return 1;
}

}  // namespace fgload
