// A connection to a database as another program opens it, for the tests to
// read back what was written (and to write beside it).
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace fgtest {

class ReadDb {
 public:
  // An existing database; with `create`, made first if missing. `vfs` null:
  // the default VFS. Waits up to 10 s for a lock. Throws if it cannot open.
  explicit ReadDb(const std::string& path, bool create = false, const char* vfs = nullptr) {
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, vfs) != SQLITE_OK) {
      std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw std::runtime_error("cannot open " + path + ": " + message);
    }
    sqlite3_busy_timeout(db_, 10000);
  }
  ~ReadDb() { sqlite3_close(db_); }
  ReadDb(const ReadDb&) = delete;
  ReadDb& operator=(const ReadDb&) = delete;

  sqlite3* get() { return db_; }

  // Each row's columns as text, NULL as "NULL", joined by "|". Throws on an
  // error (a damaged file fails the query itself).
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> result;
    if (std::string error = query(sql, result, false); !error.empty()) throw std::runtime_error(sql + ": " + error);
    return result;
  }
  // The first row, "" when there is none. Throws on an error.
  std::string scalar(const std::string& sql) {
    auto all = rows(sql);
    return all.empty() ? "" : all.front();
  }
  // The first row, "" when there is none, or "error: " and SQLite's message
  // (locked, damaged): for a test that polls, or puts the error in its
  // verdict.
  std::string scalarOrError(const std::string& sql) {
    std::vector<std::string> first;
    std::string error = query(sql, first, true);
    if (!error.empty()) return "error: " + error;
    return first.empty() ? "" : first.front();
  }
  // The first column of the first row as an integer; -1 when the query
  // failed (locked, damaged) or gave no row.
  long long count(const std::string& sql = "SELECT count(*) FROM followers") {
    sqlite3_stmt* stmt = nullptr;
    long long value = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      value = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return value;
  }
  void exec(const std::string& sql) {
    if (std::string error = run(sql); !error.empty()) throw std::runtime_error(sql + ": " + error);
  }
  // False on an error.
  bool tryExec(const std::string& sql) { return run(sql).empty(); }

 private:
  // SQLite's message on an error, else "". `firstOnly` stops after a row.
  std::string query(const std::string& sql, std::vector<std::string>& result, bool firstOnly) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(db_);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += '|';
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                             static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))
                               : "NULL";
      }
      result.push_back(std::move(row));
      if (firstOnly) break;
    }
    std::string error = rc == SQLITE_DONE || (firstOnly && rc == SQLITE_ROW) ? "" : sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return error;
  }
  std::string run(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
    std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return text;
  }

  sqlite3* db_ = nullptr;
};

}  // namespace fgtest
