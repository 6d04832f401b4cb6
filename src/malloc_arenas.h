// The C library's heap, set up for this process before any thread starts.
#pragma once

namespace fgload {

// Bounds glibc's per-thread arenas. Each new arena reserves 64 MiB of address
// space; under an address-space limit (ulimit -v) that reservation fails and
// every allocation of that thread then falls back to an mmap of its own, which
// made a load crawl. Our threads allocate little (batches are recycled), so a
// few shared arenas cost nothing. Call first in main.
void limitMallocArenas();

}  // namespace fgload
