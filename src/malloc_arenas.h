// The C library's heap, set up for this process before any thread starts.
#pragma once

#include <cstdint>

namespace fgload {

// Bounds glibc's per-thread arenas. Each new arena reserves 64 MiB of address
// space; under an address-space limit (ulimit -v) that reservation fails and
// every allocation of that thread then falls back to an mmap of its own, which
// made a load crawl. Our threads allocate little (batches are recycled), so a
// few shared arenas cost nothing. Call first in main.
void limitMallocArenas();

// The process's address-space limit in bytes (ulimit -v); 0 for none.
std::int64_t addressSpaceLimit();

}  // namespace fgload
