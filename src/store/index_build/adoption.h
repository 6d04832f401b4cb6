// The adoption: how pages that fgload wrote beside SQLite's pager join the
// database in one ordinary SQLite transaction, for any number of trees.
//
// Notes on the design
//
// Behaviours of SQLite relied on (proven on the versions in kProvenSqlite,
// by the differential and fault suites of each):
//   1. A header page count of 0 makes the b-tree take the page count from
//      the file's size (the file format allows it).
//   2. BEGIN IMMEDIATE that finds the count corrected journals page 1 and
//      rewrites the count in it, as part of the transaction.
//   3. The journal is written as a header, then each page as its number,
//      its bytes and a checksum that does not sample bytes 28..39 of a page
//      (checked at run time: checksumSkipsAdoptedFields).
//
// The states, in order, with the lock held in each:
//   Open      the build's connection, through AdoptionVfs; no lock.
//   Reserved  SQLite's RESERVED lock taken by hand on the connection's file
//             (BuildSession::lock): no other writer starts, readers go on.
//             The header is read under it; the build then writes its pages.
//             Only pages no reader of the committed file looks at may be
//             written: the free list's leaves and pages past the committed
//             end, never the lock-byte page (BuildSession::write refuses
//             anything else). A crash here leaves the committed database
//             and perhaps pages past its end, which SQLite ignores while
//             the header's count is valid and the next build overwrites.
//   Journaled BEGIN IMMEDIATE while the VFS shows the page count as 0 and
//             the new free list: the pager finds the RESERVED lock in place
//             and journals page 1 with the committed count and free list
//             (the VFS patches them into the journal's copy). From here a
//             crash, a loss of power or a ROLLBACK puts page 1 back byte
//             for byte and cuts the file to its committed end, by SQLite's
//             own rules. Checked before going on: both journal patches
//             seen, the page count, the free list size and the schema
//             cookie as expected.
//   Schema    ordinary SQL under writable_schema: each new tree's row
//             inserted, each replaced root written into its row, every
//             statement checked to touch exactly the one row meant; the
//             schema cookie bumped as CREATE INDEX bumps it.
//   Commit    SQLite's own COMMIT: EXCLUSIVE lock, journal synced, page 1
//             and the schema written, file synced, journal deleted,
//             directory synced. Readers are refused only while it writes;
//             a reader's open transaction delays it however long (said
//             once), never fails it. A crash before the journal's delete
//             rolls back to the committed state; after it, all trees are
//             in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/commit_result.h"
#include "store/index_build/build_session.h"
#include "store/index_build/database_header.h"
#include "store/index_build/free_list.h"

namespace fgload::index_build {

// A tree the adoption makes part of the schema: a new sqlite_schema row, or,
// with `replacesRoot`, a new root page for the existing row of that type and
// name whose root is `replacesRoot` (a rowid table's root is recorded only
// in its row, without auto_vacuum; SQLite itself rewrites it when it moves
// a root).
struct AdoptedTree {
  std::string type;  // "index" or "table"
  std::string name;
  std::string table;
  std::uint32_t root = 0;
  std::string sql;                 // for a new row
  std::uint32_t replacesRoot = 0;  // 0: a new row
};

// Adopts `trees`, whose pages are written and synced, into one transaction
// that also takes the file's new page count `pages` and free list
// `freeList` (written already); commits it. Says why when it did not: the
// transaction is then rolled back and the file as before.
// `commit` runs its COMMIT (see BuildOptions::commit); empty, the adoption
// tries until it is done.
std::optional<std::string> adopt(BuildSession& session, const DatabaseHeader& header, std::uint32_t pages,
                                 FreeListHead freeList, const std::vector<AdoptedTree>& trees,
                                 const CommitLoop& commit = {});

}  // namespace fgload::index_build
