// What else in a database bears the loader's names (followers and its three
// indexes): an object that is not what the loader makes there would fail the
// loader's CREATE ... IF NOT EXISTS after every pair is committed, or be
// taken for the loader's own, so it stops the run before anything changes.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "error.h"

namespace fgload {

// A row of sqlite_schema, and for an index on followers what it enforces.
struct SchemaObject {
  std::string type;  // table, view, index, trigger
  std::string name;
  std::string table;  // tbl_name: the table an index or trigger is on
  std::string sql;    // as stored
  bool unique = false;
  bool partial = false;
  std::vector<std::string> columns;  // an index's, in order; empty for an expression
};

// Why `objects` (those named as the loader's, in any case) keep the loader
// out of the file `where`; nothing when they are the loader's or absent.
// Triggers have names of their own: they take none of the loader's.
Error objectInTheWay(const std::vector<SchemaObject>& objects, const std::string& where);

// Reads the objects of `db` bearing the loader's names and refuses as
// objectInTheWay does.
Error refuseObjectsInTheWay(sqlite3* db, const std::string& where);

}  // namespace fgload
