// The writer task in this process, with a short commit ticker and a small
// memory budget, watched from a second connection: when its commits happen,
// what a reader sees meanwhile, and what a SIGKILL at any moment leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sqlite3.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "shared_types.h"
#include "store/writer.h"

namespace {

using namespace std::chrono_literals;
using fgload::Clock;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fgload-writer-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The writer names its database after the input, in the current directory.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// A second connection, as another program would open it.
class Reader {
 public:
  explicit Reader(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + path);
    }
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Reader() { sqlite3_close(db_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // -1 when the query failed (locked, damaged).
  long long count(const std::string& sql = "SELECT count(*) FROM followers") {
    sqlite3_stmt* stmt = nullptr;
    long long value = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      value = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return value;
  }
  std::string text(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string value = "(failed)";
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return value;
  }
  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  sqlite3* db_ = nullptr;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
  auto until = Clock::now() + within;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

void put(fgload::PairQueue& users, long long from, long long to) {
  fgload::PairBatch batch;
  for (long long i = from; i < to; ++i) {
    std::string user = std::to_string(i * 7919 % 1000003);
    std::string follower = std::to_string(i);
    batch.add(user, follower);
    if (batch.size() == 256) users.put(batch);
  }
  users.put(batch);
}

// The writer on its own thread, as the driver runs it.
class WriterRun {
 public:
  WriterRun(std::chrono::milliseconds commitPeriod, fgload::WriteSettings settings)
      : users_(1000), commitTimer_(commitPeriod) {
    wg_.add(1);
    thread_ = std::thread([this, settings] { stats_ = fgload::writePairs("in.tsv", wg_, users_, commitTimer_, settings); });
  }
  ~WriterRun() {
    if (thread_.joinable()) finish();
  }
  fgload::PairQueue& users() { return users_; }
  fgload::WriteStats finish() {
    users_.close();
    thread_.join();
    commitTimer_.stop();
    return stats_;
  }

 private:
  fgload::PairQueue users_;
  fgload::Latch wg_;
  fgload::Ticker commitTimer_;
  fgload::WriteStats stats_;
  std::thread thread_;
};

// Makes a database of `rows` rows with the loader itself.
void seed(long long rows) {
  WriterRun run(1h, {});
  put(run.users(), -rows, 0);
  run.finish();
}

TEST(Writer, EveryTickCommitsThePairsSoFar) {
  TempDir dir;
  InDirectory cd(dir.path());
  WriterRun run(100ms, {});
  ASSERT_TRUE(eventually([] { return std::filesystem::exists("in.tsv.fg.db"); }, 5s));
  Reader reader("in.tsv.fg.db");
  for (long long burst = 1; burst <= 3; ++burst) {
    put(run.users(), (burst - 1) * 1000, burst * 1000);
    EXPECT_TRUE(eventually([&] { return reader.count() == burst * 1000; }, 10s)) << "burst " << burst;
  }
  fgload::WriteStats stats = run.finish();
  EXPECT_GE(stats.commits, 4);
  EXPECT_EQ(stats.earlyCommits, 0);
  EXPECT_EQ(reader.count(), 3000);
}

TEST(Writer, ReachingTheBudgetCommitsEarly) {
  TempDir dir;
  InDirectory cd(dir.path());
  // A little above what SQLite holds already: a few MiB of pages fill it.
  fgload::WriteSettings small{.policy = {.transactionBudget = sqlite3_memory_used() + (4 << 20)}};
  sqlite3_memory_highwater(1);
  WriterRun run(1h, small);
  put(run.users(), 0, 150000);
  ASSERT_TRUE(eventually([] { return std::filesystem::exists("in.tsv.fg.db"); }, 5s));
  Reader reader("in.tsv.fg.db");
  EXPECT_GT(reader.count(), 0) << "nothing committed before the end";
  fgload::WriteStats stats = run.finish();
  EXPECT_GT(stats.earlyCommits, 0);
  EXPECT_EQ(reader.count(), 150000);
  EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
  EXPECT_LT(sqlite3_memory_highwater(0), small.policy.transactionBudget + (16 << 20));
}

// A reader that keeps its read transaction open makes the periodic COMMIT
// wait out the busy timeout; the writer keeps the transaction open and
// commits it at a later tick instead of stopping.
TEST(Writer, BusyReaderPutsThePeriodicCommitOff) {
  TempDir dir;
  InDirectory cd(dir.path());
  seed(100);
  Reader reader("in.tsv.fg.db");
  ASSERT_TRUE(reader.exec("BEGIN"));
  ASSERT_EQ(reader.count(), 100);  // holds the shared lock from here

  WriterRun run(200ms, {});
  put(run.users(), 0, 1000);
  std::this_thread::sleep_for(6s);  // a tick, and the busy timeout after it
  ASSERT_TRUE(reader.exec("COMMIT"));
  EXPECT_TRUE(eventually([&] { return reader.count() == 1100; }, 10s));
  fgload::WriteStats stats = run.finish();
  EXPECT_GE(stats.busyCommits, 1);
  EXPECT_EQ(reader.count(), 1100);
}

// Where the writer is, shared with the parent across fork().
struct CommitWatch {
  std::atomic<int> writing{0};
  std::atomic<long long> commits{0};
};

void watchCommit(bool writing, void* context) {
  auto* watch = static_cast<CommitWatch*>(context);
  watch->writing.store(writing ? 1 : 0);
  if (!writing) watch->commits.fetch_add(1);
}

// A SIGKILL while a COMMIT writes its pages can still damage the file (the
// journal is in memory); at any other moment, before the first commit,
// just after an early commit, mid-interval, the file must be as at some
// commit: the old rows and a prefix of the new pairs in their order.
TEST(Writer, SigkillOutsideACommitLeavesACommittedState) {
  TempDir dir;
  InDirectory cd(dir.path());
  constexpr long long kOld = 20000;
  constexpr long long kNew = 400000;
  seed(kOld);
  std::filesystem::copy_file("in.tsv.fg.db", "seeded.db");
  void* shared = ::mmap(nullptr, sizeof(CommitWatch), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);

  struct Moment {
    long long afterCommits;
    std::chrono::milliseconds delay;
  };
  for (Moment moment : {Moment{0, 0ms}, Moment{1, 0ms}, Moment{3, 0ms}, Moment{3, 20ms}, Moment{8, 50ms}}) {
    SCOPED_TRACE(std::to_string(moment.afterCommits) + " commits + " + std::to_string(moment.delay.count()) + " ms");
    std::filesystem::copy_file("seeded.db", "in.tsv.fg.db", std::filesystem::copy_options::overwrite_existing);
    auto* watch = new (shared) CommitWatch;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A budget of a few MiB: early commits come every few thousand pairs.
      fgload::WriteSettings small{.policy = {.transactionBudget = sqlite3_memory_used() + (3 << 20)},
                                  .onCommit = watchCommit,
                                  .onCommitContext = watch};
      WriterRun run(1h, small);
      put(run.users(), 0, kNew);
      run.finish();
      ::_exit(0);
    }
    EXPECT_TRUE(eventually([&] { return watch->commits.load() >= moment.afterCommits; }, 60s));
    std::this_thread::sleep_for(moment.delay);
    // Frozen, the child cannot start a COMMIT between the look and the kill.
    for (;;) {
      ::kill(child, SIGSTOP);
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WEXITED);
      if (info.si_code != CLD_STOPPED || watch->writing.load() == 0) break;
      ::kill(child, SIGCONT);
      std::this_thread::sleep_for(1ms);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer finished before the kill";

    Reader reader("in.tsv.fg.db");
    ASSERT_EQ(reader.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(reader.count("SELECT count(*) FROM followers WHERE follower < 0"), kOld);
    long long added = reader.count("SELECT count(*) FROM followers WHERE follower >= 0");
    if (moment.afterCommits > 0) {
      EXPECT_GT(added, 0);
    }
    // rowid and follower both count up from the first new pair.
    EXPECT_EQ(reader.count("SELECT count(*) FROM followers WHERE follower >= 0 AND rowid - follower = " +
                           std::to_string(kOld + 1)),
              added);
    EXPECT_EQ(reader.count("SELECT coalesce(max(follower), -1) FROM followers"), added - 1);
  }
  ::munmap(shared, sizeof(CommitWatch));
}

}  // namespace
