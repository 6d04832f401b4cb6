// FollowerConnection: the writer's connection to the follower database, as a
// class that only does: open and set up the database, begin, insert a batch,
// commit, build the indexes left for after the load. Every call says what
// happened, its error worded where the SQLite call failed (sqlite_error.h);
// none stops the process. Used from the writer's thread only; the fail hook
// it registers runs on whichever thread fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "shared_types.h"
#include "store/busy_wait.h"
#include "store/database.h"
#include "store/pair_insert.h"
#include "store/commit_result.h"
#include "store/schema.h"
#include "store/sqlite_error.h"
#include "store/write_policy.h"

namespace fgload {

class FollowerConnection {
 public:
  // What the fail hook and the busy handler share: the handle, whether the
  // process is stopping, and how long a lock is waited for before SQLite
  // reports the file busy.
  struct Stop {
    sqlite3* db = nullptr;
    BusyWait busy;
  };

  FollowerConnection(std::string path, std::int64_t cacheBytes, std::chrono::milliseconds busyTimeout)
      : path_(std::move(path)), cacheBytes_(cacheBytes) {
    stop_.busy.timeout = busyTimeout;
  }
  // Clears the fail hook before it closes, so that a failure elsewhere never
  // reaches a closed connection.
  ~FollowerConnection();
  FollowerConnection(const FollowerConnection&) = delete;
  FollowerConnection& operator=(const FollowerConnection&) = delete;

  // Opens the database, registers the fail hook that rolls an open
  // transaction back, refuses a followers table that the loader cannot load
  // (before it changes anything) and creates what is missing of the schema
  // but the indexes that `plan` leaves for later, given what the table was
  // found to be; `planned` is that plan. A file that this call created and
  // could not set up is removed again.
  Error open(IndexPlan (*plan)(const TableFacts&), IndexPlan& planned);

  // The rows the table held when it was opened.
  std::int64_t storedRows() const { return storedRows_; }

  Error begin();
  // Inserts the batch's pairs in their order; adds the rows stored (pairs
  // not already there) to `stored`.
  Error insert(const PairBatch& batch, std::int64_t& stored);
  // The same for pairs judged exact integers already.
  Error insert(const std::vector<IntegerPair>& pairs, std::int64_t& stored);
  // Drops followers_user and followers_follower inside the open transaction.
  Error dropColumnIndexes();
  // Reserves the file's room, then COMMITs (synced to the disk).
  CommitResult commit();
  // What the open transaction holds in memory.
  std::int64_t transactionBytes();

  // Gives back what the load left in memory and sets the connection up for
  // the builds: a small cache, SQLite's sorter threads, spilling allowed.
  Error prepareIndexBuilds();
  // BEGIN and the index's CREATE; the caller commits.
  Error beginCreateIndex(const IndexSql& index);
  // Back to the load's settings after a build in the middle of the load.
  Error resumeLoad();

 private:
  Error setUp(IndexPlan (*plan)(const TableFacts&), IndexPlan& planned);
  Error setJournalMode();
  Error indexExists(const char* name, bool& exists);
  Error reserveCommitSpace();
  // What a call on the connection is part of, for its error.
  SqliteSite site() const { return {path_, building_ != nullptr ? building_->name : nullptr}; }
  Error execute(const char* sql);
  // Clears the fail hook, then closes.
  void close();

  const std::string path_;
  const std::int64_t cacheBytes_;
  Database db_;
  PairInsert insert_;
  std::int64_t pageSize_ = 4096;
  std::int64_t storedRows_ = 0;
  bool integerKeys_ = true;             // both columns have integer affinity (followers_table.h)
  const IndexSql* building_ = nullptr;  // the index whose build is open, until its COMMIT
  bool hookSet_ = false;
  Stop stop_;
};

}  // namespace fgload
