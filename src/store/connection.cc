#include "store/connection.h"

#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "fail_fast.h"
#include "store/followers_table.h"
#include "store/schema_objects.h"
#include "store/sqlite_error.h"
#include "store/stored_rows.h"

namespace fgload {

namespace {

// SQLite allows at most 8 worker threads for a sort.
constexpr unsigned kSorterThreads = 8;
constexpr int kIndexCacheKiB = 4 << 10;
// Measured: a build's sort holds about three temporary files open for each
// worker thread and a few of its own, beside the dozen or so descriptors of
// the run (the standard ones, the input, the database and its journal).
constexpr rlim_t kRunDescriptors = 16;
constexpr rlim_t kDescriptorsPerSorter = 4;

// As many sorter threads as the machine has cores, up to SQLite's 8, and as
// the limit on open files (ulimit -n) leaves room for: past it, the sort's
// temporary files cannot be opened and the build fails.
unsigned sorterThreads() {
  unsigned threads = std::min(std::thread::hardware_concurrency(), kSorterThreads);
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const rlim_t room =
        files.rlim_cur > kRunDescriptors ? (files.rlim_cur - kRunDescriptors) / kDescriptorsPerSorter : 0;
    threads = static_cast<unsigned>(std::min<rlim_t>(threads, room));
  }
  return threads;
}

// Runs on the failing thread. A statement still running (an index build can
// take minutes) is interrupted, and a COMMIT waiting for readers gives up;
// the connection's own mutex is then kept until the process has ended, so the
// writer cannot step the connection again in between. A COMMIT already
// writing is not interrupted: it finishes first.
void rollbackOpenTransaction(void* context) {
  auto* stop = static_cast<FollowerConnection::Stop*>(context);
  stop->busy.stopping.store(true);
  sqlite3* db = stop->db;
  sqlite3_interrupt(db);
  sqlite3_mutex_enter(sqlite3_db_mutex(db));
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  // A statement that met a full disk or an I/O error (a build's spilled
  // pages) leaves its journal hot and the file as long as it grew: the next
  // read rolls it back, so that the disk gets its room back now.
  sqlite3_exec(db, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr);
}

}  // namespace

FollowerConnection::~FollowerConnection() { close(); }

void FollowerConnection::close() {
  if (hookSet_) setFailHook(nullptr, nullptr);
  hookSet_ = false;
  insert_ = {};
  db_.reset();
}

Error FollowerConnection::open(IndexPlan (*plan)(const TableFacts&), IndexPlan& planned) {
  struct stat info {};
  const bool existed = ::stat(path_.c_str(), &info) == 0;
  Error err = setUp(plan, planned);
  if (!err) return std::nullopt;
  close();
  if (!existed) ::unlink(path_.c_str());
  return err;
}

Error FollowerConnection::setUp(IndexPlan (*plan)(const TableFacts&), IndexPlan& planned) {
  if (Error err = openDatabase(path_, db_)) return err;
  stop_.db = db_.get();
  sqlite3_busy_handler(db_.get(), waitWhileBusy, &stop_.busy);
  setFailHook(rollbackOpenTransaction, &stop_);
  hookSet_ = true;
  // Before anything is written: a table that cannot be loaded, or an object
  // in the way of the loader's, stays as it was.
  if (Error err = refuseObjectsInTheWay(db_.get(), path_)) return err;
  if (Error err = inspectFollowersTable(db_.get(), path_, integerKeys_)) return err;
  if (Error err = setJournalMode()) return err;
  // Each COMMIT syncs the journal before it overwrites a page of the file,
  // the file before it deletes the journal, and (EXTRA) the directory after
  // the delete: without that last sync a loss of power could bring the
  // journal back and undo a commit that returned.
  if (Error err = execute("PRAGMA synchronous=EXTRA")) return err;
  if (Error err = resumeLoad()) return err;
  if (Error err = execute(kCreateTable)) return err;

  if (Error err = queryInt(db_.get(), "PRAGMA page_size", pageSize_, site())) return err;
  // Without a chunk size SQLite ignores the size hint that reserves a
  // COMMIT's room; one page keeps the file exactly as long as before.
  int chunk = static_cast<int>(pageSize_);
  sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_CHUNK_SIZE, &chunk);

  std::int64_t empty = 1;
  if (Error err = countStoredRows(db_.get(), site(), storedRows_)) return err;
  if (Error err = queryInt(db_.get(), "SELECT NOT EXISTS (SELECT 1 FROM followers)", empty, site())) return err;
  TableFacts facts{.empty = empty != 0, .integerKeys = integerKeys_};
  if (Error err = indexExists(kUserIndex.name, facts.userIndex)) return err;
  if (Error err = indexExists(kFollowerIndex.name, facts.followerIndex)) return err;
  if (Error err = indexExists(kUniqueIndex.name, facts.uniqueIndex)) return err;
  planned = plan(facts);
  // Made here what the plan does not leave for later, in the order a load
  // with every index in place lists them.
  for (const IndexSql* index : {&kUserIndex, &kFollowerIndex}) {
    const bool exists = index == &kUserIndex ? facts.userIndex : facts.followerIndex;
    const bool later = std::find(planned.columns.begin(), planned.columns.end(), index) != planned.columns.end();
    if (exists || later) continue;
    if (Error err = execute(index->create)) return err;
  }
  if (!facts.uniqueIndex && !planned.unique) {
    if (Error err = execute(kUniqueIndex.create)) return err;
  }
  return insert_.prepare(db_.get(), site(), integerKeys_);
}

// A database the user left in WAL mode is loaded so: WAL is as crash-safe,
// the choice is the user's, and switching back would need every other
// connection to the file closed. Any other mode is the connection's own.
Error FollowerConnection::setJournalMode() {
  Statement stmt;
  if (Error err = prepare(db_.get(), "PRAGMA journal_mode", stmt, site())) return err;
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return sqliteError(db_.get(), rc, site());
  const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  if (mode != nullptr && std::string_view(mode) == "wal") return std::nullopt;
  stmt.reset();
  return execute(kJournalMode);
}

Error FollowerConnection::indexExists(const char* name, bool& exists) {
  Statement stmt;
  // Names are SQLite's identifiers, alike in any case.
  if (Error err = prepare(db_.get(), "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ? COLLATE NOCASE",
                          stmt, site())) {
    return err;
  }
  sqlite3_bind_text(stmt.get(), 1, name, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(stmt.get());
  exists = rc == SQLITE_ROW;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqliteError(db_.get(), rc, site());
  return std::nullopt;
}

Error FollowerConnection::execute(const char* sql) { return fgload::execute(db_.get(), sql, site()); }

// Pages of an open transaction stay in memory until its COMMIT, which
// writes them in one sorted pass; the budget bounds them.
Error FollowerConnection::resumeLoad() {
  const std::string cacheSize = "PRAGMA cache_size=-" + std::to_string(cacheBytes_ / 1024);
  if (Error err = execute(cacheSize.c_str())) return err;
  return execute("PRAGMA cache_spill=OFF");
}

Error FollowerConnection::begin() { return execute("BEGIN"); }

Error FollowerConnection::insert(const PairBatch& batch, std::int64_t& stored) { return insert_.insert(batch, stored); }

Error FollowerConnection::insert(const std::vector<IntegerPair>& pairs, std::int64_t& stored) {
  return insert_.insert(pairs, stored);
}

Error FollowerConnection::dropColumnIndexes() {
  // Debian's library zeroes every freed page otherwise: a drop of a few
  // hundred MB of index then takes as much memory, and five times longer.
  if (Error err = execute("PRAGMA secure_delete=OFF")) return err;
  for (const IndexSql* index : {&kUserIndex, &kFollowerIndex}) {
    const std::string drop = std::string("DROP INDEX IF EXISTS ") + index->name;
    if (Error err = execute(drop.c_str())) return err;
  }
  return std::nullopt;
}

std::int64_t FollowerConnection::transactionBytes() { return transactionMemoryBytes(db_.get()); }

// Reserves the file's room for what the open transaction adds before its
// COMMIT writes a page: a disk that fills up meanwhile, by whoever, then
// fails here with the file untouched, not halfway through the write.
Error FollowerConnection::reserveCommitSpace() {
  std::int64_t pages = 0;
  if (Error err = queryInt(db_.get(), "PRAGMA page_count", pages, site())) return err;
  sqlite3_int64 bytes = pages * pageSize_;
  const char* file = sqlite3_db_filename(db_.get(), "main");
  struct stat before {};
  const bool sized = file != nullptr && ::stat(file, &before) == 0;
  if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_SIZE_HINT, &bytes) == SQLITE_OK) return std::nullopt;
  // The rollback that follows does not give back what the reservation took
  // (SQLite never wrote there): cut the file to what it held before, or a
  // full disk stays full.
  if (sized) ::truncate(file, before.st_size);
  return diskFullError(site());
}

CommitResult FollowerConnection::commit() {
  if (Error err = reserveCommitSpace()) return {CommitOutcome::Failed, *err};
  const int rc = sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr);
  // Stopping, the run ends without this COMMIT: the fail path takes over.
  if (rc == SQLITE_BUSY && !stop_.busy.stopping.load())
    return {CommitOutcome::Busy, sqliteError(db_.get(), rc, site())};
  if (rc != SQLITE_OK) return {CommitOutcome::Failed, sqliteError(db_.get(), rc, site())};
  building_ = nullptr;
  return {};
}

// The builds sort with SQLite's worker threads. Each sorts lists of about
// the page cache's size, so a small cache keeps their memory bounded and
// the COMMIT that ends a build short: measured, 4 MiB built as fast as 16
// or 64 MiB. What the load left in memory goes back to the system first.
Error FollowerConnection::prepareIndexBuilds() {
  sqlite3_db_release_memory(db_.get());
  ::malloc_trim(0);
  if (Error err = execute(("PRAGMA threads=" + std::to_string(sorterThreads())).c_str())) return err;
  if (Error err = execute(("PRAGMA cache_size=-" + std::to_string(kIndexCacheKiB)).c_str())) return err;
  // A build larger than the cache must write pages before its COMMIT.
  return execute("PRAGMA cache_spill=ON");
}

// An index on a filled table is a sort and a sequential write, far cheaper
// than the random inserts of keeping it during the load. The build may
// write pages before its COMMIT: each is in the journal first.
Error FollowerConnection::beginCreateIndex(const IndexSql& index) {
  if (Error err = begin()) return err;
  building_ = &index;
  return execute(index.create);
}

}  // namespace fgload
