#include "store/writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "console.h"
#include "control_bytes.h"
#include "fail_fast.h"
#include "store/connection.h"
#include "store/database.h"
#include "store/grouped_pairs.h"
#include "store/index_build/direct_table.h"
#include "store/index_build/index_builder.h"
#include "store/sqlite_error.h"

namespace fgload {

namespace {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class Writer {
 public:
  Writer(const std::string& path, const WriteSettings& settings)
      : settings_(settings), path_(path), db_(path, loadCacheBytes(settings.policy), settings.policy.busyTimeout) {}

  void load(PairQueue& users, Ticker& commitTimer) {
    checkErr(db_.open(planIndexes, plan_));
    if (std::optional<std::string> slow = slowLoadWarning(settings_.policy, db_.storedRows())) {
      writeErr("warning: " + *slow + "\n");
    }
    if (plan_.unique) {
      grouped_.emplace(settings_.policy.groupedFollowers);
      startDirect();
    }
    if (!direct_) checkErr(db_.begin());
    PairBatch batch;
    for (;;) {
      // A take that times out (a commit tick while the input pauses) leaves
      // the batch as it was: only what was taken is inserted.
      const PairQueue::TakeResult taken = users.takeUntil(batch, commitTimer.deadline());
      if (taken == PairQueue::TakeResult::Closed) break;
      // A batch takes a millisecond or so: the budget and the commit tick are
      // looked at between batches, not between pairs.
      if (taken == PairQueue::TakeResult::Got) insert(batch);
      if (!rebuilding_ && rebuildColumnIndexesDue(settings_.policy, db_.storedRows(), stats_.rowsStored)) {
        checkErr(db_.dropColumnIndexes());
        plan_.columns = {&kUserIndex, &kFollowerIndex};
        rebuilding_ = true;
      }
      const Clock::time_point tickDue = commitTimer.deadline();
      const std::int64_t held = direct_ ? 0 : db_.transactionBytes();
      std::optional<CommitKind> due = commitDue(settings_.policy, held, Clock::now() >= tickDue);
      if (due == CommitKind::Periodic && !commitTimer.tryTake()) due.reset();
      if (!due && direct_ && settings_.adoptEveryRows > 0 &&
          direct_->rows() - adoptedRows_ >= settings_.adoptEveryRows) {
        due = CommitKind::Early;
      }
      if (due) commitAndBegin(*due);
    }
  }

  void finish() {
    writeOut("No more pairs\n");
    if (direct_) {
      const std::vector<const IndexSql*> built = buildDirectIndexes();
      adoptDirect(CommitKind::Final);
      direct_.reset();
      for (const IndexSql* index : built) plan_.built(*index);
    } else {
      commit(CommitKind::Final);
    }
    if (plan_.empty()) return;
    checkErr(db_.prepareIndexBuilds());
    // First, as a load with it in place lists it, and silent, as it always was.
    if (plan_.unique) buildPending(kUniqueIndex);
    for (const IndexSql* index : std::vector(plan_.columns)) {
      sayCreating(*index);
      buildPending(*index);
    }
  }

  const WriteStats& stats() const { return stats_; }

 private:
  enum class Committed { Done, PutOff, Failed };

  // The one commit loop of the run, for the writer's own transactions and
  // the index builder's adoptions: tries `tryCommit` again, waits (saying so
  // once) or puts the COMMIT off as the policy says for a COMMIT of `kind`,
  // and counts it. `error` says why when it failed.
  Committed commitLoop(CommitKind kind, const std::function<CommitResult()>& tryCommit, std::string& error) {
    for (int attempt = 1;; ++attempt) {
      const Clock::time_point start = Clock::now();
      CommitResult result = tryCommit();
      stats_.commitSeconds += secondsSince(start);
      if (result.outcome == CommitOutcome::Done) {
        ++stats_.commits;
        if (kind == CommitKind::Early) ++stats_.earlyCommits;
        return Committed::Done;
      }
      if (result.outcome == CommitOutcome::Busy) {
        const BusyAction action = onBusyCommit(settings_.policy, kind, attempt);
        if (action != BusyAction::Fail) ++stats_.busyCommits;
        if (action == BusyAction::PutOff) return Committed::PutOff;
        if (action == BusyAction::Wait && attempt == 1) {
          writeErr(waitingForReadersNotice(path_));
        }
        if (action != BusyAction::Fail) continue;
      }
      error = std::move(result.error);
      return Committed::Failed;
    }
  }

  // A try at a COMMIT of the run's own rows (its transaction's or the direct
  // table's adoption), with the tests' hook around it.
  CommitResult announced(const std::function<CommitResult()>& tryCommit) {
    if (settings_.onCommit != nullptr) settings_.onCommit(true, settings_.onCommitContext);
    CommitResult result = tryCommit();
    if (settings_.onCommit != nullptr) settings_.onCommit(false, settings_.onCommitContext);
    return result;
  }

  // The commit loop as an adoption takes it: its error, nothing once committed.
  CommitLoop adoptionLoop(CommitKind kind, bool ownRows) {
    return [this, kind, ownRows](const std::function<CommitResult()>& tryCommit) {
      std::string error;
      const Committed committed = ownRows ? commitLoop(
                                                kind, [&] { return announced(tryCommit); }, error)
                                          : commitLoop(kind, tryCommit, error);
      if (committed == Committed::Done) return std::optional<std::string>();
      return std::optional<std::string>(error);
    };
  }

  // Commits the writer's transaction; false when it was put off and is
  // still open. A failure stops the run.
  bool commit(CommitKind kind) {
    std::string error;
    const Committed committed = commitLoop(
        kind, [this] { return announced([this] { return db_.commit(); }); }, error);
    if (committed == Committed::Failed) failFast(error);
    return committed == Committed::Done;
  }

  // While the input comes grouped by user the writer drops the repeats
  // itself and inserts the rest with no index to keep up; at the first pair
  // it cannot judge, followers_unique is created and judges from there on.
  void insert(const PairBatch& batch) {
    stats_.pairs += static_cast<std::int64_t>(batch.size());
    if (!grouped_) {
      checkErr(db_.insert(batch, stats_.rowsStored));
      return;
    }
    kept_.clear();
    IntegerPair judged{};
    for (std::size_t next = 0; next < batch.size(); ++next) {
      const GroupedPairs::Verdict verdict = grouped_->admit(batch[next], judged);
      if (verdict == GroupedPairs::Verdict::Insert) {
        if (!direct_) {
          kept_.push_back(judged);
        } else if (direct_->add(judged.user, judged.follower)) {
          ++stats_.rowsStored;
        } else {
          failFast(direct_->why());
        }
      }
      if (verdict != GroupedPairs::Verdict::Handover) continue;
      if (direct_) {
        // What the pages hold is adopted; the rest goes in by SQL.
        adoptDirect(CommitKind::Handover);
        direct_.reset();
      } else {
        checkErr(db_.insert(kept_, stats_.rowsStored));
        commit(CommitKind::Handover);
      }
      startUniqueIndex(batch, next);
      return;
    }
    if (!direct_) checkErr(db_.insert(kept_, stats_.rowsStored));
  }

  // A first load of grouped input writes the table's pages itself where the
  // file and the table allow it, and goes on by SQL where they do not.
  void startDirect() {
    if (!settings_.directTable) return;
    direct_.emplace(path_, settings_.policy.busyTimeout);
    if (direct_->start()) {
      direct_.reset();
      return;
    }
    // A row kept costs 8 bytes; its index entries at most 34 while built.
    const auto fit = static_cast<std::int64_t>(index_build::memoryBudget() / 34);
    direct_->keepRows(settings_.keptRows >= 0 ? settings_.keptRows : fit);
  }

  // The line before a column index is built, once a run: a direct load
  // that could not build it goes on to build it from the table.
  void sayCreating(const IndexSql& index) {
    if (std::find(said_.begin(), said_.end(), &index) != said_.end()) return;
    said_.push_back(&index);
    writeOut(std::string("Creating index ") + index.name + "\n");
  }

  // With every row of a direct load at hand, its indexes are built from them
  // and adopted with the last of the table's pages, as the lines say; else,
  // or when that fails, they are built from the table after it.
  std::vector<const IndexSql*> buildDirectIndexes() {
    std::vector<const IndexSql*> built;
    if (!direct_->keepsRows() || direct_->rows() == 0 || !plan_.unique || plan_.columns.size() != 2) return built;
    const Clock::time_point start = Clock::now();
    // followers_user first: its entries are the rows' order; the unique
    // index's sort leaves them sorted otherwise.
    const std::vector<const IndexSql*> order = {&kUserIndex, &kUniqueIndex, &kFollowerIndex};
    for (const IndexSql* index : order) {
      if (index != &kUniqueIndex) sayCreating(*index);
      if (direct_->buildIndex(*index)) {
        built.clear();
        break;
      }
      built.push_back(index);
    }
    stats_.indexSeconds += secondsSince(start);
    return built;
  }

  // Adopts the rows the direct path wrote, through the run's commit loop; a
  // failure stops the run, which keeps the last adoption.
  void adoptDirect(CommitKind kind) {
    // An adoption put off would lose its pages: it waits for readers, as a build's does.
    const CommitKind waits = kind == CommitKind::Periodic || kind == CommitKind::Early ? CommitKind::Build : kind;
    if (std::optional<std::string> failed = direct_->adopt(adoptionLoop(waits, true))) failFast(*failed);
    adoptedRows_ = direct_->rows();
  }

  // Builds followers_unique in the middle of the load, once what came before
  // is committed, and inserts the rest of `batch`, from `next`, with it.
  // Built as after a load, in a transaction of its own that may spill: the
  // index of a large table does not fit in the budget.
  void startUniqueIndex(const PairBatch& batch, std::size_t next) {
    grouped_.reset();
    checkErr(db_.prepareIndexBuilds());
    buildPending(kUniqueIndex);
    checkErr(db_.resumeLoad());
    checkErr(db_.begin());
    PairBatch rest;
    for (; next < batch.size(); ++next) rest.add(batch[next].user, batch[next].follower);
    checkErr(db_.insert(rest, stats_.rowsStored));
  }

  // Outside SQLite's sorter where the builder takes the table, else as SQLite's CREATE INDEX.
  void buildPending(const IndexSql& index) {
    const Clock::time_point start = Clock::now();
    // The adoption's COMMIT goes through the run's one commit loop; one that
    // fails declines the build, and CREATE INDEX takes over.
    const index_build::BuildResult built = index_build::buildIndex(
        path_, index, {.busyTimeout = settings_.policy.busyTimeout, .commit = adoptionLoop(CommitKind::Build, false)});
    // Past a failure the run stops, so the index counts as built from here.
    plan_.built(index);
    if (built.built) {
      stats_.indexSeconds += secondsSince(start);
      return;
    }
    // Said once a run: the reason is most often the file's or the table's,
    // and the same for every index.
    if (stats_.declines.empty()) writeErr(declineNotice(index, built.why));
    stats_.declines.push_back({index.name, built.why});
    checkErr(db_.beginCreateIndex(index));
    stats_.indexSeconds += secondsSince(start);
    commit(CommitKind::Build);
  }

  void commitAndBegin(CommitKind kind) {
    if (direct_) {
      adoptDirect(kind);
      // Another writer between two adoptions: the rest goes in by SQL.
      if (direct_->resume()) {
        direct_.reset();
        checkErr(db_.begin());
      }
      return;
    }
    if (commit(kind)) checkErr(db_.begin());
  }

  const WriteSettings settings_;
  const std::string path_;
  FollowerConnection db_;
  bool rebuilding_ = false;  // the column indexes were dropped during this load
  IndexPlan plan_;           // the indexes still to build
  // While followers_unique is pending and the input grouped: the writer
  // keeps the pairs distinct itself.
  std::optional<GroupedPairs> grouped_;
  // While the writer writes the table's pages itself (startDirect).
  std::optional<index_build::DirectTable> direct_;
  std::int64_t adoptedRows_ = 0;
  std::vector<const IndexSql*> said_;  // the indexes whose line is out
  std::vector<IntegerPair> kept_;      // a grouped batch's new pairs
  WriteStats stats_;
};

}  // namespace

std::string declineNotice(const IndexSql& index, const std::string& why) {
  return std::string("note: ") + index.name + " built by SQLite's CREATE INDEX, not fgload's builder (" +
         escapeControlBytes(why) + "): slower\n";
}

void configureSqliteFor(const std::string& filename, std::int64_t inputBytes, const WritePolicy& policy) {
  // Pages a run can use: the database's own and what the input adds, which
  // is less than the input's size, or about four times it for gzip.
  struct stat database {};
  const std::int64_t stored = ::stat(databasePath(filename).c_str(), &database) == 0 ? database.st_size : 0;
  // The pool's pages count against the budget: it is never larger.
  configureSqliteMemory(std::min(stored + 4 * inputBytes, policy.transactionBudget));
}

WriteStats writePairs(const std::string& filename, Latch& wg, PairQueue& users, Ticker& commitTimer,
                      const WriteSettings& settings) {
  CountDown countDown{wg};
  WriteStats stats;
  {
    Writer writer(databasePath(filename), settings);
    writer.load(users, commitTimer);
    writer.finish();
    stats = writer.stats();
  }
  writeOut("Done writing SQL\n");
  return stats;
}

}  // namespace fgload
