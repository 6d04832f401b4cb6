// The writer task: owns the SQLite database "./<base name>.fg.db" and inserts
// the queued pairs, skipping pairs already stored, in transactions committed
// as the write policy says: on every tick of the commit ticker, whenever the
// open transaction's memory reaches its budget, and at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared_types.h"
#include "store/database_path.h"
#include "store/schema.h"
#include "store/write_policy.h"

namespace fgload {

struct WriteSettings {
  WritePolicy policy;
  // Called on the writer's thread as each COMMIT starts (true) and ends
  // (false), for tests that must strike outside its write-out.
  void (*onCommit)(bool writing, void* context) = nullptr;
  void* onCommitContext = nullptr;
  // A first load of grouped input may write the table's pages itself; off,
  // it inserts every row by SQL (for the tests that compare the two).
  bool directTable = true;
  // Written as pages, the rows are also adopted whenever this many more are
  // written (0: only on the ticks and at the end), for the tests that strike
  // between adoptions.
  std::int64_t adoptEveryRows = 0;
  // The rows a load written as pages keeps for its indexes at most; -1: as
  // many as the index builder's memory holds (for the tests of a load past it).
  std::int64_t keptRows = -1;
};

// What a run did, for the benchmark and the tests.
struct WriteStats {
  std::int64_t commits = 0;       // every COMMIT that succeeded, the final one included
  std::int64_t earlyCommits = 0;  // of those, made because the budget was reached
  std::int64_t busyCommits = 0;   // COMMITs put off or retried because a reader held the file
  std::int64_t pairs = 0;         // pairs taken from the queue
  std::int64_t rowsStored = 0;    // of those, pairs that were not stored already
  double commitSeconds = 0;       // spent in COMMITs
  double indexSeconds = 0;        // spent building the indexes left for after the load
  // The indexes the index builder declined, and why, in the order built.
  struct Decline {
    std::string index;
    std::string why;
  };
  std::vector<Decline> declines;
};

// The line on standard error the first time a run builds an index with
// CREATE INDEX because the index builder declined it.
std::string declineNotice(const IndexSql& index, const std::string& why);

// SQLite's process-wide settings for a run that loads `inputBytes` of input
// into the database of `filename` with the transaction budget of `policy`
// (configureSqliteMemory): call before any other SQLite call.
void configureSqliteFor(const std::string& filename, std::int64_t inputBytes, const WritePolicy& policy = {});

// Runs until `users` is closed and drained; counts `wg` down when it
// finishes. Every failure stops the process through checkErr, which first
// rolls back the open transaction.
WriteStats writePairs(const std::string& filename, Latch& wg, PairQueue& users, Ticker& commitTimer,
                      const WriteSettings& settings = {});

}  // namespace fgload
