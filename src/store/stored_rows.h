// How many rows the followers table holds, for the share of a load that
// makes it rebuild the column indexes. Its highest rowid says nothing of
// that after a DELETE or a row inserted at a high rowid, and count(*) walks
// the whole table through the page cache, one page at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "error.h"
#include "store/sqlite_error.h"

namespace fgload {

// The rows of the followers table of `db`, which has no transaction open:
// the cell counts of its leaf pages, read on every core from the file.
// Where the file is not one the index builder's reader takes (WAL, whose
// pages may live in the log; auto_vacuum; an older format), count(*).
Error countStoredRows(sqlite3* db, const SqliteSite& site, std::int64_t& rows);

}  // namespace fgload
