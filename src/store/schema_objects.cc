#include "store/schema_objects.h"

#include "control_bytes.h"
#include "store/database.h"
#include "store/followers_table.h"
#include "store/schema.h"
#include "store/sqlite_error.h"

namespace fgload {

namespace {

bool isVirtualTable(const SchemaObject& object) {
  return object.type == "table" && object.sql.starts_with("CREATE VIRTUAL TABLE");
}

// An object as a user would call it, naming the table of an index.
std::string kindOf(const SchemaObject& object) {
  if (object.type == "index") return "an index on " + escapeControlBytes(object.table);
  if (isVirtualTable(object)) return "a virtual table";
  return "a " + escapeControlBytes(object.type);
}

bool isIndexOnFollowers(const SchemaObject& object) {
  return object.type == "index" && sameIdentifier(object.table, "followers");
}

// INSERT OR IGNORE keeps the pairs distinct only through a unique index on
// both columns, in either order, that covers every row.
bool keepsPairsDistinct(const SchemaObject& index) {
  if (!index.unique || index.partial || index.columns.size() != 2) return false;
  const bool userFirst = sameIdentifier(index.columns[0], "user");
  return sameIdentifier(index.columns[userFirst ? 1 : 0], "follower") &&
         sameIdentifier(index.columns[userFirst ? 0 : 1], "user");
}

std::string refused(const SchemaObject& object, const std::string& where, const std::string& what) {
  return escapeControlBytes(object.name) + " in " + escapeControlBytes(where) + " is " + what + ": nothing was changed";
}

}  // namespace

Error objectInTheWay(const std::vector<SchemaObject>& objects, const std::string& where) {
  for (const SchemaObject& object : objects) {
    if (object.type == "trigger") continue;
    if (sameIdentifier(object.name, "followers")) {
      // A virtual table takes neither the loader's indexes nor its pages.
      if (isVirtualTable(object)) return refused(object, where, "a virtual table, not an ordinary one");
      if (object.type != "table") return refused(object, where, kindOf(object) + ", not a table");
    } else if (object.type != "index") {
      return refused(object, where, kindOf(object) + ", not an index on followers");
    } else if (!isIndexOnFollowers(object)) {
      return refused(object, where, kindOf(object) + ", not on followers");
    } else if (sameIdentifier(object.name, kUniqueIndex.name) && !keepsPairsDistinct(object)) {
      return refused(object, where,
                     escapeControlBytes(object.sql) + ", not a unique index on followers(user, follower)");
    }
  }
  return std::nullopt;
}

Error refuseObjectsInTheWay(sqlite3* db, const std::string& where) {
  const SqliteSite site{where};
  Statement stmt;
  if (Error err = prepare(db,
                          "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema "
                          "WHERE name COLLATE NOCASE IN ('followers', ?, ?, ?)",
                          stmt, site)) {
    return err;
  }
  int parameter = 0;
  for (const IndexSql* index : {&kUserIndex, &kFollowerIndex, &kUniqueIndex}) {
    sqlite3_bind_text(stmt.get(), ++parameter, index->name, -1, SQLITE_STATIC);
  }
  auto text = [&stmt](int column) {
    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), column));
    return std::string(value != nullptr ? value : "");
  };
  std::vector<SchemaObject> objects;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    objects.push_back({text(0), text(1), text(2), text(3), false, false, {}});
  }
  if (rc != SQLITE_DONE) return sqliteError(db, rc, site);
  stmt.reset();
  for (SchemaObject& object : objects) {
    if (!isIndexOnFollowers(object)) continue;
    Statement listed;
    const char* const flags =
        "SELECT \"unique\", partial FROM pragma_index_list('followers') WHERE name = ? COLLATE NOCASE";
    if (Error err = prepare(db, flags, listed, site)) return err;
    sqlite3_bind_text(listed.get(), 1, object.name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(listed.get()) == SQLITE_ROW) {
      object.unique = sqlite3_column_int(listed.get(), 0) != 0;
      object.partial = sqlite3_column_int(listed.get(), 1) != 0;
    }
    Statement columns;
    if (Error err = prepare(db, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", columns, site)) return err;
    sqlite3_bind_text(columns.get(), 1, object.name.c_str(), -1, SQLITE_TRANSIENT);
    while ((rc = sqlite3_step(columns.get())) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 0));
      // An expression has no name: it is no column of the table.
      if (name == nullptr) {
        object.columns.clear();
        break;
      }
      object.columns.emplace_back(name);
    }
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return sqliteError(db, rc, site);
  }
  return objectInTheWay(objects, where);
}

}  // namespace fgload
