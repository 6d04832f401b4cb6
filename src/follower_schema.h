// The SQL of the follower database, shared by the writer and the benchmark's
// floor so that both run exactly the same statements.
#pragma once

namespace fgload {

// Run in this order on every new connection. The journal mode belongs to the
// connection and is set again each time.
inline constexpr const char* kSchema[] = {
    "PRAGMA journal_mode=MEMORY;",
    "CREATE TABLE IF NOT EXISTS followers (user int, follower int)",
    "CREATE INDEX IF NOT EXISTS followers_user ON followers(user)",
    "CREATE INDEX IF NOT EXISTS followers_follower ON followers(follower)",
    "CREATE UNIQUE INDEX IF NOT EXISTS followers_unique ON followers(user, follower)",
};

// Prepared once; a pair already stored violates followers_unique and is skipped.
inline constexpr const char* kInsert = "INSERT OR IGNORE INTO followers VALUES (?, ?)";

}  // namespace fgload
