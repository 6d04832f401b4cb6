#include "store/followers_table.h"

#include <algorithm>
#include <cctype>

#include "console.h"
#include "control_bytes.h"
#include "store/database.h"
#include "store/sqlite_error.h"

namespace fgload {

namespace {

std::string listed(const std::vector<DeclaredColumn>& columns) {
  std::string text;
  for (const DeclaredColumn& column : columns) {
    if (!text.empty()) text += ", ";
    text += column.type.empty() ? column.name : column.name + " " + column.type;
  }
  return escapeControlBytes(text);
}

}  // namespace

bool sameIdentifier(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool hasIntegerAffinity(std::string_view type) {
  std::string upper(type);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper.find("INT") != std::string::npos;
}

Error refusalOf(const std::vector<DeclaredColumn>& columns, bool withoutRowid, const std::string& where) {
  const std::string table = "table followers in " + escapeControlBytes(where);
  if (columns.size() != 2 || !sameIdentifier(columns[0].name, "user") || !sameIdentifier(columns[1].name, "follower")) {
    return table + " has the columns (" + listed(columns) + "), not (user, follower): nothing was changed";
  }
  if (withoutRowid) return table + " is a WITHOUT ROWID table, not one with rowids: nothing was changed";
  return std::nullopt;
}

Error inspectFollowersTable(sqlite3* db, const std::string& where, bool& integerKeys) {
  integerKeys = true;
  const SqliteSite site{where};
  Statement stmt;
  // table_xinfo lists generated columns too: each takes no value of ours.
  if (Error err = prepare(db, "PRAGMA table_xinfo(followers)", stmt, site)) return err;
  std::vector<DeclaredColumn> columns;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 2));
    columns.push_back({name != nullptr ? name : "", type != nullptr ? type : ""});
  }
  if (rc != SQLITE_DONE) return sqliteError(db, rc, site);
  if (columns.empty()) return std::nullopt;
  // Only a table with rowids has a column "rowid" beside user and follower.
  const bool withoutRowid = sqlite3_table_column_metadata(db, "main", "followers", "rowid", nullptr, nullptr, nullptr,
                                                          nullptr, nullptr) != SQLITE_OK;
  if (Error refused = refusalOf(columns, withoutRowid, where)) return refused;
  integerKeys = hasIntegerAffinity(columns[0].type) && hasIntegerAffinity(columns[1].type);
  return std::nullopt;
}

}  // namespace fgload
