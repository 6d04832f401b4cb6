// SQLite's handles and helpers, beneath the writer's connection
// (connection.h) and the benchmark's floor: the handle types, the open flags
// and busy timeout, the calls that run a statement, and the process-wide
// memory setup.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "store/sqlite_error.h"

namespace fgload {

inline constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Process-wide SQLite settings; call before any other SQLite call. The page
// cache gets a pool of its own, and SQLite keeps no heap statistics: over
// hundreds of thousands of scattered 4 KiB pages, the general heap's
// bookkeeping and a lock per allocation cost much of a load onto a large
// database. SQLite touches the whole pool at once, so it is sized for
// `pagesBytes`, the most pages a run can use (the database and what the input
// may add); pages beyond it come from the heap.
void configureSqliteMemory(std::int64_t pagesBytes);

// What an open transaction holds in memory on `db`: its page cache (the
// rollback journal is on disk).
std::int64_t transactionMemoryBytes(sqlite3* db);

// Each call's error is made where it fails (sqliteError), with `site` saying
// what the call was part of.

// Opens (or creates) `path` as a plain file name; a lock held elsewhere is
// reported busy at once unless the caller sets a busy handler.
Error openDatabase(const std::string& path, Database& db);

// Runs plain SQL text without parameters; rows are discarded.
Error execute(sqlite3* db, const char* sql, const SqliteSite& site);

Error prepare(sqlite3* db, const char* sql, Statement& stmt, const SqliteSite& site);

// The single integer that `sql` yields into `value`, left as it was when
// `sql` yields no row.
Error queryInt(sqlite3* db, const char* sql, std::int64_t& value, const SqliteSite& site);

}  // namespace fgload
