#include "store/index_build/table_check.h"

#include <sqlite3.h>

#include <fstream>
#include <vector>

#include "store/database.h"
#include "store/followers_table.h"
#include "store/schema.h"
#include "store/sqlite_error.h"

namespace fgload::index_build {

namespace {

// The text SQLite stores for the loader's CREATE TABLE: without IF NOT EXISTS.
std::string storedTableSql() {
  std::string sql = kCreateTable;
  const std::string ifNotExists = "IF NOT EXISTS ";
  if (const std::size_t at = sql.find(ifNotExists); at != std::string::npos) sql.erase(at, ifNotExists.size());
  return sql;
}

// A read-only connection of the check's own: a statement on the build's
// connection would drop the RESERVED lock taken by hand.
std::optional<std::string> openReadOnly(const std::string& path, std::chrono::milliseconds busyTimeout, Database& db) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  db.reset(raw);
  if (rc != SQLITE_OK) return std::string{sqlite3_errstr(rc)};
  sqlite3_busy_timeout(db.get(), static_cast<int>(busyTimeout.count()));
  return std::nullopt;
}

}  // namespace

bool walDatabase(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char versions[2] = {};
  return in.seekg(18) && in.read(versions, 2) && (versions[0] == 2 || versions[1] == 2);
}

std::optional<std::string> checkTable(const std::string& path, const IndexSql& index,
                                      std::chrono::milliseconds busyTimeout, std::uint32_t& root) {
  const SqliteSite site{path};
  Database db;
  if (std::optional<std::string> no = openReadOnly(path, busyTimeout, db)) return no;
  Statement columns;
  if (Error err = prepare(db.get(), "SELECT name, type FROM pragma_table_info('followers')", columns, site)) {
    return std::string{*err};
  }
  std::vector<std::string> seen;
  while (sqlite3_step(columns.get()) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 0));
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 1));
    if (type == nullptr || !hasIntegerAffinity(type)) return std::string{"a column without integer affinity"};
    seen.emplace_back(name != nullptr ? name : "");
  }
  // The loader's own test of the names: SQLite's identifiers ignore case.
  if (seen.size() != 2 || !sameIdentifier(seen[0], "user") || !sameIdentifier(seen[1], "follower")) {
    return std::string{"not the followers table"};
  }
  Statement exists;
  const char* const named = "SELECT count(*) FROM sqlite_schema WHERE name = ? COLLATE NOCASE";
  if (Error err = prepare(db.get(), named, exists, site)) {
    return std::string{*err};
  }
  sqlite3_bind_text(exists.get(), 1, index.name, -1, SQLITE_STATIC);
  if (sqlite3_step(exists.get()) != SQLITE_ROW || sqlite3_column_int64(exists.get(), 0) != 0) {
    return std::string{"the index exists"};
  }
  std::int64_t table = 0;
  if (queryInt(db.get(), "SELECT rootpage FROM sqlite_schema WHERE type = 'table' AND name = 'followers'", table,
               site) ||
      table < 2) {
    return std::string{"no table root"};
  }
  root = static_cast<std::uint32_t>(table);
  return std::nullopt;
}

std::optional<std::string> checkPlainTable(const std::string& path, std::chrono::milliseconds busyTimeout) {
  const SqliteSite site{path};
  Database db;
  if (std::optional<std::string> no = openReadOnly(path, busyTimeout, db)) return no;
  Statement own;
  const char* const sql = "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'followers' AND sql = ?";
  if (Error err = prepare(db.get(), sql, own, site)) return std::string{*err};
  const std::string created = storedTableSql();
  sqlite3_bind_text(own.get(), 1, created.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(own.get()) != SQLITE_ROW || sqlite3_column_int64(own.get(), 0) != 1) {
    return std::string{"a table not made by the loader"};
  }
  std::int64_t attached = 0;
  const char* const others =
      "SELECT count(*) FROM sqlite_schema WHERE tbl_name = 'followers' COLLATE NOCASE AND type IN ('index', 'trigger')";
  if (queryInt(db.get(), others, attached, site) || attached != 0)
    return std::string{"an index or trigger on the table"};
  return std::nullopt;
}

}  // namespace fgload::index_build
