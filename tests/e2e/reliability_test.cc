// Faults that strike a load onto a database that already holds rows: the file
// must come out intact, with every earlier row, and the run must end the way
// the fault says (by its signal, or with exit status 2).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;

constexpr long long kOldPairs = 200000;
constexpr long long kNewPairs = 300000;
constexpr int kOldFollowers = 977;
constexpr int kNewFollowers = 991;

// One database of old rows (even users), made once for every case. The new
// pairs (odd users scattered over the whole key range, so that the new
// transaction dirties pages all over the indexes) come from newPairs().
class Reliability : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new e2e::TempDir;
    std::filesystem::create_directories(shared_->file("old"));
    std::string old;
    for (long long i = 0; i < kOldPairs; ++i)
      old += std::to_string(2 * i) + "\t" + std::to_string(i % kOldFollowers) + "\n";
    shared_->write("old/pairs.tsv", old);
    auto first = e2e::run({.args = {"old/pairs.tsv"}, .cwd = shared_->path()});
    ASSERT_EQ(first.exitCode, 0) << first.err;
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  static std::string oldDatabase() { return shared_->file("pairs.tsv.fg.db"); }

  static e2e::TempDir* shared_;
};

e2e::TempDir* Reliability::shared_ = nullptr;

// The run's input comes through a named pipe, so that the test decides how
// far the load has got when a fault strikes: the open transaction then holds
// exactly the pairs sent so far.
class PipeInput {
 public:
  explicit PipeInput(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
  }
  ~PipeInput() { close(); }
  PipeInput(const PipeInput&) = delete;
  PipeInput& operator=(const PipeInput&) = delete;

  // Waits for the run to open its end.
  bool open() {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (fd_ < 0 && std::chrono::steady_clock::now() < until) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) std::this_thread::sleep_for(2ms);
    }
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, 0);
    return fd_ >= 0;
  }
  // False once the run has gone.
  bool send(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The line count of the newest status line.
long long linesSoFar(const std::string& out) {
  std::size_t at = out.rfind(" lines - ");
  if (at == std::string::npos) return -1;
  std::size_t start = out.rfind(' ', at - 1);
  return std::stoll(out.substr(start + 1, at - start - 1));
}

bool waitForLines(e2e::Running& running, long long lines) {
  auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    if (linesSoFar(running.outSoFar()) >= lines) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string newPairs(long long from, long long to) {
  std::string text;
  for (long long i = from; i < to; ++i) {
    text += std::to_string(2 * ((i * 7919) % kOldPairs) + 1) + "\t" + std::to_string(i % kNewFollowers) + "\n";
  }
  return text;
}

enum class Fault { Signal, ClosedStdout, FileSizeLimit, IgnoredHangUp };
enum class When { AtOnce, MidInterval };

struct FaultCase {
  const char* name;
  Fault fault;
  int sig;  // the signal sent, and the one expected to end the run (0: an exit status)
  When when = When::MidInterval;
};

// Kept as the sums of the old rows, whatever else the file holds.
void expectOldRowsIntact(e2e::Db& db) {
  long long followerSum = 0;
  for (long long i = 0; i < kOldPairs; ++i) followerSum += i % kOldFollowers;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM followers WHERE user % 2 = 0"), std::to_string(kOldPairs));
  EXPECT_EQ(db.scalar("SELECT sum(user) FROM followers WHERE user % 2 = 0"),
            std::to_string(kOldPairs * (kOldPairs - 1)));
  EXPECT_EQ(db.scalar("SELECT sum(follower) FROM followers WHERE user % 2 = 0"), std::to_string(followerSum));
}

// A fault in the middle of an interval, with the new pairs so far in the open
// transaction: the file must be as at the last commit, and the run must end
// the way the fault says. Every signal that would end the process by default
// rolls back first and then ends it by that signal; SIGKILL gives no chance
// to, and still leaves nothing half-written.
TEST_F(Reliability, FaultDuringALoadLeavesTheLastCommitIntact) {
  const std::vector<FaultCase> cases = {
      {"SIGKILL at once", Fault::Signal, SIGKILL, When::AtOnce},
      {"SIGKILL mid-interval", Fault::Signal, SIGKILL},
      {"SIGINT", Fault::Signal, SIGINT},
      {"SIGTERM", Fault::Signal, SIGTERM},
      {"SIGHUP", Fault::Signal, SIGHUP},
      {"SIGQUIT", Fault::Signal, SIGQUIT},
      {"SIGUSR1", Fault::Signal, SIGUSR1},
      {"SIGUSR2", Fault::Signal, SIGUSR2},
      {"SIGALRM", Fault::Signal, SIGALRM},
      {"SIGVTALRM", Fault::Signal, SIGVTALRM},
      {"SIGXCPU", Fault::Signal, SIGXCPU},
      {"first real-time signal", Fault::Signal, SIGRTMIN},
      {"closed standard output", Fault::ClosedStdout, SIGPIPE},
      {"file-size limit", Fault::FileSizeLimit, 0},
      {"SIGHUP inherited as ignored", Fault::IgnoredHangUp, 0},
  };
  const long long oldSize = e2e::fileSize(oldDatabase());
  ASSERT_GT(oldSize, 0);
  const std::string firstHalf = newPairs(0, kNewPairs / 2);
  const std::string secondHalf = newPairs(kNewPairs / 2, kNewPairs);

  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    std::string dbPath = dir.file("pairs.tsv.fg.db");
    std::filesystem::copy_file(oldDatabase(), dbPath);
    PipeInput input(dir.file("pairs.tsv"));

    int pipeFds[2] = {-1, -1};
    if (c.fault == Fault::ClosedStdout) {
      ASSERT_EQ(::pipe(pipeFds), 0);
    }
    e2e::RunSpec request{.args = {"pairs.tsv"}, .cwd = dir.path()};
    request.inChild = [&c, pipeFds, oldSize] {
      if (c.fault == Fault::ClosedStdout) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
      }
      if (c.fault == Fault::FileSizeLimit) {
        rlim_t limit = static_cast<rlim_t>(oldSize) + 64 * 1024;
        struct rlimit fsize {
          limit, limit
        };
        ::setrlimit(RLIMIT_FSIZE, &fsize);
      }
      if (c.fault == Fault::IgnoredHangUp) ::signal(SIGHUP, SIG_IGN);
    };

    e2e::Running running(request);
    if (c.fault == Fault::ClosedStdout) ::close(pipeFds[1]);
    ASSERT_TRUE(input.open());
    if (c.when == When::MidInterval) {
      ASSERT_TRUE(input.send(firstHalf));
      if (c.fault == Fault::ClosedStdout) {
        // The status lines cannot be read; give the writer a moment instead.
        std::this_thread::sleep_for(500ms);
      } else {
        ASSERT_TRUE(waitForLines(running, kNewPairs / 2)) << running.outSoFar();
      }
    }
    // The input stays open until the run has ended: its end would let the
    // writer commit before the fault is handled.
    switch (c.fault) {
      case Fault::Signal:
        running.kill(c.sig);
        break;
      case Fault::ClosedStdout:
        ::close(pipeFds[0]);
        break;  // the next status line finds no reader
      case Fault::IgnoredHangUp:
        running.kill(SIGHUP);
        [[fallthrough]];
      case Fault::FileSizeLimit:
        EXPECT_TRUE(input.send(secondHalf));
        input.close();
        break;
    }
    e2e::RunResult result = running.wait();
    input.close();

    if (c.sig != 0) {
      EXPECT_EQ(result.signal, c.sig) << "exit " << result.exitCode << "\n" << result.err;
      EXPECT_EQ(result.out.find("Stopping timer"), std::string::npos);
    } else if (c.fault == Fault::FileSizeLimit) {
      EXPECT_EQ(result.exitCode, 2) << "signal " << result.signal;
      EXPECT_EQ(result.err.substr(0, result.err.find('\n')), "panic: database or disk is full") << result.err;
    } else {
      EXPECT_EQ(result.exitCode, 0) << "signal " << result.signal << "\n" << result.err;
    }
    // Looked at before anything opens the file, which would roll a journal
    // back: only a SIGKILL leaves the rollback to the next opener.
    if (c.sig != SIGKILL) {
      EXPECT_FALSE(e2e::fileExists(dbPath + "-journal")) << "the run left its journal";
      if (c.sig != 0) {
        EXPECT_EQ(e2e::fileSize(dbPath), oldSize);
      }
    }

    try {
      e2e::Db db(dbPath);
      ASSERT_EQ(db.scalar("PRAGMA integrity_check").substr(0, 200), "ok");
      expectOldRowsIntact(db);
      // Nothing of an interrupted load stays; a completed one stores every new pair.
      EXPECT_EQ(db.scalar("SELECT count(*) FROM followers WHERE user % 2 = 1"),
                c.fault == Fault::IgnoredHangUp ? std::to_string(kNewPairs) : "0");
    } catch (const std::exception& e) {  // a damaged file fails the queries themselves
      ADD_FAILURE() << e.what();
    }
  }
}

// Between commits the writer holds no lock that keeps readers out: another
// connection reads the last committed rows while a load runs.
TEST_F(Reliability, ReadersSeeTheLastCommitDuringALoad) {
  e2e::TempDir dir;
  std::string dbPath = dir.file("pairs.tsv.fg.db");
  std::filesystem::copy_file(oldDatabase(), dbPath);
  PipeInput input(dir.file("pairs.tsv"));
  e2e::Running running({.args = {"pairs.tsv"}, .cwd = dir.path()});
  ASSERT_TRUE(input.open());

  const int rounds = 10;
  for (int round = 0; round < rounds; ++round) {
    ASSERT_TRUE(input.send(newPairs(kNewPairs * round / rounds, kNewPairs * (round + 1) / rounds)));
    ASSERT_TRUE(waitForLines(running, kNewPairs * (round + 1) / rounds)) << running.outSoFar();
    e2e::Db reader(dbPath);
    try {
      EXPECT_EQ(reader.scalar("SELECT count(*) FROM followers"), std::to_string(kOldPairs)) << "round " << round;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "round " << round << ": " << e.what();
    }
  }
  input.close();
  e2e::RunResult result = running.wait();
  ASSERT_EQ(result.exitCode, 0) << result.err;
  e2e::Db db(dbPath);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM followers"), std::to_string(kOldPairs + kNewPairs));
}

// A small file system of its own, mounted for the test; skipped where the
// test may not mount.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& at, long long bytes) : at_(at) {
    std::filesystem::create_directories(at_);
    std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

// Writes into `path` until the file system is full.
void fillUp(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string block(64 * 1024, 'x');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
}

// Another program fills the disk: while a transaction is open, the COMMIT
// reserves its room before it writes, so it fails with the file untouched;
// during an index build, the builder declines and CREATE INDEX's spilled
// pages fail, and the journal they left is rolled back before the run ends.
// Either way the file is as at the last commit, and no longer.
TEST_F(Reliability, DiskFilledByAnotherWriterFailsTheRunCleanly) {
  struct Case {
    const char* name;
    bool duringBuild;
  };
  for (const Case& c : {Case{"the COMMIT", false}, Case{"an index build", true}}) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    std::string seeded = dir.file("seeded.db");
    std::filesystem::copy_file(oldDatabase(), seeded);
    if (c.duringBuild) {
      // Odd users of wide ids make followers_user larger than a build's page
      // cache, so that CREATE INDEX writes pages before its COMMIT.
      e2e::Db db(seeded);
      db.exec("INSERT INTO followers SELECT user * 1000003 + 1, follower FROM followers");
      db.exec("DROP INDEX followers_user; DROP INDEX followers_follower; VACUUM");
    }
    const long long seededSize = e2e::fileSize(seeded);
    SmallFileSystem small(dir.file("small"), seededSize + (16 << 20));
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string dbPath = dir.file("small/pairs.tsv.fg.db");
    std::filesystem::copy_file(seeded, dbPath);

    std::optional<e2e::RunResult> ended;
    if (c.duringBuild) {
      // Room for the journal's first pages, none for the index: the pair is
      // stored already, so the load commits nothing and goes on to the builds.
      dir.write("small/room", std::string(64 << 10, 'x'));
      fillUp(dir.file("small/filler"));
      std::filesystem::remove(dir.file("small/room"));
      dir.write("pairs.tsv", "0\t0\n");
      ended = e2e::run({.args = {dir.file("pairs.tsv")}, .cwd = dir.file("small")});
    } else {
      PipeInput input(dir.file("pairs.tsv"));
      e2e::Running running({.args = {dir.file("pairs.tsv")}, .cwd = dir.file("small")});
      ASSERT_TRUE(input.open());
      ASSERT_TRUE(input.send(newPairs(0, kNewPairs)));
      ASSERT_TRUE(waitForLines(running, kNewPairs)) << running.outSoFar();
      fillUp(dir.file("small/filler"));
      input.close();
      ended = running.wait();
    }
    const e2e::RunResult& result = *ended;

    EXPECT_EQ(result.exitCode, 2) << "signal " << result.signal;
    const std::string panic = c.duringBuild ? "panic: database or disk is full (building followers_user"
                                            : "panic: database or disk is full\n";
    // A build first says that the builder declined it (its writes failing).
    const std::string note = "note: followers_user built by SQLite's CREATE INDEX, not fgload's builder (";
    std::string_view err = result.err;
    if (c.duringBuild && err.starts_with(note)) err.remove_prefix(err.find('\n') + 1);
    EXPECT_EQ(err.substr(0, panic.size()), panic) << result.err;
    // Looked at before anything opens the file: no journal left to roll back,
    // and what the run took is given back, so the disk is not left full.
    EXPECT_FALSE(e2e::fileExists(dbPath + "-journal"));
    EXPECT_EQ(e2e::fileSize(dbPath), seededSize);
    e2e::Db db(dbPath);
    ASSERT_EQ(db.scalar("PRAGMA integrity_check").substr(0, 200), "ok");
    EXPECT_EQ(db.scalar("SELECT page_count * page_size FROM pragma_page_count, pragma_page_size"),
              std::to_string(seededSize));
    expectOldRowsIntact(db);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM followers WHERE user % 2 = 1"),
              c.duringBuild ? std::to_string(kOldPairs) : "0");
  }
}

// Another process holds the write lock: after SQLite's 5-second busy
// timeout the run stops, and the holder's transaction is its own to finish.
TEST_F(Reliability, HeldLockStopsTheRunAndLeavesTheHolderAlone) {
  for (const char* begin : {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"}) {
    SCOPED_TRACE(begin);
    e2e::TempDir dir;
    std::string dbPath = dir.file("pairs.tsv.fg.db");
    std::filesystem::copy_file(oldDatabase(), dbPath);
    dir.write("pairs.tsv", "1\t1\n3\t3\n");

    e2e::Db holder(dbPath);
    holder.exec(begin);
    holder.exec("INSERT INTO followers VALUES (-1, -1)");
    auto started = std::chrono::steady_clock::now();
    auto result = e2e::run({.args = {"pairs.tsv"}, .cwd = dir.path()});
    auto waited = std::chrono::steady_clock::now() - started;
    holder.exec("COMMIT");

    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), "panic: database is locked (./pairs.tsv.fg.db)")
        << result.err;
    EXPECT_GE(waited, 4500ms);  // the busy timeout was waited out, not skipped

    ASSERT_EQ(holder.scalar("PRAGMA integrity_check"), "ok");
    expectOldRowsIntact(holder);
    EXPECT_EQ(holder.scalar("SELECT count(*) FROM followers WHERE user % 2 = 1"), "0");
    EXPECT_EQ(holder.scalar("SELECT count(*) FROM followers WHERE user = -1"), "1");
  }
}

// A reader that keeps its read transaction open (a browser left open on the
// file) makes the final COMMIT wait for it, however long, and say so; then
// the load completes, or an interrupt meanwhile rolls it back. Control bytes
// in the file's name are shown as \xNN, as in every other message.
TEST_F(Reliability, HeldReaderMakesTheFinalCommitWaitAndSaySo) {
  struct Case {
    const char* name;
    std::string input;
    const char* shown;  // the input's name in the notice
    bool interrupt;
  };
  const Case cases[] = {
      {"the reader lets go", "pairs.tsv", "pairs.tsv", false},
      {"interrupted while it waits", "pairs.tsv", "pairs.tsv", true},
      {"a name with an escape byte", "a\x1b[2Jb.tsv", "a\\x1B[2Jb.tsv", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool interrupt = c.interrupt;
    const std::string waiting =
        std::string("waiting for other connections to ./") + c.shown + ".fg.db to finish their read transactions\n";
    e2e::TempDir dir;
    std::string dbPath = dir.file(c.input + ".fg.db");
    std::filesystem::copy_file(oldDatabase(), dbPath);
    dir.write(c.input, "1\t1\n3\t3\n");

    auto reader = std::make_unique<e2e::Db>(dbPath);
    reader->exec("BEGIN");
    ASSERT_EQ(reader->scalar("SELECT count(*) FROM followers"), std::to_string(kOldPairs));  // holds it from here
    e2e::Running running({.args = {c.input}, .cwd = dir.path()});
    // Its start, not the whole text, so that a notice worded otherwise fails at once.
    ASSERT_TRUE(running.waitForErr("waiting for other connections", 120s)) << running.errSoFar();
    EXPECT_NE(running.errSoFar().find(waiting), std::string::npos) << running.errSoFar();
    // Interrupted, it ends while the reader still holds the file, at once:
    // not after the busy timeout.
    const auto stopped = std::chrono::steady_clock::now();
    if (interrupt) running.kill(SIGINT);
    std::optional<e2e::RunResult> ended;
    if (interrupt) ended = running.wait();
    const auto took = std::chrono::steady_clock::now() - stopped;
    reader->exec("COMMIT");
    reader.reset();
    const e2e::RunResult result = ended ? *ended : running.wait();

    if (interrupt) {
      EXPECT_EQ(result.signal, SIGINT) << result.err;
      EXPECT_LT(took, 2s);
    } else {
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(e2e::withoutSummary(result.err), waiting);
    }
    EXPECT_FALSE(e2e::fileExists(dbPath + "-journal"));
    e2e::Db db(dbPath);
    ASSERT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
    expectOldRowsIntact(db);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM followers WHERE user % 2 = 1"), interrupt ? "0" : "2");
  }
}

}  // namespace
