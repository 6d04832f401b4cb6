// The index builder declines on a SQLite it was not proven on (CREATE INDEX
// builds instead), so a test that needs it to build skips there, not fails.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/index_build/index_builder.h"

#define SKIP_UNLESS_THE_INDEX_BUILDER_RUNS()      \
  if (!fgload::index_build::provenOnThisSqlite()) \
  GTEST_SKIP() << "the index builder was not proven on SQLite " << sqlite3_libversion()
