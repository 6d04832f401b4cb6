// Builds a follower index outside SQLite's sorter: the entries read from the
// table, sorted on all cores, written as index b-tree pages into free pages
// and past the file's committed end through SQLite's VFS while SQLite's
// RESERVED lock keeps other writers out (readers go on), and adopted by one
// ordinary SQLite transaction with the rollback journal on disk that adds
// the index's sqlite_schema row, the new page count and the free list of
// the pages left. A crash at any point leaves the database as before the
// build (perhaps with pages past its end, which the next build overwrites or
// cuts off) or with the index whole; a stop through the fail path (a signal,
// a failure on another thread) leaves it as before the build, pages and all.
//
// It takes only what it was proven on: SQLite 3.40.1 or 3.46.1, a rollback-journal
// database of schema format 4 without auto_vacuum or a journal present,
// columns of integer affinity holding integers only. For anything else it
// changes nothing and says why; the caller then builds the index with
// CREATE INDEX, whose result is the same.
//
// Call with no transaction open on any connection of this process to the
// file; other connections see the index once their next statement starts.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include "store/commit_result.h"
#include "store/schema.h"

namespace fgload::index_build {

struct BuildOptions {
  // The memory for the entries and their sort; 0 for the default. A table
  // whose entries need more is sorted in runs spilled to disk and merged.
  std::size_t memoryBytes = 0;
  // How long each of the build's statements waits for a lock held
  // elsewhere; the adoption's COMMIT waits for readers however long.
  std::chrono::milliseconds busyTimeout{5000};
  // The caller's commit loop for the adoption's COMMIT (the writer's, so
  // that every COMMIT of a run waits, says so and counts alike); without
  // one the build tries until it is done, saying once that it waits.
  CommitLoop commit;
};

struct BuildResult {
  bool built = false;
  std::string why;  // when not built: what the builder met
};

BuildResult buildIndex(const std::string& path, const IndexSql& index, const BuildOptions& options = {});

// The entries and what their sort and layout take beside them; a table that
// needs more is sorted in runs spilled to disk. Under an address-space limit
// (ulimit -v) a third of it at most, as the load's page pool and buffers take
// the rest.
inline constexpr std::size_t kMemoryBudget = 680ull << 20;
std::size_t memoryBudget();

// The text SQLite stores in sqlite_schema for `index`: CREATE INDEX keeps it
// from the index's name on, without IF NOT EXISTS.
std::string storedSql(const IndexSql& index);

// The libraries whose pager and b-tree the builder was proven against
// (Debian 12's and Debian 13's): it relies on how they read a zero page
// count, journal page 1 and lay out the journal, so any other declines.
inline constexpr std::array<int, 2> kProvenSqlite = {3040001, 3046001};

constexpr bool provenOn(int libversionNumber) {
  return std::ranges::find(kProvenSqlite, libversionNumber) != kProvenSqlite.end();
}

inline bool provenOnThisSqlite() { return provenOn(sqlite3_libversion_number()); }

}  // namespace fgload::index_build
