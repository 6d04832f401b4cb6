// The store's error texts, made at the failing call from what SQLite reports
// there (the handle, the result code) and what the call was part of: SQLite's
// own words, with the file and the cause named where its words name neither.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace fgload {

// What a call on the database was part of.
struct SqliteSite {
  std::string_view path;           // the database as the run names it
  const char* building = nullptr;  // the index whose build is open, if any
};

// The error of the call on `db` that has just returned `rc`; made before any
// other call on `db`, which would replace what SQLite reports.
std::string sqliteError(sqlite3* db, int rc, const SqliteSite& site);

// A full disk (or a file-size limit) met at `site`: SQLite's text, and in an
// index build where its sort writes.
std::string diskFullError(const SqliteSite& site);

// The line said once, on standard error, while a COMMIT that ends a phase
// waits for other connections' read transactions on `path`.
std::string waitingForReadersNotice(std::string_view path);

}  // namespace fgload
