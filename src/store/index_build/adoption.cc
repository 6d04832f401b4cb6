#include "store/index_build/adoption.h"

#include <sqlite3.h>

#include "console.h"
#include "store/database.h"
#include "store/sqlite_error.h"

namespace fgload::index_build {

namespace {

// The one row `tree` adds or changes; false unless exactly one changed.
bool writeRow(sqlite3* db, const SqliteSite& site, const AdoptedTree& tree, std::string& why) {
  Statement row;
  const char* sql = tree.replacesRoot == 0
                        ? "INSERT INTO sqlite_schema (type, name, tbl_name, rootpage, sql) VALUES (?1, ?2, ?3, ?4, ?5)"
                        : "UPDATE sqlite_schema SET rootpage = ?4 WHERE type = ?1 AND name = ?2 AND tbl_name = ?3 "
                          "AND rootpage = ?6";
  if (Error err = prepare(db, sql, row, site)) {
    why = *err;
    return false;
  }
  sqlite3_bind_text(row.get(), 1, tree.type.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(row.get(), 2, tree.name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(row.get(), 3, tree.table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(row.get(), 4, tree.root);
  if (tree.replacesRoot == 0) {
    sqlite3_bind_text(row.get(), 5, tree.sql.c_str(), -1, SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_int64(row.get(), 6, tree.replacesRoot);
  }
  if (sqlite3_step(row.get()) != SQLITE_DONE) {
    why = sqlite3_errmsg(db);
    return false;
  }
  if (sqlite3_changes(db) != 1) {
    why = "the schema row of " + tree.name + " is not the one meant";
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> adopt(BuildSession& session, const DatabaseHeader& header, std::uint32_t pages,
                                 FreeListHead freeList, const std::vector<AdoptedTree>& trees,
                                 const CommitLoop& commit) {
  sqlite3* db = session.db();
  const SqliteSite site = session.site();
  session.vfs().arm(header.pageCount, header.pageSize, {header.firstFreeTrunk, header.freePages}, freeList);
  const Error begun = execute(db, "BEGIN IMMEDIATE", site);
  session.vfs().disarm();
  session.releaseLockToPager();
  if (begun) return *begun;
  auto giveUp = [db](std::string why) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::optional<std::string>(std::move(why));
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
  for (const AdoptedTree& tree : trees) {
    std::string why;
    if (!writeRow(db, site, tree, why)) return giveUp(why);
  }
  const std::string cookie = "PRAGMA schema_version=" + std::to_string(header.schemaCookie + 1);
  if (Error err = execute(db, cookie.c_str(), site)) return giveUp(*err);
  if (Error err = execute(db, "PRAGMA writable_schema=OFF", site)) return giveUp(*err);
  // The COMMIT that ends the build waits for readers however long, as the
  // writer's own do: a reader left open must not cost the build. A stop
  // meanwhile rolls the build back (BuildSession) and ends the process.
  const auto tryCommit = [db, &session]() -> CommitResult {
    const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    // Stopping, no new try: it would keep the stop from the connection.
    if (rc == SQLITE_BUSY && !session.stopping()) return {CommitOutcome::Busy, sqlite3_errmsg(db)};
    return {CommitOutcome::Failed, sqlite3_errmsg(db)};
  };
  if (commit) {
    if (std::optional<std::string> failed = commit(tryCommit)) return giveUp(*failed);
    return std::nullopt;
  }
  for (bool said = false;;) {
    const CommitResult result = tryCommit();
    if (result.outcome == CommitOutcome::Done) return std::nullopt;
    if (result.outcome == CommitOutcome::Failed) return giveUp(result.error);
    if (!said) {
      writeErr(waitingForReadersNotice(session.path()));
      said = true;
    }
  }
}

}  // namespace fgload::index_build
