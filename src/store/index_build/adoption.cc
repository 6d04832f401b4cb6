#include "store/index_build/adoption.h"

#include <sqlite3.h>

#include "console.h"
#include "store/database.h"
#include "store/index_build/adoption_vfs.h"
#include "store/index_build/index_builder.h"
#include "store/sqlite_error.h"

namespace fgload::index_build {

// BEGIN IMMEDIATE under the armed VFS takes the pages into the transaction;
// then the schema row, the schema cookie as CREATE INDEX sets it, COMMIT.
std::optional<std::string> adopt(BuildSession& session, const DatabaseHeader& header, std::uint32_t pages,
                                 FreeListHead freeList, const IndexSql& index, std::uint32_t root) {
  sqlite3* db = session.db();
  const SqliteSite site = session.site();
  session.vfs().arm(header.pageCount, header.pageSize, {header.firstFreeTrunk, header.freePages}, freeList);
  const Error begun = execute(db, "BEGIN IMMEDIATE", site);
  session.vfs().disarm();
  session.handOverLock();
  if (begun) return std::string{*begun};
  auto giveUp = [db](std::string why) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::string{std::move(why)};
  };
  if (session.vfs().patches() != 2) return giveUp("the journal was not written as expected");
  std::int64_t pageCount = 0;
  if (queryInt(db, "PRAGMA page_count", pageCount, site) || pageCount != static_cast<std::int64_t>(pages)) {
    return giveUp("page count not adopted");
  }
  std::int64_t freePages = 0;
  if (queryInt(db, "PRAGMA freelist_count", freePages, site) ||
      freePages != static_cast<std::int64_t>(freeList.pages)) {
    return giveUp("free list not adopted");
  }
  std::int64_t schemaVersion = 0;
  if (queryInt(db, "PRAGMA schema_version", schemaVersion, site) ||
      schemaVersion != static_cast<std::int64_t>(header.schemaCookie)) {
    return giveUp("the schema changed");
  }
  if (Error err = execute(db, "PRAGMA writable_schema=ON", site)) return giveUp(*err);
  Statement row;
  if (Error err = prepare(db,
                          "INSERT INTO sqlite_schema (type, name, tbl_name, rootpage, sql) "
                          "VALUES ('index', ?, 'followers', ?, ?)",
                          row, site)) {
    return giveUp(*err);
  }
  const std::string sql = storedSql(index);
  sqlite3_bind_text(row.get(), 1, index.name, -1, SQLITE_STATIC);
  sqlite3_bind_int64(row.get(), 2, root);
  sqlite3_bind_text(row.get(), 3, sql.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(row.get()) != SQLITE_DONE) return giveUp(sqlite3_errmsg(db));
  row.reset();
  const std::string cookie = "PRAGMA schema_version=" + std::to_string(header.schemaCookie + 1);
  if (Error err = execute(db, cookie.c_str(), site)) return giveUp(*err);
  if (Error err = execute(db, "PRAGMA writable_schema=OFF", site)) return giveUp(*err);
  // The COMMIT that ends the build waits for readers however long, as the
  // writer's own do: a reader left open must not cost the build. A stop
  // meanwhile rolls the build back (BuildSession) and ends the process.
  for (bool said = false;;) {
    const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return std::nullopt;
    // Stopping, no new try: it would keep the stop from the connection.
    if (rc != SQLITE_BUSY || session.stopping()) return giveUp(sqlite3_errmsg(db));
    if (!said) {
      writeErr(waitingForReadersNotice(session.path()));
      said = true;
    }
  }
}

}  // namespace fgload::index_build
