// What an existing followers table is, as its declaration says: whether the
// loader can load it at all, and whether its values may be bound as the
// integers they read as.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace fgload {

// A column as PRAGMA table_xinfo lists it.
struct DeclaredColumn {
  std::string name;
  std::string type;  // as declared, empty when untyped
};

// Whether two identifiers name the same object or column: SQLite compares
// them case-insensitively in ASCII.
bool sameIdentifier(std::string_view a, std::string_view b);

// Whether a column declared `type` has integer affinity: SQLite's first rule,
// a type that contains "INT" in any case.
bool hasIntegerAffinity(std::string_view type);

// Why a table of `columns` (WITHOUT ROWID when `withoutRowid`) cannot take
// the loader's rows, naming it as in `where`; nothing when it can. The
// loader's statements name two columns, user and follower, and count rows
// by rowid.
Error refusalOf(const std::vector<DeclaredColumn>& columns, bool withoutRowid, const std::string& where);

// Reads the followers table of `db` (the file `where`). `integerKeys` tells
// whether both columns have integer affinity: only then is a field that
// reads as an integer stored as that integer whatever its spelling, so that
// binding it so, and telling repeats apart by value, are what the plain
// statement does. A table that does not exist yet is the loader's own.
Error inspectFollowersTable(sqlite3* db, const std::string& where, bool& integerKeys);

}  // namespace fgload
