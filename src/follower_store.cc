#include "follower_store.h"

#include <algorithm>
#include <malloc.h>
#include <thread>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "fail_fast.h"
#include "follower_db.h"
#include "follower_schema.h"

namespace fgload {

namespace {

// A COMMIT put off by a reader is tried again at once while the budget is
// exceeded; each try waits the busy timeout, so this is about a minute.
constexpr int kBusyCommitTries = 12;

// SQLite allows at most 8 worker threads for a sort.
constexpr unsigned kSorterThreads = 8;
constexpr int kIndexCacheKiB = 4 << 10;

// Runs on the failing thread. A statement still running (an index build can
// take minutes) is interrupted; the connection's own mutex is then kept until
// the process has ended, so the writer cannot step the connection again in
// between. A COMMIT already writing is not interrupted: it finishes first.
void rollbackOpenTransaction(void* context) {
  auto* db = static_cast<sqlite3*>(context);
  sqlite3_interrupt(db);
  sqlite3_mutex_enter(sqlite3_db_mutex(db));
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class FollowerStore {
 public:
  FollowerStore(std::string path, const WriteSettings& settings) : path_(std::move(path)), settings_(settings) {}

  // Opens the database and creates what is missing of the schema. A file
  // that this run created and could not set up is removed again.
  void open() {
    struct stat info {};
    const bool existed = ::stat(path_.c_str(), &info) == 0;
    Error err = setUp();
    if (!err) return;
    if (!existed) {
      db_.reset();
      ::unlink(path_.c_str());
    }
    checkErr(err);
  }

  void load(PairQueue& users, Ticker& commitTimer) {
    setFailHook(rollbackOpenTransaction, db_.get());
    checkErr(execute(db_.get(), "BEGIN"));

    PairBatch batch;
    Clock::time_point commitDue = commitTimer.deadline();
    for (;;) {
      // A batch takes a millisecond or so: the budget and the commit tick are
      // looked at between batches, not between pairs.
      for (std::size_t i = 0; i < batch.size(); ++i) checkErr(insertPair(db_.get(), insert_.get(), batch[i]));
      batch.clear();
      if (transactionMemoryBytes(db_.get()) >= settings_.transactionBudget) commitOverBudget();
      if (Clock::now() >= commitDue) {
        if (commitTimer.tryTake()) commitOnTick();
        commitDue = commitTimer.deadline();
      }
      if (users.takeUntil(batch, commitDue) == PairQueue::TakeResult::Closed) break;
    }
  }

  void finish() {
    writeOut("No more pairs\n");
    checkErr(commit(Durable::Yes));
    if (!deferred_.empty()) prepareIndexBuilds();
    for (const IndexSql* index : deferred_) buildIndex(*index);
    setFailHook(nullptr, nullptr);
    insert_.reset();
    db_.reset();
  }

  const WriteStats& stats() const { return stats_; }

 private:
  Error setUp() {
    if (Error err = openDatabase(path_, db_)) return err;
    if (Error err = execute(db_.get(), kJournalMode)) return err;
    // Pages of an open transaction stay in memory until its COMMIT: the file
    // holds exactly the last committed state between commits, so that even
    // a SIGKILL cannot leave it half-written.
    if (Error err = execute(db_.get(), "PRAGMA cache_spill=OFF")) return err;
    // A commit made early, for memory, need not reach the disk: the pages
    // are with the system, safe from the end of this process. Periodic and
    // final commits are synced by syncFile(). Syncing every early commit made
    // loads onto large databases slower than before.
    if (Error err = execute(db_.get(), "PRAGMA synchronous=OFF")) return err;
    const std::string cacheSize = "PRAGMA cache_size=-" + std::to_string(settings_.transactionBudget / 2 / 1024);
    if (Error err = execute(db_.get(), cacheSize.c_str())) return err;
    if (Error err = execute(db_.get(), kCreateTable)) return err;

    pageSize_ = queryInt(db_.get(), "PRAGMA page_size", 4096);
    // Without a chunk size SQLite ignores the size hint that reserves a
    // COMMIT's room; one page keeps the file exactly as long as before.
    int chunk = static_cast<int>(pageSize_);
    sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_CHUNK_SIZE, &chunk);

    // Indexes that are missing are built after the load, by a sort, when
    // that is safe: a build larger than memory must write pages before its
    // COMMIT, and only pages past the end of the file may be written then,
    // which holds while the file has no free pages to reuse.
    const bool canDefer = queryInt(db_.get(), "PRAGMA freelist_count", 1) == 0;
    for (const IndexSql* index : {&kUserIndex, &kFollowerIndex}) {
      if (canDefer && !indexExists(index->name)) {
        deferred_.push_back(index);
      } else if (Error err = execute(db_.get(), index->create)) {
        return err;
      }
    }
    if (Error err = execute(db_.get(), kUniqueIndex.create)) return err;
    return prepare(db_.get(), kInsert, insert_);
  }

  bool indexExists(const char* name) {
    Statement stmt;
    if (prepare(db_.get(), "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", stmt)) return false;
    sqlite3_bind_text(stmt.get(), 1, name, -1, SQLITE_STATIC);
    return sqlite3_step(stmt.get()) == SQLITE_ROW;
  }

  // Reserves the file's room for what the open transaction adds before its
  // COMMIT writes a page: a disk that fills up meanwhile, by whoever, then
  // fails here with the file untouched, not halfway through the write.
  Error reserveCommitSpace() {
    sqlite3_int64 bytes = queryInt(db_.get(), "PRAGMA page_count", 0) * pageSize_;
    if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_SIZE_HINT, &bytes) != SQLITE_OK) {
      return std::string(sqlite3_errstr(SQLITE_FULL));
    }
    return std::nullopt;
  }

  // Writes what the system holds of the file to the disk.
  Error syncFile() {
    sqlite3_file* file = nullptr;
    int rc = sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file);
    if (rc == SQLITE_OK && file != nullptr && file->pMethods != nullptr) {
      rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
    }
    if (rc != SQLITE_OK) return std::string(sqlite3_errstr(rc));
    return std::nullopt;
  }

  enum class Durable { No, Yes };

  // Commits the open transaction. `busy` is set, and the transaction stays
  // open, when a reader kept the file past the busy timeout.
  Error commit(Durable durable, bool* busy = nullptr) {
    const Clock::time_point start = Clock::now();
    if (Error err = reserveCommitSpace()) return err;
    if (settings_.onCommit != nullptr) settings_.onCommit(true, settings_.onCommitContext);
    int rc = sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr);
    stats_.commitSeconds += secondsSince(start);
    if (settings_.onCommit != nullptr) settings_.onCommit(false, settings_.onCommitContext);
    if (rc == SQLITE_BUSY && busy != nullptr) {
      *busy = true;
      return std::nullopt;
    }
    if (rc != SQLITE_OK) return std::string(sqlite3_errmsg(db_.get()));
    ++stats_.commits;
    return durable == Durable::Yes ? syncFile() : std::nullopt;
  }

  void commitOnTick() {
    bool busy = false;
    // A failed periodic commit would drop the interval's pairs silently.
    checkErr(commit(Durable::Yes, &busy));
    if (busy) {
      // Tried again at the next tick, or sooner if the budget is reached.
      ++stats_.busyCommits;
      return;
    }
    checkErr(execute(db_.get(), "BEGIN"));
  }

  void commitOverBudget() {
    for (int attempt = 1;; ++attempt) {
      bool busy = false;
      checkErr(commit(Durable::No, attempt < kBusyCommitTries ? &busy : nullptr));
      if (!busy) break;
      ++stats_.busyCommits;
    }
    ++stats_.earlyCommits;
    checkErr(execute(db_.get(), "BEGIN"));
  }

  // The builds sort with SQLite's worker threads. Each sorts lists of about
  // the page cache's size, so a small cache keeps their memory bounded and
  // the COMMIT that ends a build short: measured, 4 MiB built as fast as 16
  // or 64 MiB. What the load left in memory goes back to the system first.
  void prepareIndexBuilds() {
    sqlite3_db_release_memory(db_.get());
    ::malloc_trim(0);
    const unsigned threads = std::min(std::thread::hardware_concurrency(), kSorterThreads);
    checkErr(execute(db_.get(), ("PRAGMA threads=" + std::to_string(threads)).c_str()));
    checkErr(execute(db_.get(), ("PRAGMA cache_size=-" + std::to_string(kIndexCacheKiB)).c_str()));
    // A build larger than the cache must write pages before its COMMIT.
    checkErr(execute(db_.get(), "PRAGMA cache_spill=ON"));
  }

  // An index on a filled table is a sort and a sequential write, far cheaper
  // than the random inserts of keeping it during the load. The build may
  // spill its new pages, all past the committed end of the file.
  void buildIndex(const IndexSql& index) {
    writeOut(std::string("Creating index ") + index.name + "\n");
    const Clock::time_point start = Clock::now();
    checkErr(execute(db_.get(), "BEGIN"));
    checkErr(execute(db_.get(), index.create));
    stats_.indexSeconds += secondsSince(start);
    checkErr(commit(Durable::Yes));
  }

  const std::string path_;
  const WriteSettings settings_;
  Database db_;
  Statement insert_;
  std::int64_t pageSize_ = 4096;
  std::vector<const IndexSql*> deferred_;
  WriteStats stats_;
};

}  // namespace

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string databasePath(std::string_view filename) { return "./" + baseName(filename) + ".fg.db"; }

void configureSqliteFor(const std::string& filename, std::int64_t inputBytes) {
  // Pages a run can use: the database's own and what the input adds, which
  // is less than the input's size, or about four times it for gzip.
  struct stat database {};
  const std::int64_t stored = ::stat(databasePath(filename).c_str(), &database) == 0 ? database.st_size : 0;
  configureSqlite(stored + 4 * inputBytes);
}

WriteStats writePairs(const std::string& filename, Latch& wg, PairQueue& users, Ticker& commitTimer,
                      const WriteSettings& settings) {
  struct CountDown {
    Latch& wg;
    ~CountDown() { wg.done(); }
  } countDown{wg};

  FollowerStore store(databasePath(filename), settings);
  store.open();
  store.load(users, commitTimer);
  store.finish();
  writeOut("Done writing SQL\n");
  return store.stats();
}

}  // namespace fgload
