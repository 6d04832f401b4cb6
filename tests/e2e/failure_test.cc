// Runs that must stop at once with "panic: ", exit status 2, and leave any
// existing database as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Whether `number` appears in `text` as a whole number, not inside a longer one.
bool mentionsNumber(const std::string& text, const std::string& number) {
  auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  for (std::size_t at = text.find(number); at != std::string::npos; at = text.find(number, at + 1)) {
    if ((at == 0 || !digit(at - 1)) && !digit(at + number.size())) return true;
  }
  return false;
}

TEST(Failure, MissingInputNamesThePathAsWritten) {
  e2e::TempDir dir;
  auto result = e2e::run({.args = {"nope/x.tsv"}, .cwd = dir.path()});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err.rfind("panic: open nope/x.tsv: no such file or directory\n\n", 0), 0u) << result.err;
  EXPECT_EQ(result.out, "");  // not even a status line
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Root passes every permission check, so as root these run as an
// unprivileged user; without one they cannot mean anything.
class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() == 0 && !e2e::unprivilegedUid()) GTEST_SKIP() << "running as root with no unprivileged user";
  }
  static e2e::RunResult runUnprivileged(e2e::RunSpec request) {
    request.uid = e2e::unprivilegedUid();
    return e2e::run(request);
  }
};

TEST_F(Permissions, UnreadableInput) {
  e2e::TempDir dir;
  std::string input = dir.write("secret.tsv", "1\t2\n");
  chmod(input.c_str(), 0);
  auto result = runUnprivileged({.args = {"secret.tsv"}, .cwd = dir.path()});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err.rfind("panic: open secret.tsv: permission denied\n\n", 0), 0u) << result.err;
  EXPECT_FALSE(e2e::fileExists(dir.file("secret.tsv.fg.db")));
}

TEST_F(Permissions, UnwritableCurrentDirectory) {
  e2e::TempDir input;
  std::string path = input.write("in.tsv", "1\t2\n");
  e2e::TempDir cwd;
  chmod(cwd.path().c_str(), 0555);
  auto result = runUnprivileged({.args = {path}, .cwd = cwd.path()});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(firstLine(result.err), "panic: unable to open database file ./in.tsv.fg.db: permission denied")
      << result.err;
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// SQLite opens a file it may not write read-only; the first statement that
// writes fails: the table's creation when it is missing, else the first insert.
TEST_F(Permissions, ReadOnlyExistingDatabase) {
  for (bool tablePresent : {false, true}) {
    SCOPED_TRACE(tablePresent ? "table present" : "table missing");
    e2e::TempDir dir;
    std::string input = dir.write("in.tsv", "1\t2\n");
    std::string dbPath = dir.write("in.tsv.fg.db", "");
    if (tablePresent) {
      dir.write("first.tsv", "5\t6\n");
      ASSERT_EQ(e2e::run({.args = {"first.tsv"}, .cwd = dir.path()}).exitCode, 0);
      std::filesystem::rename(dir.file("first.tsv.fg.db"), dbPath);
    } else {
      e2e::Db(dbPath).exec("CREATE TABLE other (x)");
    }
    chmod(dbPath.c_str(), 0444);

    auto result = runUnprivileged({.args = {"in.tsv"}, .cwd = dir.path()});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(firstLine(result.err), "panic: attempt to write a readonly database") << result.err;
    e2e::Db db(dbPath);
    if (tablePresent) {
      EXPECT_EQ(db.rows("SELECT user, follower FROM followers"), std::vector<std::string>{"5|6"});
    } else {
      EXPECT_EQ(db.rows("SELECT name FROM sqlite_master"), std::vector<std::string>{"other"});
    }
  }
}

// With the journal in memory, a big transaction spills pages into the file
// before it commits; a fail-fast stop then must roll it back, or the earlier
// rows are lost with a damaged file.
TEST(Failure, StopMidTransactionLeavesEarlierRowsIntact) {
  constexpr long long kOld = 50000;
  constexpr long long kBeforeBoom = 20000;  // ten times what spills the 2,000 KiB cache
  constexpr long long kAfterBoom = 180000;
  e2e::TempDir dir;
  std::filesystem::create_directories(dir.file("old"));
  std::filesystem::create_directories(dir.file("new"));

  // Old rows have even users, new ones odd users interleaved among them, so
  // the new transaction dirties pages all over the existing indexes.
  std::string old;
  long long oldFollowerSum = 0;
  for (long long i = 0; i < kOld; ++i) {
    old += std::to_string(2 * i) + "\t" + std::to_string(i % 977) + "\n";
    oldFollowerSum += i % 977;
  }
  dir.write("old/pairs.tsv", old);
  auto first = e2e::run({.args = {"old/pairs.tsv"}, .cwd = dir.path()});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  std::string dbPath = dir.file("pairs.tsv.fg.db");
  e2e::Db(dbPath).exec(
      "CREATE TRIGGER boom BEFORE INSERT ON followers WHEN NEW.user = 'BOOM' BEGIN SELECT RAISE(ABORT, 'boom'); END;");

  std::string fresh;
  for (long long i = 0; i < kBeforeBoom + kAfterBoom; ++i) {
    if (i == kBeforeBoom) fresh += "BOOM\t1\n";
    fresh += std::to_string(2 * ((i * 7919) % kOld) + 1) + "\t" + std::to_string(i % 977) + "\n";
  }
  dir.write("new/pairs.tsv", fresh);
  auto second = e2e::run({.args = {"new/pairs.tsv"}, .cwd = dir.path()});
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_EQ(firstLine(second.err), "panic: boom") << second.err;

  EXPECT_FALSE(e2e::fileExists(dbPath + "-journal"));
  e2e::Db db(dbPath);
  ASSERT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM followers"), std::to_string(kOld));
  EXPECT_EQ(db.scalar("SELECT sum(user) FROM followers"), std::to_string(kOld * (kOld - 1)));
  EXPECT_EQ(db.scalar("SELECT sum(follower) FROM followers"), std::to_string(oldFollowerSum));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM followers WHERE user % 2 = 1"), "0");
}

// A line must fit the reader's 65,536-byte buffer with its newline: 65,535
// bytes are stored, 65,536 stop the run naming the line and the limit.
TEST(Failure, OverLongLineStopsTheRun) {
  struct Case {
    std::size_t length;  // bytes before the newline
    bool newline;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {65535, true, true},
      {65535, false, true},
      {65536, true, false},
      {65536, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.newline ? " with newline" : " without newline"));
    e2e::TempDir dir;
    std::string line = "7\t" + std::string(c.length - 2, 'x');
    dir.write("in.tsv", "1\t2\n3\t4\n5\t6\n" + line + (c.newline ? "\n" : ""));
    auto result = e2e::run({.args = {"in.tsv"}, .cwd = dir.path()});
    if (c.accepted) {
      ASSERT_EQ(result.exitCode, 0) << result.err;
      e2e::Db db(dir.file("in.tsv.fg.db"));
      EXPECT_EQ(db.scalar("SELECT count(*) FROM followers"), "4");
      EXPECT_EQ(db.scalar("SELECT length(follower) FROM followers WHERE user = 7"), std::to_string(c.length - 2));
    } else {
      EXPECT_EQ(result.exitCode, 2);
      std::string first = firstLine(result.err);
      EXPECT_EQ(first.rfind("panic: ", 0), 0u) << first;
      EXPECT_TRUE(mentionsNumber(first, "4")) << "the line number: " << first;
      EXPECT_TRUE(mentionsNumber(first, "65535")) << "the limit: " << first;
      EXPECT_EQ(result.out.find("Stopping timer"), std::string::npos) << result.out;
    }
  }
}

// What SQLite words without naming it is named: the file, or the journal
// that stands in the way. The file itself stays as it was.
TEST(Failure, StoreErrorsNameTheFileOrTheJournal) {
  struct Case {
    const char* name;
    std::function<void(const e2e::TempDir&)> setup;  // after a first load, when `loaded`
    bool loaded;
    std::string firstLine;
  };
  const auto journalDirectory = [](const e2e::TempDir& dir) {
    std::filesystem::create_directory(dir.file("in.tsv.fg.db-journal"));
  };
  const std::vector<Case> cases = {
      {"a directory at the journal's name", journalDirectory, true,
       "panic: unable to open the database's journal ./in.tsv.fg.db-journal: is a directory"},
      {"a directory at the journal's name of a new database", journalDirectory, false,
       "panic: unable to open the database's journal ./in.tsv.fg.db-journal: is a directory"},
      {"a symbolic link at the journal's name",
       [](const e2e::TempDir& dir) { std::filesystem::create_symlink("elsewhere", dir.file("in.tsv.fg.db-journal")); },
       true, "panic: unable to open the database's journal ./in.tsv.fg.db-journal: is a symbolic link"},
      // Refused by name before any statement of ours could fail on it (once
      // "not an error", the text of a later call that did not fail).
      {"a table without rowids",
       [](const e2e::TempDir& dir) {
         e2e::Db(dir.file("in.tsv.fg.db"), true)
             .exec("CREATE TABLE followers (user int, follower int, PRIMARY KEY (user, follower)) WITHOUT ROWID");
       },
       false,
       "panic: table followers in ./in.tsv.fg.db is a WITHOUT ROWID table, not one with rowids: nothing was changed"},
      {"not a database", [](const e2e::TempDir& dir) { dir.write("in.tsv.fg.db", std::string(8192, 'x')); }, false,
       "panic: file is not a database (./in.tsv.fg.db)"},
      {"a damaged page",
       [](const e2e::TempDir& dir) {
         const std::string path = dir.file("in.tsv.fg.db");
         const long root =
             std::stol(e2e::Db(path).scalar("SELECT rootpage FROM sqlite_master WHERE name = 'followers'"));
         std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
         file.seekp((root - 1) * 4096);
         file << std::string(4096, '\xff');
       },
       true, "panic: database disk image is malformed (./in.tsv.fg.db)"},
  };
  std::string first;
  for (int i = 0; i < 20000; ++i) first += std::to_string(i % 1000) + "\t" + std::to_string(i) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    if (c.loaded) {
      std::filesystem::create_directory(dir.file("first"));
      dir.write("first/in.tsv", first);
      ASSERT_EQ(e2e::run({.args = {"first/in.tsv"}, .cwd = dir.path()}).exitCode, 0);
    }
    // New pairs: the run must write.
    dir.write("in.tsv", "-1\t-2\n-3\t-4\n");
    c.setup(dir);
    const bool existed = e2e::fileExists(dir.file("in.tsv.fg.db"));
    const std::string before = existed ? e2e::readFile(dir.file("in.tsv.fg.db")) : "";
    auto result = e2e::run({.args = {"in.tsv"}, .cwd = dir.path()});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(firstLine(result.err), c.firstLine) << result.err;
    EXPECT_EQ(e2e::fileExists(dir.file("in.tsv.fg.db")), existed);
    if (existed) {
      EXPECT_TRUE(e2e::readFile(dir.file("in.tsv.fg.db")) == before) << "the database changed";
    }
  }
}

}  // namespace

// Under an address-space limit (ulimit -v) the budget shrinks to fit, and a
// limit too small for any load stops the run at once, before a file is made.
TEST(AddressSpaceLimit, ShrinksTheBudgetOrStopsAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
#endif
  e2e::TempDir dir;
  std::string input;
  for (int i = 0; i < 200000; ++i) input += std::to_string(i % 5000) + "\t" + std::to_string(i) + "\n";
  dir.write("in.tsv", input);
  struct Case {
    rlim_t kib;
    bool onto;  // onto the database of the case before
    int exitCode;
  };
  const std::string slow =
      "warning: the address-space limit (ulimit -v) of 300000 KiB leaves 36 MiB for each transaction, so a load onto "
      "a filled database commits far more often and can take several times as long (655360 KiB or more keeps the "
      "whole budget)\n";
  for (const Case& c : {Case{250000, false, 2}, Case{300000, false, 0}, Case{300000, true, 0}}) {
    SCOPED_TRACE(std::to_string(c.kib) + " KiB" + (c.onto ? ", onto a filled database" : ""));
    if (!c.onto) std::filesystem::remove(dir.file("in.tsv.fg.db"));
    e2e::RunSpec request{.args = {"in.tsv"}, .cwd = dir.path()};
    request.inChild = [kib = c.kib] {
      struct rlimit limit {
        kib << 10, kib << 10
      };
      ::setrlimit(RLIMIT_AS, &limit);
    };
    auto result = e2e::run(request);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    if (c.exitCode == 2) {
      EXPECT_EQ(firstLine(result.err),
                "panic: the address-space limit (ulimit -v) of 250000 KiB leaves too little memory for a load: it "
                "needs at least 294912 KiB");
      EXPECT_FALSE(e2e::fileExists(dir.file("in.tsv.fg.db")));
    } else {
      EXPECT_EQ(e2e::Db(dir.file("in.tsv.fg.db")).scalar("SELECT count(*) FROM followers"), "200000");
      // Said once, and only where it is so: a first load journals little.
      EXPECT_EQ(e2e::withoutSummary(result.err), c.onto ? slow : "");
    }
  }
}

namespace {

// Limits the user may have set (ulimit -n, -u, -f): the run loads, or stops
// with a "panic: " that names the limit met, never an abort or a text that
// sends the user looking for a missing file.
TEST(Limits, DescriptorsThreadsAndFileSizeLoadOrNameTheCause) {
  struct Case {
    const char* name;
    int resource;
    rlim_t limit;
    bool unprivileged;  // RLIMIT_NPROC binds no root process
    int exitCode;
    std::string firstLine;  // for a panic: its start
    bool grouped = false;   // users rising: the table's pages written by the loader
  };
  const std::vector<Case> cases = {
      {"16 descriptors", RLIMIT_NOFILE, 16, false, 0, ""},
      {"32 descriptors", RLIMIT_NOFILE, 32, false, 0, ""},
      {"a file-size limit on a first load", RLIMIT_FSIZE, 1 << 20, false, 2, "panic: database or disk is full"},
      {"a file-size limit on a grouped first load", RLIMIT_FSIZE, 1 << 20, false, 2, "panic: database or disk is full",
       true},
      // The user's other processes count too: which thread fails first
      // depends on them; that one does is certain.
      {"no thread may start", RLIMIT_NPROC, 1, true, 2, "panic: cannot start thread signals: "},
      {"few threads may start", RLIMIT_NPROC, 3, true, 2, "panic: cannot start thread "},
  };
  // Enough pairs that each index build sorts through temporary files.
  std::string input;
  std::string grouped;
  for (long long i = 0; i < 300000; ++i) {
    input += std::to_string((i * 7919) % 1000003) + "\t" + std::to_string((i * 104729) % 999983) + "\n";
    grouped += std::to_string(i / 5) + "\t" + std::to_string((i * 104729) % 999983) + "\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    dir.write("in.tsv", c.grouped ? grouped : input);
    e2e::RunSpec request{.args = {"in.tsv"}, .cwd = dir.path()};
    if (c.unprivileged && geteuid() == 0) {
      request.uid = e2e::unprivilegedUid();
      if (!request.uid) GTEST_SKIP() << "running as root with no unprivileged user, whom a process limit binds";
      // So that only the limit can keep the run from making its database.
      ::chmod(dir.path().c_str(), 0777);
    }
    request.inChild = [resource = c.resource, limit = c.limit] {
      struct rlimit value {
        limit, limit
      };
      ::setrlimit(resource, &value);
    };
    auto result = e2e::run(request);
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    if (result.exitCode != c.exitCode) continue;
    const std::string dbPath = dir.file("in.tsv.fg.db");
    if (c.exitCode == 0) {
      e2e::Db db(dbPath);
      EXPECT_EQ(db.scalar("SELECT count(*) FROM followers"), "300000");
      EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index'"), "3");
      continue;
    }
    EXPECT_EQ(firstLine(result.err).rfind(c.firstLine, 0), 0u) << result.err;
    if (c.resource == RLIMIT_NPROC) {
      EXPECT_NE(firstLine(result.err).find("resource temporarily unavailable"), std::string::npos) << result.err;
      EXPECT_FALSE(e2e::fileExists(dbPath));
    } else if (e2e::fileExists(dbPath)) {
      // What the failed reservation took is given back: the file holds its
      // committed pages and no more.
      const long long size = e2e::fileSize(dbPath);
      e2e::Db db(dbPath);
      EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(std::to_string(size),
                std::to_string(std::stoll(db.scalar("PRAGMA page_count")) * std::stoll(db.scalar("PRAGMA page_size"))));
    }
  }
}

}  // namespace
