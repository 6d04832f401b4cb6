// Faults that strike a load onto a database that already holds rows, after
// SQLite has written pages of the open transaction into the file: the file
// must come out intact, with every earlier row, and the run must end the way
// the fault says (by its signal, or with exit status 2).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;

constexpr long long kOldPairs = 200000;
constexpr long long kNewPairs = 300000;
constexpr int kOldFollowers = 977;
constexpr int kNewFollowers = 991;

long long fileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// One database of old rows (even users) and one input of new pairs (odd
// users scattered over the whole key range, so that the new transaction
// dirties pages all over the indexes), made once for every case.
class Reliability : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new e2e::TempDir;
    std::filesystem::create_directories(shared_->file("old"));
    std::filesystem::create_directories(shared_->file("new"));
    std::string old;
    for (long long i = 0; i < kOldPairs; ++i) old += std::to_string(2 * i) + "\t" + std::to_string(i % kOldFollowers) + "\n";
    shared_->write("old/pairs.tsv", old);
    std::string fresh;
    for (long long i = 0; i < kNewPairs; ++i) {
      fresh += std::to_string(2 * ((i * 7919) % kOldPairs) + 1) + "\t" + std::to_string(i % kNewFollowers) + "\n";
    }
    shared_->write("new/pairs.tsv", fresh);
    auto first = e2e::run({.args = {"old/pairs.tsv"}, .cwd = shared_->path()});
    ASSERT_EQ(first.exitCode, 0) << first.err;
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  static std::string oldDatabase() { return shared_->file("pairs.tsv.fg.db"); }
  static std::string newInput() { return shared_->file("new/pairs.tsv"); }

  static e2e::TempDir* shared_;
};

e2e::TempDir* Reliability::shared_ = nullptr;

enum class Fault { Signal, ClosedStdout, FileSizeLimit, IgnoredHangUp };

struct FaultCase {
  const char* name;
  Fault fault;
  int sig;  // the signal sent, and the one expected to end the run (0: an exit status)
};

// Kept as the sums of the old rows, whatever else the file holds.
void expectOldRowsIntact(e2e::Db& db) {
  long long followerSum = 0;
  for (long long i = 0; i < kOldPairs; ++i) followerSum += i % kOldFollowers;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM followers WHERE user % 2 = 0"), std::to_string(kOldPairs));
  EXPECT_EQ(db.scalar("SELECT sum(user) FROM followers WHERE user % 2 = 0"), std::to_string(kOldPairs * (kOldPairs - 1)));
  EXPECT_EQ(db.scalar("SELECT sum(follower) FROM followers WHERE user % 2 = 0"), std::to_string(followerSum));
}

TEST_F(Reliability, FaultAfterSpillLeavesEarlierRowsIntact) {
  const std::vector<FaultCase> cases = {
      {"SIGINT", Fault::Signal, SIGINT},
      {"SIGTERM", Fault::Signal, SIGTERM},
      {"SIGHUP", Fault::Signal, SIGHUP},
      {"closed standard output", Fault::ClosedStdout, SIGPIPE},
      {"file-size limit", Fault::FileSizeLimit, 0},
      {"SIGHUP inherited as ignored", Fault::IgnoredHangUp, 0},
  };
  const long long oldSize = fileSize(oldDatabase());
  ASSERT_GT(oldSize, 0);

  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    std::string dbPath = dir.file("pairs.tsv.fg.db");
    std::filesystem::copy_file(oldDatabase(), dbPath);

    int pipeFds[2] = {-1, -1};
    if (c.fault == Fault::ClosedStdout) {
      ASSERT_EQ(::pipe(pipeFds), 0);
    }
    e2e::RunSpec request{.args = {newInput()}, .cwd = dir.path()};
    request.inChild = [&c, pipeFds, oldSize] {
      if (c.fault == Fault::ClosedStdout) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
      }
      if (c.fault == Fault::FileSizeLimit) {
        rlim_t limit = static_cast<rlim_t>(oldSize) + 64 * 1024;
        struct rlimit fsize {limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &fsize);
      }
      if (c.fault == Fault::IgnoredHangUp) ::signal(SIGHUP, SIG_IGN);
    };

    e2e::Running running(request);
    if (c.fault == Fault::ClosedStdout) ::close(pipeFds[1]);
    if (c.fault != Fault::FileSizeLimit) {
      // New pages reach the file only when SQLite spills the open transaction.
      auto until = std::chrono::steady_clock::now() + 120s;
      while (fileSize(dbPath) < oldSize + 1024 * 1024 && std::chrono::steady_clock::now() < until) {
        siginfo_t info{};
        bool ended = ::waitid(P_PID, static_cast<id_t>(running.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                     info.si_pid == running.pid();
        ASSERT_FALSE(ended) << "the run ended before it spilled";
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_GE(fileSize(dbPath), oldSize + 1024 * 1024) << "no spill in time";
      if (c.fault == Fault::ClosedStdout) {
        ::close(pipeFds[0]);  // the next status line finds no reader
      } else {
        running.kill(c.fault == Fault::IgnoredHangUp ? SIGHUP : c.sig);
      }
    }
    e2e::RunResult result = running.wait();

    if (c.sig != 0) {
      EXPECT_EQ(result.signal, c.sig) << "exit " << result.exitCode << "\n" << result.err;
      EXPECT_EQ(result.out.find("Stopping timer"), std::string::npos);
    } else if (c.fault == Fault::FileSizeLimit) {
      EXPECT_EQ(result.exitCode, 2) << "signal " << result.signal;
      std::string first = result.err.substr(0, result.err.find('\n'));
      EXPECT_TRUE(first == "panic: database or disk is full" || first == "panic: disk I/O error") << result.err;
    } else {
      EXPECT_EQ(result.exitCode, 0) << "signal " << result.signal << "\n" << result.err;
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
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), "panic: database is locked") << result.err;
    EXPECT_GE(waited, 4500ms);  // the busy timeout was waited out, not skipped

    ASSERT_EQ(holder.scalar("PRAGMA integrity_check"), "ok");
    expectOldRowsIntact(holder);
    EXPECT_EQ(holder.scalar("SELECT count(*) FROM followers WHERE user % 2 = 1"), "0");
    EXPECT_EQ(holder.scalar("SELECT count(*) FROM followers WHERE user = -1"), "1");
  }
}

}  // namespace
