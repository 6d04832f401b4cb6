// The writer task in this process, with a short commit ticker and a small
// memory budget, watched from a second connection: when its commits happen,
// what a reader sees meanwhile, and what a SIGKILL at any moment leaves.
#include "store/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "builder_runs.h"
#include "child.h"
#include "fail_fast.h"
#include "fault_vfs.h"
#include "read_db.h"
#include "shared_types.h"
#include "signal_watch.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using fgload::Clock;

using fgtest::InDirectory;
using fgtest::TempDir;
// A second connection, as another program would open it.
using Reader = fgtest::ReadDb;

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
    thread_ =
        std::thread([this, settings] { stats_ = fgload::writePairs("in.tsv", wg_, users_, commitTimer_, settings); });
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
  const Clock::time_point start = Clock::now();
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
  EXPECT_EQ(stats.pairs, 3000);
  EXPECT_EQ(reader.count(), 3000);
  // One periodic COMMIT a tick at most, besides the handover, the builds and
  // the last: a tick taken once, not a COMMIT after every batch.
  EXPECT_LE(stats.commits, (Clock::now() - start) / 100ms + 6);
}

// Counts the writer's COMMITs as they return.
void countCommit(bool writing, void* context) {
  if (!writing) static_cast<std::atomic<long long>*>(context)->fetch_add(1);
}

// A pause in the input lets a commit tick fall while the queue is empty: the
// pairs before it are stored and counted once, and on grouped input the
// writer still judges the repeats itself, with no followers_unique until the
// load has ended, whether it inserts the rows or writes the table's pages
// (which it adopts only when it has new rows). A 1 ms period makes a tick due
// at every empty take.
TEST(Writer, APauseInTheInputCountsEachPairOnce) {
  struct Case {
    const char* name;
    bool grouped;
    bool directTable;
  };
  for (const Case& c :
       {Case{"random", false, true}, Case{"grouped, by SQL", true, false}, Case{"grouped, as pages", true, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    InDirectory cd(dir.path());
    std::atomic<long long> commits{0};
    WriterRun run(1ms, {.onCommit = countCommit, .onCommitContext = &commits, .directTable = c.directTable});
    auto putSome = [&](long long from, long long to) {
      fgload::PairBatch batch;
      for (long long i = from; i < to; ++i) {
        batch.add(std::to_string(c.grouped ? i / 5 : i * 7919 % 1000003), std::to_string(i));
      }
      run.users().put(batch);
    };
    putSome(0, 250);
    ASSERT_TRUE(eventually([] { return std::filesystem::exists("in.tsv.fg.db"); }, 5s));
    Reader reader("in.tsv.fg.db");
    ASSERT_TRUE(eventually([&] { return reader.count() == 250; }, 10s));
    if (c.grouped && c.directTable) {
      // Ticks with nothing new to adopt.
      std::this_thread::sleep_for(50ms);
    } else {
      // Each commit follows a take; a few more mean the queue was found empty.
      const long long seen = commits.load();
      ASSERT_TRUE(eventually([&] { return commits.load() >= seen + 4; }, 10s));
    }
    if (c.grouped) {
      EXPECT_EQ(reader.count("SELECT count(*) FROM sqlite_master WHERE name = 'followers_unique'"), 0)
          << "the pause broke the grouping";
    }
    putSome(250, 500);
    fgload::WriteStats stats = run.finish();
    EXPECT_EQ(stats.pairs, 500);
    EXPECT_EQ(stats.rowsStored, 500);
    EXPECT_EQ(reader.count(), 500);
  }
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
  EXPECT_EQ(reader.scalarOrError("PRAGMA integrity_check"), "ok");
  EXPECT_LT(sqlite3_memory_highwater(0), small.policy.transactionBudget + (16 << 20));
}

// Fields of 60,000 bytes fill the budget in a few hundred pairs: it is still
// looked at often enough that SQLite's memory stays near it. (Onto a filled
// table that keeps its indexes: the sorts of index builds have their own,
// fixed, bound.)
TEST(Writer, LongFieldsStayWithinTheBudget) {
  TempDir dir;
  InDirectory cd(dir.path());
  seed(40000);
  fgload::WriteSettings small{.policy = {.transactionBudget = sqlite3_memory_used() + (8 << 20)}};
  sqlite3_memory_highwater(1);
  WriterRun run(1h, small);
  const std::string longField(60000, 'x');
  for (int i = 0; i < 1500; ++i) {
    fgload::PairBatch batch;
    batch.add(std::to_string(i), longField + std::to_string(i));
    run.users().put(batch);
  }
  fgload::WriteStats stats = run.finish();
  EXPECT_GT(stats.earlyCommits, 0);
  EXPECT_EQ(Reader("in.tsv.fg.db").count(), 41500);
  EXPECT_LT(sqlite3_memory_highwater(0), small.policy.transactionBudget + (16 << 20));
}

// A reader that keeps its read transaction open makes the periodic COMMIT
// wait out the busy timeout; the writer keeps the transaction open and
// commits it at a later tick instead of stopping.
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

TEST(Writer, BusyReaderPutsThePeriodicCommitOff) {
  TempDir dir;
  InDirectory cd(dir.path());
  seed(100);
  Reader reader("in.tsv.fg.db");
  ASSERT_TRUE(reader.tryExec("BEGIN"));
  ASSERT_EQ(reader.count(), 100);  // holds the shared lock from here

  CommitWatch watch;
  WriterRun run(200ms, {.onCommit = watchCommit, .onCommitContext = &watch});
  put(run.users(), 0, 1000);
  // The first COMMIT that ends meets the reader: it waited out the busy
  // timeout and was put off.
  ASSERT_TRUE(eventually([&] { return watch.commits.load() >= 1; }, 120s));
  ASSERT_TRUE(reader.tryExec("COMMIT"));
  EXPECT_TRUE(eventually([&] { return reader.count() == 1100; }, 30s));
  fgload::WriteStats stats = run.finish();
  EXPECT_GE(stats.busyCommits, 1);
  EXPECT_EQ(reader.count(), 1100);
}

// A SIGKILL outside a COMMIT's write-out (the fault sweeps below strike
// inside them too): before the first commit, just after an early commit,
// mid-interval, the file must be as at some commit: the old rows and a
// prefix of the new pairs in their order.
TEST(Writer, SigkillOutsideACommitLeavesACommittedState) {
  TempDir dir;
  InDirectory cd(dir.path());
  constexpr long long kOld = 20000;
  constexpr long long kNew = 400000;
  seed(kOld);
  std::filesystem::copy_file("in.tsv.fg.db", "seeded.db");
  fgtest::SharedMap<CommitWatch> shared;

  struct Moment {
    long long afterCommits;
    std::chrono::milliseconds delay;
  };
  for (Moment moment : {Moment{0, 0ms}, Moment{1, 0ms}, Moment{3, 0ms}, Moment{3, 20ms}, Moment{8, 50ms}}) {
    SCOPED_TRACE(std::to_string(moment.afterCommits) + " commits + " + std::to_string(moment.delay.count()) + " ms");
    std::filesystem::copy_file("seeded.db", "in.tsv.fg.db", std::filesystem::copy_options::overwrite_existing);
    CommitWatch* watch = shared.reset();
    pid_t child = fgtest::startChild([&] {
      // A budget of a few MiB: early commits come every few thousand pairs.
      fgload::WriteSettings small{.policy = {.transactionBudget = sqlite3_memory_used() + (3 << 20)},
                                  .onCommit = watchCommit,
                                  .onCommitContext = watch};
      WriterRun run(1h, small);
      put(run.users(), 0, kNew);
      run.finish();
    });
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
    EXPECT_TRUE(WIFSIGNALED(fgtest::waitForChild(child))) << "the writer finished before the kill";

    Reader reader("in.tsv.fg.db");
    ASSERT_EQ(reader.scalarOrError("PRAGMA integrity_check"), "ok");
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
}

// What a child that dies at a chosen write tells its parent: how far its
// commits got.
struct CommitLog {
  std::atomic<long long> commits{0};
  std::atomic<long long> committedRows{0};
  std::atomic<long long> writes{0};  // a Count run's total
  // The counted writes made when each of the first commits returned.
  std::array<std::atomic<long long>, 64> writesAtCommit{};
  std::atomic<long long> writesAtLastCommit{0};  // in a Count run: where the index builds begin
};

void logCommit(bool writing, void* context) {
  if (writing) return;
  auto* log = static_cast<CommitLog*>(context);
  log->committedRows.store(Reader("in.tsv.fg.db").count());
  const long long commit = log->commits.fetch_add(1);
  if (commit < static_cast<long long>(log->writesAtCommit.size())) {
    log->writesAtCommit[static_cast<std::size_t>(commit)].store(fgtest::faultVfsWrites());
  }
  log->writesAtLastCommit.store(fgtest::faultVfsWrites());
}

enum class Order { Random, Grouped };

// Distinct pairs in input order: the follower counts up from `from`, so the
// rowids of any prefix run in step with it.
void putPairs(fgload::PairQueue& users, Order order, long long from, long long to) {
  fgload::PairBatch batch;
  for (long long i = from; i < to; ++i) {
    const long long user = order == Order::Grouped ? i / 5 : i * 7919 % 1000003;
    batch.add(std::to_string(user), std::to_string(i));
    if (batch.size() == 256) users.put(batch);
  }
  users.put(batch);
}

// Standard error into a file for the life of this object, so that a test can
// wait for what the writer says there.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : path_(path), saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  std::string text() const {
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::string path_;
  int saved_;
};

// The index builder lays each b-tree out leaves first and its root last;
// SQLite's CREATE INDEX takes its root first. So a root above every other
// page of its index says which of the two built it (of an index of more
// than one page): their names, in order.
std::string builtByTheIndexBuilder(Reader& reader) {
  return reader.scalarOrError(
      "SELECT coalesce(group_concat(name, ' '), '') FROM (SELECT name FROM sqlite_schema s WHERE type = 'index' AND "
      "rootpage = "
      "(SELECT max(pageno) FROM dbstat WHERE dbstat.name = s.name) AND rootpage > "
      "(SELECT min(pageno) FROM dbstat WHERE dbstat.name = s.name) ORDER BY name)");
}

// The CPU time this process has taken so far.
double cpuSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A reader that opens its read transaction just before the writer's
// `holdAt`-th COMMIT (counting every try) and keeps it until the test lets go.
struct HeldReader {
  int holdAt = 0;
  bool afterCommit = false;  // taken once that COMMIT has returned, not as it starts
  int started = 0;
  int ended = 0;
  std::mutex mutex;  // guards reader
  std::unique_ptr<Reader> reader;
};

void holdReader(bool writing, void* context) {
  auto* held = static_cast<HeldReader*>(context);
  // COMMITs counted as they start, and apart as they return.
  const int seen = writing ? ++held->started : ++held->ended;
  if (writing == held->afterCommit || seen != held->holdAt) return;
  std::lock_guard lock(held->mutex);
  held->reader = std::make_unique<Reader>("in.tsv.fg.db");
  held->reader->exec("BEGIN");
  held->reader->count();  // holds the shared lock from here
}

// Every COMMIT that ends a phase waits for a reader however long, and says
// so; none is put off, so that no phase is lost: a first load of random
// order hands over to followers_unique at once (COMMIT 1), has the index
// builder build it (its own COMMIT), commits the last pairs (2) and has the
// builder build the column indexes.
TEST(Writer, ACommitThatEndsAPhaseWaitsForAHeldReader) {
  struct Case {
    const char* name;
    int holdAt;
    bool afterCommit;  // the reader comes after the writer's COMMIT: the builder's COMMIT waits
  };
  const Case cases[] = {{"the handover", 1, false},
                        {"followers_unique's build", 1, true},
                        {"the last pairs", 2, false},
                        {"the builds after the load", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    InDirectory cd(dir.path());
    HeldReader held{.holdAt = c.holdAt, .afterCommit = c.afterCommit};
    StderrToFile err(dir.path() + "/stderr");
    {
      // A short busy timeout: the test waits for the message, not the clock.
      WriterRun run(1h, {.policy = {.busyTimeout = 50ms}, .onCommit = holdReader, .onCommitContext = &held});
      putPairs(run.users(), Order::Random, 0, 1000);  // within the queue: the writer may be held
      run.users().close();
      const std::string waiting = "waiting for other connections to ./in.tsv.fg.db to finish their read transactions\n";
      // Said as soon as the wait begins; the reader then held a second more.
      const bool said = eventually([&] { return err.text().find(waiting) != std::string::npos; }, 10s);
      const double cpuBefore = cpuSeconds();
      if (said) std::this_thread::sleep_for(1s);
      const double cpuWaiting = cpuSeconds() - cpuBefore;
      {
        std::lock_guard lock(held.mutex);
        ASSERT_TRUE(held.reader->tryExec("COMMIT"));
        held.reader.reset();
      }
      fgload::WriteStats stats = run.finish();
      ASSERT_TRUE(said) << err.text();
      // The wait sleeps: it takes no core.
      EXPECT_LT(cpuWaiting, 0.3);
      // The wait is the run's one commit loop's, the adoption's included.
      EXPECT_GE(stats.busyCommits, 1);
      // The builder's COMMIT waited: no build was left to CREATE INDEX.
      EXPECT_TRUE(stats.declines.empty()) << stats.declines.front().index << ": " << stats.declines.front().why;
      const std::string text = err.text();
      EXPECT_EQ(text.find(waiting), text.rfind(waiting)) << "said more than once: " << text;
    }
    Reader reader("in.tsv.fg.db");
    EXPECT_EQ(reader.count(), 1000);
    EXPECT_EQ(
        reader.scalarOrError("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master ORDER BY rowid)"),
        "followers followers_unique followers_user followers_follower");
    EXPECT_EQ(reader.scalarOrError("PRAGMA integrity_check"), "ok");
    // A reader held through an adoption costs no build.
    EXPECT_EQ(builtByTheIndexBuilder(reader), "followers_follower followers_user");
  }
}

// What another connection sees just before the writer's `at`-th COMMIT.
struct PeekBeforeCommit {
  int at = 0;
  int started = 0;
  long long rows = -2;
};

void peekBeforeCommit(bool writing, void* context) {
  auto* peek = static_cast<PeekBeforeCommit*>(context);
  if (writing && ++peek->started == peek->at) peek->rows = Reader("in.tsv.fg.db").count();
}

// After the handover to followers_unique the load goes back to its own
// settings: its transaction stays in the page cache, so that readers still
// see the last commit, where a build's small cache would spill it into the
// file and lock them out. 200,000 pairs change far more than a build's cache.
TEST(Writer, AfterTheHandoverTheLoadKeepsReadersIn) {
  SKIP_UNLESS_THE_INDEX_BUILDER_RUNS();
  TempDir dir;
  InDirectory cd(dir.path());
  PeekBeforeCommit peek{
      .at = 2};  // the handover, the last pairs; the adoptions are no COMMIT of the writer's transaction
  fgload::WriteStats stats;
  {
    WriterRun run(1h, {.policy = {.busyTimeout = 50ms}, .onCommit = peekBeforeCommit, .onCommitContext = &peek});
    putPairs(run.users(), Order::Random, 0, 200000);
    stats = run.finish();
  }
  EXPECT_GT(peek.rows, 0) << "locked out before the last commit";
  EXPECT_LT(peek.rows, 1000);
  // The handover and the last pairs, and the three adoptions of the builder.
  EXPECT_EQ(stats.commits, 5);
  EXPECT_TRUE(stats.declines.empty());
  EXPECT_EQ(Reader("in.tsv.fg.db").count(), 200000);
}

// What a child that is stopped during an index build tells its parent.
struct BuildStop {
  std::atomic<int> readerHeld{0};
  std::atomic<int> buildCommitStarted{0};
};

struct StopDuringBuild {
  BuildStop* shared = nullptr;
  long long lastPairs = 0;  // the rows once the load's last COMMIT has returned
  std::unique_ptr<Reader> reader;
};

// Once the COMMIT of the last pairs has returned, a reader takes the file,
// so that the build of followers_user (SQL's: the ids are text, which the
// index builder leaves to it), which spills, waits for it inside its
// statement.
void holdBeforeTheBuild(bool writing, void* context) {
  auto* stop = static_cast<StopDuringBuild*>(context);
  if (writing) {
    if (stop->reader != nullptr) stop->shared->buildCommitStarted.store(1);
    return;
  }
  if (stop->reader != nullptr || Reader("in.tsv.fg.db").count() != stop->lastPairs) return;
  stop->reader = std::make_unique<Reader>("in.tsv.fg.db");
  stop->reader->exec("BEGIN");
  stop->reader->count();
  stop->shared->readerHeld.store(1);
}

// Whether another connection is shut out: the writer holds the file pending,
// waiting for the readers to let it write.
bool writerWaitsToWrite() {
  sqlite3* probe = nullptr;
  bool pending = false;
  if (sqlite3_open_v2("in.tsv.fg.db", &probe, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    pending = sqlite3_exec(probe, "SELECT count(*) FROM followers", nullptr, nullptr, nullptr) == SQLITE_BUSY;
  }
  sqlite3_close(probe);
  return pending;
}

// A failure on another thread (a signal, a read error) while an index build
// runs stops the build's statement at once: it never reaches its COMMIT, so
// that a build in progress is rolled back, never committed by a writer that
// ran on. The build is held inside its statement by a reader, and the
// failure comes while it waits there.
TEST(WriterFaults, AFailureDuringABuildStopsItsStatement) {
  TempDir dir;
  InDirectory cd(dir.path());
  fgtest::SharedMap<BuildStop> shared;
  BuildStop* told = shared.get();
  const int status = fgtest::inChild([told] {
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, STDERR_FILENO);
    StopDuringBuild stop{.shared = told, .lastPairs = 50000};
    std::thread failer([told] {
      while (told->readerHeld.load() == 0 || !writerWaitsToWrite()) std::this_thread::sleep_for(1ms);
      fgload::failFast("stopped during the build");
    });
    failer.detach();
    // A lock is waited for as long as the reader holds it; long users make
    // every index larger than a build's cache.
    WriterRun run(1h, {.policy = {.busyTimeout = 1h}, .onCommit = holdBeforeTheBuild, .onCommitContext = &stop});
    fgload::PairBatch batch;
    for (long long i = 0; i < 50000; ++i) {
      batch.add(std::string(200, 'u') + std::to_string(i * 7919 % 1000003), std::to_string(i));
      if (batch.size() == 256) run.users().put(batch);
    }
    run.users().put(batch);
    run.finish();
  });
  EXPECT_TRUE(fgtest::exitedWith(status, 2)) << "status " << status;
  EXPECT_EQ(told->buildCommitStarted.load(), 0) << "the build ran on to its COMMIT";
  Reader reader("in.tsv.fg.db");
  EXPECT_EQ(reader.scalarOrError("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(reader.count(), 50000);
  EXPECT_EQ(reader.count("SELECT count(*) FROM sqlite_master WHERE name = 'followers_user'"), 0);
}

// A stop (Ctrl-C) while the index builder's adopting COMMIT waits for a
// reader ends the run by that signal at once, without waiting out the busy
// timeout, and leaves the file as before the build: no journal beside it,
// none of the build's pages past its committed end.
TEST(WriterFaults, AStopWhileABuildWaitsForAReaderLeavesTheFileAsBefore) {
  TempDir dir;
  InDirectory cd(dir.path());
  const std::string errPath = dir.path() + "/stderr";
  const pid_t child = fgtest::startChild([&errPath] {
    StderrToFile err(errPath);
    fgload::startSignalWatcher();
    // Taken once the last pairs are committed: followers_user's adoption waits.
    HeldReader held{.holdAt = 2, .afterCommit = true};
    WriterRun run(1h, {.onCommit = holdReader, .onCommitContext = &held});
    putPairs(run.users(), Order::Random, 0, 1000);
    run.finish();
  });
  const std::string waiting = "waiting for other connections to ./in.tsv.fg.db to finish their read transactions\n";
  auto said = [&] {
    std::ifstream in(errPath);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const bool waited = eventually([&] { return said().find(waiting) != std::string::npos; }, 60s);
  const Clock::time_point stopped = Clock::now();
  ::kill(child, waited ? SIGINT : SIGKILL);
  const int status = fgtest::waitForChild(child);
  const auto took = Clock::now() - stopped;
  ASSERT_TRUE(waited) << said();
  EXPECT_TRUE(fgtest::killedBy(status, SIGINT)) << "status " << status << ": " << said();
  EXPECT_LT(took, 2s);
  // Looked at before anything opens the file, which would roll a journal back.
  EXPECT_FALSE(std::filesystem::exists("in.tsv.fg.db-journal"));
  const auto size = static_cast<long long>(std::filesystem::file_size("in.tsv.fg.db"));
  Reader reader("in.tsv.fg.db");
  EXPECT_EQ(reader.count("SELECT page_count * page_size FROM pragma_page_count, pragma_page_size"), size);
  EXPECT_EQ(reader.scalarOrError("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(reader.count(), 1000);
  EXPECT_EQ(reader.count("SELECT count(*) FROM sqlite_master WHERE name = 'followers_user'"), 0);
}

struct FaultLoad {
  const char* name;
  long long oldRows;  // made by a first load of pairs -oldRows..-1 before
  long long newPairs;
  Order order;
  long long adoptEvery = 0;  // rows between adoptions of a first load written as pages
  bool directTable = true;
};

// The load under test, in this process: a budget of a few MiB makes early
// commits every few thousand pairs.
void runLoad(const FaultLoad& load, CommitLog* log) {
  fgload::WriteSettings small{.policy = {.transactionBudget = sqlite3_memory_used() + (2 << 20)},
                              .directTable = load.directTable,
                              .adoptEveryRows = load.adoptEvery};
  if (log != nullptr) {
    small.onCommit = logCommit;
    small.onCommitContext = log;
  }
  WriterRun run(1h, small);
  putPairs(run.users(), load.order, 0, load.newPairs);
  run.finish();
}

// Everything a user can see of a load: rows with rowids and storage classes,
// the schema, the file's soundness.
std::string everything(Reader& reader) {
  return reader.scalarOrError("PRAGMA integrity_check") + "\n" +
         reader.scalarOrError(
             "SELECT group_concat(name || ':' || sql, ';') FROM (SELECT name, sql FROM sqlite_master ORDER BY name)") +
         "\n" +
         reader.scalarOrError(
             "SELECT group_concat(rowid || ',' || user || ',' || typeof(user) || ',' || follower || ',' || "
             "typeof(follower), ';') FROM followers");
}

void seedFor(const FaultLoad& load) {
  if (load.oldRows == 0) return;
  WriterRun run(1h, {});
  putPairs(run.users(), load.order, -load.oldRows, 0);
  run.finish();
}

// The child dies at a chosen write, by SIGKILL halfway through the write or
// by a loss of power that throws away (or tears) what was not synced: the
// file is then as at a commit no older than the last one that returned, and
// the same load run again stores exactly what an unbroken load stores.
// `points` strikes spread over the run (a negative number: one at every
// write); with `everyBuildWrite`, a strike at every write after the last
// COMMIT of the load instead (the index builds and their adoptions, which
// commit no load transaction).
void strikeAcrossTheRun(const FaultLoad& load, fgtest::FaultPlan::Mode mode, bool tear, int points,
                        bool everyBuildWrite = false) {
  TempDir dir;
  InDirectory cd(dir.path());
  seedFor(load);
  if (load.oldRows > 0) std::filesystem::copy_file("in.tsv.fg.db", "seeded.db");
  auto restore = [&] {
    std::filesystem::remove("in.tsv.fg.db-journal");
    if (load.oldRows > 0) {
      std::filesystem::copy_file("seeded.db", "in.tsv.fg.db", std::filesystem::copy_options::overwrite_existing);
    } else {
      std::filesystem::remove("in.tsv.fg.db");
    }
  };
  fgtest::SharedMap<CommitLog> shared;

  // The unbroken load, and how many writes it makes.
  CommitLog* log = shared.reset();
  const int counted = fgtest::inChild([&] {
    fgtest::installFaultVfs({.mode = fgtest::FaultPlan::Mode::Count});
    runLoad(load, log);
    log->writes.store(fgtest::faultVfsWrites());
  });
  ASSERT_TRUE(fgtest::exitedWith(counted, 0));
  const long long total = log->writes.load();
  ASSERT_GT(total, 10);
  const long long buildsFrom = log->writesAtLastCommit.load() + 1;
  if (points < 0) points = static_cast<int>(total);
  if (everyBuildWrite) {
    ASSERT_GT(total - buildsFrom, 10) << "no index builds after the load's last commit";
    points = static_cast<int>(total - buildsFrom + 1);
  }
  std::string unbroken;
  {
    Reader reader("in.tsv.fg.db");
    unbroken = everything(reader);
  }

  // Spread over the whole run, commits, drops and index builds included;
  // and the first write after the first, a middle and the last commit, where
  // the journal that the COMMIT deleted is not yet followed by the next
  // one's first sync. Or every write of the builds after the load.
  std::set<long long> strikes;
  if (everyBuildWrite) {
    for (int point = 0; point < points; ++point) strikes.insert(buildsFrom + point);
  } else {
    for (int point = 0; point < points; ++point) strikes.insert(1 + (total - 1) * point / (points - 1));
    const long long commits = std::min<long long>(log->commits.load(), log->writesAtCommit.size());
    ASSERT_GT(commits, 0);
    for (long long commit : {0LL, commits / 2, commits - 1}) {
      const long long after = log->writesAtCommit[static_cast<std::size_t>(commit)].load() + 1;
      if (after <= total) strikes.insert(after);
    }
  }
  // A loss of power once the run has ended, past its last write.
  const long long afterTheRun = total + 1;
  if (mode == fgtest::FaultPlan::Mode::PowerLoss) strikes.insert(afterTheRun);
  for (const long long at : strikes) {
    SCOPED_TRACE(std::string(load.name) + ", strike at write " + std::to_string(at) + " of " + std::to_string(total));
    restore();
    log = shared.reset();
    const int status = fgtest::inChild([&] {
      fgtest::installFaultVfs({.mode = mode, .atWrite = at, .tear = tear, .seed = static_cast<std::uint64_t>(at)});
      runLoad(load, log);
      if (at == afterTheRun) fgtest::cutPowerNow();
    });
    ASSERT_TRUE(fgtest::killedBy(status, SIGKILL)) << "the load ended before the strike";
    // A new file is not there until its directory is synced.
    const bool made = std::filesystem::exists("in.tsv.fg.db");
    EXPECT_TRUE(made || (load.oldRows == 0 && log->commits.load() == 0)) << "the database is gone";
    if (made) {
      Reader reader("in.tsv.fg.db");
      ASSERT_EQ(reader.scalarOrError("PRAGMA integrity_check"), "ok");
      // Struck before the schema's first commit, the file holds nothing yet.
      const bool table = reader.count("SELECT count(*) FROM sqlite_master WHERE name = 'followers'") == 1;
      EXPECT_TRUE(table || (load.oldRows == 0 && log->commits.load() == 0));
    }
    if (made && Reader("in.tsv.fg.db").count("SELECT count(*) FROM sqlite_master WHERE name = 'followers'") == 1) {
      Reader reader("in.tsv.fg.db");
      EXPECT_EQ(reader.count("SELECT count(*) FROM followers WHERE follower < 0"), load.oldRows);
      const long long added = reader.count("SELECT count(*) FROM followers WHERE follower >= 0");
      EXPECT_GE(load.oldRows + added, log->committedRows.load()) << "a commit that returned was lost";
      // A prefix of the input, in its order.
      EXPECT_EQ(reader.count("SELECT count(*) FROM followers WHERE follower >= 0 AND rowid - follower = " +
                             std::to_string(load.oldRows + 1)),
                added);
      EXPECT_EQ(reader.count("SELECT coalesce(max(follower), -1) FROM followers"), added - 1);
    }
    if (at == afterTheRun && made) {
      Reader reader("in.tsv.fg.db");
      EXPECT_EQ(everything(reader), unbroken) << "a loss of power after the run undid some of it";
    }
    runLoad(load, nullptr);
    Reader reader("in.tsv.fg.db");
    EXPECT_EQ(everything(reader), unbroken) << "the rerun differs from an unbroken load";
    EXPECT_FALSE(std::filesystem::exists("in.tsv.fg.db-journal"));
  }
}

const FaultLoad kOnto = {"onto a filled table, rebuilding its column indexes", 20000, 30000, Order::Random};
const FaultLoad kSmallOnto = {"a small load onto a filled table", 40000, 1500, Order::Random};
const FaultLoad kFirst = {"a first load", 0, 30000, Order::Random};
const FaultLoad kGrouped = {"a grouped first load", 0, 30000, Order::Grouped};
const FaultLoad kGroupedEpochs = {"a grouped first load adopted in epochs", 0, 30000, Order::Grouped, 4000};
const FaultLoad kSmallGrouped = {"a small grouped first load adopted twice", 0, 3000, Order::Grouped, 2000};
const FaultLoad kGroupedBySql = {"a grouped first load by SQL", 0, 30000, Order::Grouped, 0, false};

TEST(Writer, FirstLoadsBuildTheirIndexesWithTheIndexBuilder) {
  SKIP_UNLESS_THE_INDEX_BUILDER_RUNS();
  struct Case {
    const FaultLoad& load;
    std::vector<std::string> built;
  };
  for (const Case& c : {Case{kGrouped, {"followers_follower", "followers_unique", "followers_user"}},
                        Case{kFirst, {"followers_follower", "followers_user"}}}) {
    SCOPED_TRACE(c.load.name);
    TempDir dir;
    InDirectory cd(dir.path());
    runLoad(c.load, nullptr);
    Reader reader("in.tsv.fg.db");
    EXPECT_EQ(reader.scalarOrError("PRAGMA integrity_check"), "ok");
    std::string expected;
    for (const std::string& name : c.built) expected += (expected.empty() ? "" : " ") + name;
    EXPECT_EQ(builtByTheIndexBuilder(reader), expected);
  }
}

TEST(WriterFaults, SigkillAtAnyWriteLeavesACommittedStateAndTheRerunCompletesIt) {
  for (const FaultLoad& load : {kOnto, kSmallOnto, kFirst, kGrouped, kGroupedEpochs}) {
    strikeAcrossTheRun(load, fgtest::FaultPlan::Mode::Kill, false, 14);
  }
}

TEST(WriterFaults, AnyWriteOfTheIndexBuildsLeavesEachIndexAbsentOrWholeAndTheRerunCompletesThem) {
  SKIP_UNLESS_THE_INDEX_BUILDER_RUNS();
  for (const FaultLoad& load : {kGroupedBySql, kFirst}) {
    strikeAcrossTheRun(load, fgtest::FaultPlan::Mode::Kill, false, 0, true);
    strikeAcrossTheRun(load, fgtest::FaultPlan::Mode::PowerLoss, true, 0, true);
  }
}

// A first load written as pages, struck at every one of its writes: its
// table pages, both adoptions, the index trees built with the last one.
TEST(WriterFaults, AnyWriteOfADirectLoadLeavesAnAdoptionAndTheRerunCompletesIt) {
  strikeAcrossTheRun(kSmallGrouped, fgtest::FaultPlan::Mode::Kill, false, -1);
  strikeAcrossTheRun(kSmallGrouped, fgtest::FaultPlan::Mode::PowerLoss, true, -1);
}

TEST(WriterFaults, PowerLossAtAnyWriteCostsAtMostTheOpenTransaction) {
  for (const FaultLoad& load : {kOnto, kFirst, kGrouped, kGroupedEpochs}) {
    strikeAcrossTheRun(load, fgtest::FaultPlan::Mode::PowerLoss, false, 10);
    strikeAcrossTheRun(load, fgtest::FaultPlan::Mode::PowerLoss, true, 10);
  }
}

// A first load written as the table's own pages stores what the same load
// inserted by SQL stores: rows, rowids, storage classes, every index's scan
// and a sound file, on the smallest, the usual and the largest pages, in one
// adoption or many, and where it hands over to SQL at a user who comes back,
// comes lower or is no exact integer, at the first pair or later on.
TEST(Writer, TablePagesStoreWhatInsertsStore) {
  struct Case {
    const char* name;
    int pageSize;  // 0: the file is the loader's new one
    long long pairs;
    long long adoptEvery;
    long long strayAt;        // where a pair that ends the grouping comes; -1 for none
    const char* strayUser;    // its user
    long long keptRows = -1;  // past these the indexes are built from the table
  };
  const Case cases[] = {
      {"one pair", 0, 1, 0, -1, ""},
      {"one leaf of 512-byte pages", 512, 20, 0, -1, ""},
      {"512-byte pages, many levels", 512, 30000, 0, -1, ""},
      {"64 KiB pages", 65536, 30000, 0, -1, ""},
      {"adopted every 999 rows", 0, 30000, 999, -1, ""},
      {"512-byte pages adopted every 333 rows", 512, 6000, 333, -1, ""},
      {"a user who comes back", 0, 20000, 3000, 12345, "7"},
      {"a lower user at the first pair", 0, 5000, 0, 0, "-5"},
      {"a field no exact integer", 0, 20000, 0, 15000, "0012"},
      {"a text user on 512-byte pages", 512, 9000, 1000, 4000, "x"},
      {"more rows than are kept", 0, 30000, 0, -1, "", 7000},
      {"more rows than are kept, adopted every 999", 512, 30000, 999, -1, "", 7000},
  };
  auto load = [](const Case& c, bool asPages) {
    if (c.pageSize != 0) {
      Reader made("in.tsv.fg.db", true);
      made.rows("PRAGMA page_size=" + std::to_string(c.pageSize));
      made.rows("CREATE TABLE followers (user int, follower int)");
    }
    WriterRun run(1h, {.directTable = asPages, .adoptEveryRows = c.adoptEvery, .keptRows = c.keptRows});
    fgload::PairBatch batch;
    for (long long i = 0; i < c.pairs; ++i) {
      // Groups of up to 7 followers with repeats among them; some negative,
      // 0 and 1 (stored without bytes) and large ids.
      const long long user = i / 7 - 100;
      const long long follower = (i * 2654435761LL) % 13 - 1 + (i % 11 == 0 ? (1LL << 40) : 0);
      if (i == c.strayAt) batch.add(c.strayUser, "3");
      batch.add(std::to_string(user), std::to_string(follower));
      if (batch.size() == 100) run.users().put(batch);
    }
    run.users().put(batch);
    return run.finish();
  };
  auto everythingIndexed = [](Reader& reader) {
    std::string all = everything(reader);
    // Each scan in its index's order: every value is above -1e300, texts too.
    for (const char* scan : {"SELECT group_concat(user || ',' || rowid, ';') FROM followers INDEXED BY followers_user "
                             "WHERE user > -1e300",
                             "SELECT group_concat(follower || ',' || rowid, ';') FROM followers INDEXED BY "
                             "followers_follower WHERE follower > -1e300",
                             "SELECT group_concat(user || ',' || follower || ',' || rowid, ';') FROM followers "
                             "INDEXED BY followers_unique WHERE user > -1e300"}) {
      all.push_back('\n');
      all.append(reader.scalarOrError(scan));
    }
    return all;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string byInserts;
    std::string byPages;
    fgload::WriteStats asInserted;
    fgload::WriteStats asWritten;
    {
      TempDir dir;
      InDirectory cd(dir.path());
      asInserted = load(c, false);
      Reader reader("in.tsv.fg.db");
      byInserts = everythingIndexed(reader);
    }
    {
      TempDir dir;
      InDirectory cd(dir.path());
      asWritten = load(c, true);
      Reader reader("in.tsv.fg.db");
      byPages = everythingIndexed(reader);
      EXPECT_EQ(reader.scalarOrError("PRAGMA integrity_check"), "ok");
    }
    EXPECT_EQ(byPages, byInserts);
    EXPECT_EQ(asWritten.rowsStored, asInserted.rowsStored);
    EXPECT_EQ(asWritten.pairs, asInserted.pairs);
  }
}

}  // namespace
