// A first load killed from outside the process, by strace, at each fdatasync
// and each unlink it makes: the syncs of every commit's journal, file and
// directory, each journal's delete, the index builder's sync of its pages,
// and the adoptions' commits. The real unix VFS does the I/O here, in its
// own order, which the in-process fault VFS can only imitate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "stored_state.h"

namespace {

// The path of an executable `name` on PATH, or "" when there is none.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Users rising with a few followers each, then pairs at random. The first
// part loads with no index; the first pair out of order has followers_unique
// built and adopted, the rest loads under it; then followers_user and
// followers_follower are built and adopted.
std::string groupedThenRandom(long long pairs) {
  std::string text;
  unsigned long long state = 88172645463325252ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  long long user = 1;
  for (long long i = 0; i < pairs / 2; ++user) {
    for (unsigned long long n = 1 + next() % 6; n > 0 && i < pairs / 2; --n, ++i) {
      text += std::to_string(user) + "\t" + std::to_string(next() % 100003) + "\n";
    }
  }
  for (long long i = pairs / 2; i < pairs; ++i) {
    text += std::to_string(next() % 100003) + "\t" + std::to_string(next() % 100003) + "\n";
  }
  return text;
}

// The calls of `syscall` in a `strace -f` log made by the thread that made
// most of them: strace counts the calls for `when=` in each thread apart.
int mostCallsOfOneThread(const std::string& log, const std::string& syscall) {
  std::map<std::string, int> calls;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string pid;
    std::string call;
    fields >> pid >> call;
    if (call.rfind(syscall + "(", 0) == 0) ++calls[pid];
  }
  int most = 0;
  for (const auto& [pid, n] : calls) most = std::max(most, n);
  return most;
}

// Opened the way any program opens it, so that a hot journal is rolled
// back: sound, and each index there (as a clean run defines it) whole.
void expectSoundWithWholeIndexes(const std::string& dbPath, const e2e::Stored& clean) {
  e2e::Db db(dbPath);
  ASSERT_EQ(db.scalarOrError("PRAGMA integrity_check"), "ok");
  if (db.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'followers'") == "0") return;
  const std::string table = db.scalar("SELECT count(*), total(rowid) FROM followers NOT INDEXED");
  for (const std::string& index : db.rows("SELECT name FROM sqlite_master WHERE type = 'index'")) {
    SCOPED_TRACE(index);
    EXPECT_EQ(db.scalar("SELECT count(*), total(rowid) FROM followers INDEXED BY " + index), table);
    const std::string schema =
        db.scalar("SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name = '" + index + "'");
    EXPECT_NE(std::find(clean.schema.begin(), clean.schema.end(), schema), clean.schema.end()) << schema;
  }
}

TEST(KilledFromOutside, AtEachSyncOrUnlinkOfAFirstLoadTheFileStaysSoundAndARerunFinishesIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "LeakSanitizer cannot run under ptrace, and the sanitizers make the many traced runs slow";
#endif
  const std::string strace = onPath("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  e2e::TempDir inputs;
  const std::string input = inputs.write("pairs.tsv", groupedThenRandom(100000));
  const std::string traced = "trace=fdatasync,unlink";

  e2e::TempDir reference;
  const e2e::RunResult clean = e2e::run({.args = {input}, .cwd = reference.path()});
  ASSERT_EQ(clean.exitCode, 0) << clean.err;
  const e2e::Stored want = e2e::stored(reference.file("pairs.tsv.fg.db"));

  // A traced run unharmed, to count the calls.
  e2e::TempDir counting;
  const std::string log = inputs.file("trace.log");
  const e2e::RunResult count =
      e2e::run({.args = {input}, .cwd = counting.path(), .under = {strace, "-f", "-qq", "-o", log, "-e", traced}});
  if (count.exitCode != 0 && count.err.rfind("strace", 0) == 0) {
    GTEST_SKIP() << "strace cannot trace here (is ptrace permitted?): " << count.err;
  }
  ASSERT_EQ(count.exitCode, 0) << count.err;
  e2e::expectSame(e2e::stored(counting.file("pairs.tsv.fg.db")), want);
  const std::string calls = e2e::readFile(log);

  struct Case {
    const char* syscall;
    int least;  // the calls of six commits: the schema's, the load's two and the three adoptions
  };
  // Each commit syncs its journal twice, the directory, then the file; it
  // deletes the journal, then syncs the directory.
  for (const Case& c : {Case{"fdatasync", 30}, Case{"unlink", 6}}) {
    const int total = mostCallsOfOneThread(calls, c.syscall);
    ASSERT_GE(total, c.least) << c.syscall << " calls in the trace:\n" << calls;
    for (int n = 1; n <= total; ++n) {
      SCOPED_TRACE(std::string("killed at ") + c.syscall + " " + std::to_string(n) + " of " + std::to_string(total));
      e2e::TempDir dir;
      const std::string inject = std::string("inject=") + c.syscall + ":signal=SIGKILL:when=" + std::to_string(n);
      const e2e::RunResult killed =
          e2e::run({.args = {input},
                    .cwd = dir.path(),
                    .under = {strace, "-f", "-qq", "-o", "/dev/null", "-e", traced, "-e", inject}});
      ASSERT_EQ(killed.signal, SIGKILL) << "exit " << killed.exitCode << ": " << killed.err;
      const std::string dbPath = dir.file("pairs.tsv.fg.db");
      try {
        if (e2e::fileExists(dbPath)) expectSoundWithWholeIndexes(dbPath, want);
        const e2e::RunResult rerun = e2e::run({.args = {input}, .cwd = dir.path()});
        ASSERT_EQ(rerun.exitCode, 0) << rerun.err;
        e2e::expectSame(e2e::stored(dbPath), want);
        EXPECT_FALSE(e2e::fileExists(dbPath + "-journal"));
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      if (HasFailure()) return;
    }
  }
}

}  // namespace
