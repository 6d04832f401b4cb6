#include "malloc_arenas.h"

#include <malloc.h>
#include <sys/resource.h>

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

std::int64_t addressSpaceLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::int64_t>(limit.rlim_cur);
}

}  // namespace fgload
