// The follower database's SQL as the writer runs it: the journal mode, the
// table, its three indexes and the insert. The benchmark's floor makes the
// same table and indexes.
#pragma once

namespace fgload {

// The rollback journal on disk: whatever ends the process, even a SIGKILL
// halfway through a COMMIT's write-out, the next opener finds the journal and
// puts the file back as at the last commit. The file stays an ordinary
// rollback-journal database, with no side file once a run has ended. A
// database in WAL mode is left in it.
inline constexpr const char* kJournalMode = "PRAGMA journal_mode=DELETE;";
inline constexpr const char* kCreateTable = "CREATE TABLE IF NOT EXISTS followers (user int, follower int)";

struct IndexSql {
  const char* name;
  const char* create;
};
inline constexpr IndexSql kUserIndex = {"followers_user",
                                        "CREATE INDEX IF NOT EXISTS followers_user ON followers(user)"};
inline constexpr IndexSql kFollowerIndex = {"followers_follower",
                                            "CREATE INDEX IF NOT EXISTS followers_follower ON followers(follower)"};
// Decides what INSERT OR IGNORE skips: in place before any pair is inserted,
// except during a grouped first load, where the writer keeps the pairs
// distinct itself until it builds it (write_policy.h, deferUniqueIndex).
inline constexpr IndexSql kUniqueIndex = {
    "followers_unique", "CREATE UNIQUE INDEX IF NOT EXISTS followers_unique ON followers(user, follower)"};

// Prepared once; a pair already stored violates followers_unique and is skipped.
inline constexpr const char* kInsert = "INSERT OR IGNORE INTO followers VALUES (?, ?)";

}  // namespace fgload
