#include "store/database.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace fgload {

namespace {

// Room for the page cache and most of what a transaction changes within the
// memory budget.
constexpr std::int64_t kPagePoolBytes = 240 << 20;
constexpr std::int64_t kSmallestPool = 4 << 20;
constexpr int kPoolPageSize = 4096;  // the page size of new files

}  // namespace

void configureSqliteMemory(std::int64_t pagesBytes) {
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  int header = 0;
  if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return;
  const int slot = kPoolPageSize + ((header + 15) & ~15);
  const std::int64_t wanted = pagesBytes / kPoolPageSize * slot;
  const auto bytes = static_cast<std::size_t>(std::clamp(wanted, kSmallestPool, kPagePoolBytes));
  void* pool = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pool == MAP_FAILED) return;
  // Without the pool SQLite takes every page from the heap: slower, not wrong.
  if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, pool, slot, static_cast<int>(bytes / slot)) != SQLITE_OK) {
    ::munmap(pool, bytes);
  }
}

std::int64_t transactionMemoryBytes(sqlite3* db) {
  int cache = 0;
  int highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &cache, &highest, 0);
  return cache;
}

Error openDatabase(const std::string& path, Database& db) {
  sqlite3* raw = nullptr;
  // The handle is taken even when the open fails: it must be closed too.
  int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  db.reset(raw);
  if (rc != SQLITE_OK) return sqliteError(db.get(), rc, {path});
  return std::nullopt;
}

Error execute(sqlite3* db, const char* sql, const SqliteSite& site) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqliteError(db, rc, site);
  return std::nullopt;
}

Error prepare(sqlite3* db, const char* sql, Statement& stmt, const SqliteSite& site) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  stmt.reset(raw);
  if (rc != SQLITE_OK) return sqliteError(db, rc, site);
  return std::nullopt;
}

Error queryInt(sqlite3* db, const char* sql, std::int64_t& value, const SqliteSite& site) {
  Statement stmt;
  if (Error err = prepare(db, sql, stmt, site)) return err;
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) value = sqlite3_column_int64(stmt.get(), 0);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqliteError(db, rc, site);
  return std::nullopt;
}

}  // namespace fgload
