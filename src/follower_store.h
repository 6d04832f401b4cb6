// The writer task: owns the SQLite database "./<base name>.fg.db" and inserts
// the queued pairs, skipping pairs already stored, in transactions committed
// on every tick of the commit ticker, whenever the open transaction's memory
// reaches its budget, and at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared_types.h"

namespace fgload {

// The open transaction's page cache and in-memory journal may reach this
// before it is committed early. Nothing of an open transaction reaches the
// file before its COMMIT, so without this bound its changed pages would pile
// up in memory.
inline constexpr std::int64_t kTransactionBudget = 384ll << 20;

struct WriteSettings {
  std::int64_t transactionBudget = kTransactionBudget;
  // Called on the writer's thread as each COMMIT starts (true) and ends
  // (false), for tests that must strike outside its write-out.
  void (*onCommit)(bool writing, void* context) = nullptr;
  void* onCommitContext = nullptr;
};

// What a run did, for the benchmark and the tests.
struct WriteStats {
  std::int64_t commits = 0;       // every COMMIT that succeeded, the final one included
  std::int64_t earlyCommits = 0;  // of those, made because the budget was reached
  std::int64_t busyCommits = 0;   // periodic COMMITs put off because a reader held the file
  double commitSeconds = 0;       // spent writing COMMITs: the only time a SIGKILL can hurt
  double indexSeconds = 0;        // spent building the indexes left for after the load
};

// The last element of a slash-separated path, trailing slashes ignored; "/"
// for a path of slashes only, "." for an empty one.
std::string baseName(std::string_view path);

// "./<base name>.fg.db": always in the current directory, used as a plain
// file name (never as a URI).
std::string databasePath(std::string_view filename);

// SQLite's process-wide settings for a run that loads `inputBytes` of input
// into the database of `filename` (configureSqlite): call before any other
// SQLite call.
void configureSqliteFor(const std::string& filename, std::int64_t inputBytes);

// Runs until `users` is closed and drained; counts `wg` down when it
// finishes. Every failure stops the process through checkErr, which first
// rolls back the open transaction.
WriteStats writePairs(const std::string& filename, Latch& wg, PairQueue& users, Ticker& commitTimer,
                      const WriteSettings& settings = {});

}  // namespace fgload
