#include "follower_store.h"

#include <algorithm>
#include <memory>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "console.h"
#include "fail_fast.h"
#include "follower_schema.h"

namespace fgload {

namespace {

constexpr int kBusyTimeoutMs = 5000;

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Runs on the failing thread. With the journal in memory, pages of a large
// open transaction may already be in the file; only a rollback restores
// them. The connection's own mutex is kept until the process has ended, so
// the writer cannot step the connection again in between.
void rollbackOpenTransaction(void* context) {
  auto* db = static_cast<sqlite3*>(context);
  sqlite3_mutex_enter(sqlite3_db_mutex(db));
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

Error execute(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::string(sqlite3_errmsg(db));
  return std::nullopt;
}

// Room left for the file to grow into, in pages: below the file-size limit
// and the free space on its file system, less a margin for everyone else.
std::int64_t growthBudgetPages(const std::string& path, std::int64_t pageSize) {
  constexpr unsigned long long kMargin = 1 << 20;
  unsigned long long budget = ~0ULL;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) budget = limit.rlim_cur;
  struct statvfs fs {};
  struct stat file {};
  if (::statvfs(path.c_str(), &fs) == 0 && ::stat(path.c_str(), &file) == 0) {
    unsigned long long room = static_cast<unsigned long long>(file.st_size) + fs.f_bavail * fs.f_frsize;
    budget = std::min(budget, room > kMargin ? room - kMargin : 0);
  }
  if (budget == ~0ULL) return -1;
  return static_cast<std::int64_t>(budget / static_cast<unsigned long long>(pageSize));
}

// When a write into the file fails (file-size limit, full disk), SQLite gives
// up the in-memory journal without playing it back, and pages it spilled stay
// half-written. Capping the page count first makes SQLite refuse the growth
// before it writes ("database or disk is full"), so the rollback still works.
Error beginTransaction(sqlite3* db, const std::string& path, std::int64_t pageSize) {
  if (std::int64_t pages = growthBudgetPages(path, pageSize); pages >= 0) {
    std::string cap = "PRAGMA max_page_count=" + std::to_string(pages);
    if (Error err = execute(db, cap.c_str())) return err;
  }
  return execute(db, "BEGIN");
}

std::int64_t pageSizeOf(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  std::int64_t size = 0;
  if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &raw, nullptr) == SQLITE_OK) {
    Statement stmt(raw);
    if (sqlite3_step(stmt.get()) == SQLITE_ROW) size = sqlite3_column_int64(stmt.get(), 0);
  }
  return size > 0 ? size : 4096;  // SQLite's default
}

Database openDatabase(const std::string& path) {
  sqlite3* raw = nullptr;
  // The handle is taken even when the open fails: it must be closed too.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  Database db(raw);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  if (rc != SQLITE_OK) checkErr(std::string(sqlite3_errstr(rc)));
  return db;
}

Statement prepareInsert(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, kInsert, -1, &raw, nullptr);
  Statement stmt(raw);
  if (rc != SQLITE_OK) checkErr(std::string(sqlite3_errmsg(db)));
  return stmt;
}

int bindText(sqlite3_stmt* stmt, int index, std::string_view text) {
  // A null pointer would bind NULL; an empty field must stay empty text.
  const char* bytes = text.data() != nullptr ? text.data() : "";
  return sqlite3_bind_text(stmt, index, bytes, static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void insertPair(sqlite3* db, sqlite3_stmt* stmt, Pair pair) {
  sqlite3_reset(stmt);
  int rc = bindText(stmt, 1, pair.user);
  if (rc == SQLITE_OK) rc = bindText(stmt, 2, pair.follower);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW || rc == SQLITE_OK) return;
  std::string message = sqlite3_errmsg(db);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  checkErr(message);
}

}  // namespace

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string databasePath(std::string_view filename) { return "./" + baseName(filename) + ".fg.db"; }

void writePairs(const std::string& filename, Latch& wg, PairQueue& users, Ticker& commitTimer) {
  struct CountDown {
    Latch& wg;
    ~CountDown() { wg.done(); }
  } countDown{wg};

  const std::string path = databasePath(filename);
  Database db = openDatabase(path);
  setFailHook(rollbackOpenTransaction, db.get());
  for (const char* statement : kSchema) checkErr(execute(db.get(), statement));
  Statement insert = prepareInsert(db.get());
  const std::int64_t pageSize = pageSizeOf(db.get());
  checkErr(beginTransaction(db.get(), path, pageSize));

  PairBatch batch;
  Clock::time_point commitDue = commitTimer.deadline();
  for (;;) {
    // A batch takes a millisecond or so: the commit tick is looked at
    // between batches, not between pairs.
    for (std::size_t i = 0; i < batch.size(); ++i) insertPair(db.get(), insert.get(), batch[i]);
    batch.clear();
    if (Clock::now() >= commitDue) {
      if (commitTimer.tryTake()) {
        // A failed periodic commit would drop the interval's pairs silently.
        checkErr(execute(db.get(), "COMMIT"));
        checkErr(beginTransaction(db.get(), path, pageSize));
      }
      commitDue = commitTimer.deadline();
    }
    if (users.takeUntil(batch, commitDue) == PairQueue::TakeResult::Closed) break;
  }

  writeOut("No more pairs\n");
  checkErr(execute(db.get(), "COMMIT"));
  setFailHook(nullptr, nullptr);
  insert.reset();
  db.reset();
  writeOut("Done writing SQL\n");
}

}  // namespace fgload
