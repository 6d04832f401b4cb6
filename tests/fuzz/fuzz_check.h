// The fuzz targets' invariant check.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

// Aborts, so that libFuzzer keeps the input that broke `what`.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace fuzz
