// What the writer decides, as plain data and pure functions: when a
// transaction is committed, what a COMMIT that a reader blocks does, which
// commits are synced, which indexes wait until after the load. No SQLite, no
// threads: the writer task asks, the connection does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/schema.h"

namespace fgload {

struct WritePolicy {
  // A periodic COMMIT makes the interval's pairs visible to other programs
  // and durable.
  std::chrono::steady_clock::duration commitPeriod = std::chrono::seconds(30);
  // The open transaction's page cache may reach this before it is committed
  // early. Nothing of an open transaction reaches the file before its
  // COMMIT, so without this bound its changed pages would pile up in memory.
  std::int64_t transactionBudget = 384ll << 20;
  // The load's page cache, as a share of the budget: the clean pages it keeps
  // between transactions (the indexes' upper levels, the pages the next
  // pairs touch) save reads, and the rest of the budget is left to what a
  // transaction changes. A budget cut to fit an address-space limit cuts it
  // too.
  double cacheShare = 0.5;
  // How long a statement waits for another connection's lock before SQLite
  // reports the file busy: long enough for a reader's query, short enough
  // that a held write lock stops the run while the user still watches.
  std::chrono::milliseconds busyTimeout{5000};
  // An early COMMIT that a reader blocks is tried again at once, this many
  // tries in all; each waits the busy timeout, so this is about a minute.
  int earlyCommitTries = 12;
  // A load onto a filled table drops followers_user and followers_follower
  // once the rows it has added reach this share of the rows stored before,
  // and builds them again after the last pair. Kept, each index takes a
  // random page of the file for every pair; below about this share, two
  // sorts of the whole table cost more.
  double rebuildShare = 0.05;
  // A first load keeps its input free of repeats itself while the input comes
  // grouped by user; this bounds the followers of one user it remembers (an
  // IntegerSet of at most 40 MiB). A user with more hands the rest of the
  // load to followers_unique.
  std::size_t groupedFollowers = 2'000'000;
  // A budget cut below this to fit an address-space limit makes a load onto a
  // filled table commit, and journal and sync its scattered pages, so often
  // that it runs several times slower (2M pairs onto 2M, measured: 1.3 times
  // as long at a budget of 183 MiB, 1.9 at 86 MiB, 4.5 at 47 MiB), which the
  // run then says.
  std::int64_t slowBudget = 96ll << 20;
  // The address-space limit (ulimit -v) the budget was fitted to; 0 for none.
  std::int64_t addressSpaceLimit = 0;
};

enum class CommitKind {
  Periodic,  // on a tick of the commit ticker
  Early,     // the open transaction reached its memory budget
  Final,     // after the last pair
  Build,     // the end of an index build
  Handover,  // before followers_unique is built in the middle of a grouped first load (Verdict::Handover)
};

// The commit that is due after a batch, if any. The budget comes before the
// tick: memory must not wait for the clock.
std::optional<CommitKind> commitDue(const WritePolicy& policy, std::int64_t transactionBytes, bool tickPending);

enum class BusyAction {
  PutOff,  // keep the transaction open; the next tick (or the budget) tries again
  Retry,   // try again at once
  Wait,    // try again at once, however long the readers take, saying so once
  Fail,    // stop the run with SQLite's "database is locked"
};

// What a COMMIT of `kind` does when a reader kept the file past the busy
// timeout on its `attempt`-th try (from 1). A COMMIT that ends a phase (the
// last pairs, an index build, the handover) waits for the readers: nothing
// after it could try again, and a reader left open (a browser, a notebook)
// must not throw the load away.
BusyAction onBusyCommit(const WritePolicy& policy, CommitKind kind, int attempt);

// The load's page cache: its share of the budget.
std::int64_t loadCacheBytes(const WritePolicy& policy);

// What a process may use besides the budget: its threads' stacks, the C
// library's arenas, the libraries, the sorts of the index builds.
inline constexpr std::int64_t kAddressSpaceBesidesBudget = 256ll << 20;
// Below this a load would commit every few hundred pairs.
inline constexpr std::int64_t kSmallestBudget = 32ll << 20;

// `policy` with its budget cut to fit an address-space limit of
// `limitBytes` (ulimit -v; 0 or less for none); the error when even the
// smallest budget does not fit, so that the run stops at once instead of
// crawling when its allocations begin to fail.
std::optional<std::string> fitAddressSpace(WritePolicy& policy, std::int64_t limitBytes);

// What to say before a load onto a table of `storedRows` rows whose budget an
// address-space limit cut below the slow budget; nothing otherwise.
std::optional<std::string> slowLoadWarning(const WritePolicy& policy, std::int64_t storedRows);

// Whether a missing column index waits until after the last pair, to be
// built by a sort instead of kept up pair by pair: always.
bool deferColumnIndex(bool exists);

// Whether a missing followers_unique waits until after the load: only on an
// empty table, whose first load the writer keeps free of repeats itself while
// the input comes grouped by user. A table with rows (a first load stopped
// part-way) gets it before the load, and so does one whose columns are not
// both of integer affinity (`integerKeys`): there `0012` and `12` stay
// distinct texts, which the writer's set of integers would merge.
bool deferUniqueIndex(bool exists, bool tableEmpty, bool integerKeys);

// What the writer's connection finds of the table when it opens it.
struct TableFacts {
  bool userIndex = false;  // followers_user exists
  bool followerIndex = false;
  bool uniqueIndex = false;
  bool empty = true;
  bool integerKeys = true;  // both columns have integer affinity (followers_table.h)
};

// The indexes still to build: followers_unique (while the writer keeps the
// pairs distinct itself) and the column indexes, in the order to build them
// after the load. The writer's one record of what is pending.
struct IndexPlan {
  bool unique = false;
  std::vector<const IndexSql*> columns;
  bool empty() const { return !unique && columns.empty(); }
  // Built (by the builder or CREATE INDEX): no longer pending.
  void built(const IndexSql& index);
};

// What a table as found leaves for later, by the two rules above; the
// other missing indexes are made before the load.
IndexPlan planIndexes(const TableFacts& facts);

// Whether a load that found `storedBefore` rows and has added `added` should
// now drop the column indexes and build them after the load.
bool rebuildColumnIndexesDue(const WritePolicy& policy, std::int64_t storedBefore, std::int64_t added);

}  // namespace fgload
