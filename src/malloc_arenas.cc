#include "malloc_arenas.h"

#include <malloc.h>

namespace fgload {

namespace {

// The main arena and one more: the reader and the writer, the busy threads,
// need not share a lock.
constexpr int kArenas = 2;

}  // namespace

void limitMallocArenas() {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, kArenas);
#endif
}

}  // namespace fgload
