// The fault VFS on real SQLite in a temporary directory: what it counts, and
// what a kill or a power cut at each write leaves of a small database. Every
// fault strikes in a forked child; the parent reads the file with the real
// VFS.
#include "fault_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "read_db.h"
#include "temp_dir.h"

namespace fgtest {
namespace {

// What the child tells the parent, in memory mapped before the fork.
struct Shared {
  std::atomic<int> commits{0};
  std::atomic<std::int64_t> writes{0};
};

bool killed(int status) { return killedBy(status, SIGKILL); }

constexpr int kCommits = 3;
constexpr int kRowsPerCommit = 60;

struct Settings {
  const char* journalMode;
  const char* synchronous;
  // After each COMMIT, a sync of the database file by hand, through the
  // file SQLITE_FCNTL_FILE_POINTER hands out.
  bool syncFilePointer = false;
};

std::string label(const Settings& settings) {
  return std::string(settings.journalMode) + "/" + settings.synchronous +
         (settings.syncFilePointer ? " + file sync" : "");
}

bool syncThroughFilePointer(sqlite3* db) {
  sqlite3_file* file = nullptr;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file != nullptr &&
         file->pMethods->xSync(file, SQLITE_SYNC_NORMAL) == SQLITE_OK;
}

// A table and an index on a scattered padded text: each commit changes
// several pages of both, old and new.
void createSchema(const std::string& path) {
  ReadDb db(path, true, "unix");
  if (!db.tryExec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE UNIQUE INDEX t_v ON t(v);")) {
    throw std::runtime_error("cannot create " + path);
  }
}

// kCommits transactions of kRowsPerCommit rows, ids counting up from 0, each
// reported once its COMMIT returned. Runs in the child.
void runWorkload(const std::string& path, const Settings& settings, Shared* shared) {
  ReadDb db(path, true);
  bool ok = db.scalarOrError(std::string("PRAGMA journal_mode=") + settings.journalMode) != "" &&
            db.tryExec(std::string("PRAGMA synchronous=") + settings.synchronous);
  for (int commit = 0; ok && commit < kCommits; ++commit) {
    int from = commit * kRowsPerCommit;
    ok = db.tryExec("BEGIN; WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
                    " UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(from + kRowsPerCommit) +
                    ") INSERT INTO t SELECT i, printf('%090d', i * 7919 % 1000003) FROM n; COMMIT;");
    if (ok && settings.syncFilePointer) ok = syncThroughFilePointer(db.get());
    if (ok) shared->commits.store(commit + 1);
  }
  if (!ok) ::_exit(3);
}

// Empty when the file holds exactly the rows of a commit in
// [returned, returned + 1] and SQLite finds it sound; else what is wrong.
std::string damage(const std::string& path, int returned) {
  ReadDb db(path, true, "unix");
  std::string integrity = db.scalarOrError("PRAGMA integrity_check");
  if (integrity != "ok") return "integrity_check: " + integrity;
  std::string prefix = db.scalarOrError("SELECT count(*) = coalesce(max(id) + 1, 0) AND count(*) % " +
                                        std::to_string(kRowsPerCommit) + " = 0 FROM t");
  if (prefix != "1") return "not the rows of a commit: " + prefix;
  int commits = std::stoi(db.scalarOrError("SELECT count(*) FROM t")) / kRowsPerCommit;
  if (commits < returned) return "lost commits: " + std::to_string(commits) + " of " + std::to_string(returned);
  if (commits > returned + 1) return "commits from nowhere: " + std::to_string(commits);
  return "";
}

// The workload's counted writes, from a Count run on a copy of `seed`.
std::int64_t countWrites(const TempDir& dir, const Settings& settings, Shared* shared) {
  std::filesystem::copy_file(dir.file("seed.db"), dir.file("count.db"));
  int status = inChild([&] {
    installFaultVfs({.mode = FaultPlan::Mode::Count});
    runWorkload(dir.file("count.db"), settings, shared);
    shared->writes.store(faultVfsWrites());
  });
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("count run failed");
  std::filesystem::remove(dir.file("count.db"));
  return shared->writes.load();
}

struct Fault {
  Settings settings;
  FaultPlan::Mode mode;
  bool tear;
};

std::string label(const Fault& fault) {
  return label(fault.settings) + (fault.mode == FaultPlan::Mode::Kill ? " kill" : " power loss") +
         (fault.tear ? " torn" : "");
}

// Strikes at every write of the workload, and once past the last (a power
// loss then strikes once the workload has ended); the verdict of damage()
// for each write index, from 1.
std::vector<std::string> strikeEverywhere(const Fault& fault) {
  TempDir dir;
  createSchema(dir.file("seed.db"));
  SharedMap<Shared> map;
  std::int64_t total = countWrites(dir, fault.settings, map.reset());
  EXPECT_GT(total, 2 * kCommits) << label(fault);
  std::vector<std::string> verdicts;
  std::string path = dir.file("t.db");
  for (std::int64_t at = 1; at <= total + 1; ++at) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    std::filesystem::copy_file(dir.file("seed.db"), path);
    Shared* shared = map.reset();
    int status = inChild([&] {
      installFaultVfs({.mode = fault.mode, .atWrite = at, .tear = fault.tear, .seed = static_cast<std::uint64_t>(at)});
      runWorkload(path, fault.settings, shared);
      if (fault.mode == FaultPlan::Mode::PowerLoss) cutPowerNow();
    });
    if (at <= total || fault.mode == FaultPlan::Mode::PowerLoss) {
      EXPECT_TRUE(killed(status)) << label(fault) << " at write " << at << " of " << total;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << label(fault) << ": past the last write";
    }
    if (at > total) {
      EXPECT_EQ(shared->commits.load(), kCommits) << label(fault);
    }
    verdicts.push_back(damage(path, shared->commits.load()));
  }
  return verdicts;
}

// A file opened through the default VFS by hand, as SQLite opens one.
class RawFile {
 public:
  RawFile(std::string path, int kind) : path_(std::move(path)) {
    vfs_ = sqlite3_vfs_find(nullptr);
    memory_.resize(static_cast<std::size_t>(vfs_->szOsFile) / sizeof(std::max_align_t) + 1);
    int out = 0;
    int flags = kind | SQLITE_OPEN_CREATE | SQLITE_OPEN_READWRITE;
    if (vfs_->xOpen(vfs_, path_.c_str(), file(), flags, &out) != SQLITE_OK) {
      ::_exit(3);
    }
  }
  ~RawFile() { file()->pMethods->xClose(file()); }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  void write(char byte, int size, sqlite3_int64 offset) {
    std::string bytes(static_cast<std::size_t>(size), byte);
    if (file()->pMethods->xWrite(file(), bytes.data(), size, offset) != SQLITE_OK) ::_exit(4);
  }
  void sync() {
    if (file()->pMethods->xSync(file(), SQLITE_SYNC_NORMAL) != SQLITE_OK) ::_exit(5);
  }

 private:
  sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(memory_.data()); }
  std::string path_;  // SQLite keeps the name until the close
  sqlite3_vfs* vfs_;
  std::vector<std::max_align_t> memory_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "4096b 2048c": the runs of equal bytes, short enough for a failure message.
std::string runs(const std::string& bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = std::min(bytes.find_first_not_of(bytes[at], at), bytes.size());
    if (!out.empty()) out += ' ';
    out += std::to_string(end - at);
    out += bytes[at];
    at = end;
  }
  return out;
}

void deleteFile(const std::string& path, int syncDir) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs->xDelete(vfs, path.c_str(), syncDir) != SQLITE_OK) ::_exit(6);
}

// Four writes: 'a' synced, 'b' over it across a close and a reopen, a
// journal written and deleted, then 'c' past the end, where the fault
// strikes. The file is there before, as durable as its directory.
std::string writeFourTimes(const TempDir& dir, const FaultPlan& plan) {
  std::string path = dir.file("f.db");
  std::ofstream(path, std::ios::trunc).close();
  int status = inChild([&] {
    installFaultVfs(plan);
    {
      RawFile file(path, SQLITE_OPEN_MAIN_DB);
      file.write('a', 4096, 0);
      file.sync();
    }
    RawFile file(path, SQLITE_OPEN_MAIN_DB);
    file.write('b', 4096, 0);
    {
      RawFile journal(path + "-journal", SQLITE_OPEN_MAIN_JOURNAL);
      journal.write('j', 1024, 0);
    }
    deleteFile(path + "-journal", 0);
    file.write('c', 4096, 4096);
  });
  EXPECT_TRUE(killed(status)) << status;
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  return runs(readFile(path));
}

TEST(FaultVfs, KillWritesHalfAndPowerLossKeepsWhatWasSynced) {
  TempDir dir;
  EXPECT_EQ(writeFourTimes(dir, {.mode = FaultPlan::Mode::Kill, .atWrite = 4}), "4096b 2048c");
  EXPECT_EQ(writeFourTimes(dir, {.mode = FaultPlan::Mode::PowerLoss, .atWrite = 4}), "4096a");
}

// Torn: each sector holds one of the versions written to it, the unsynced
// writes survive in part, and not always in the same part.
TEST(FaultVfs, PowerLossTearsTheUnsyncedWritesBySector) {
  TempDir dir;
  std::set<std::string> outcomes;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string file =
        writeFourTimes(dir, {.mode = FaultPlan::Mode::PowerLoss, .atWrite = 4, .tear = true, .seed = seed});
    // Runs of whole sectors: a's or b's over the first 4096 bytes, c's after.
    EXPECT_TRUE(std::regex_match(file, std::regex("([0-9]+[ab] )*[0-9]+[ab]( [0-9]+c)?"))) << file;
    std::size_t offset = 0;
    std::istringstream in(file);
    for (std::string run; in >> run;) {
      std::size_t length = std::stoul(run);
      EXPECT_EQ(length % 512, 0u) << file;
      EXPECT_EQ(run.back() == 'c', offset >= 4096) << file;
      offset += length;
    }
    EXPECT_GE(offset, 4096u) << file;
    EXPECT_LE(offset, 8192u) << file;
    outcomes.insert(file);
  }
  EXPECT_GT(outcomes.size(), 3u) << "the tear does not vary with the seed";
}

// Names in a directory last until the directory is synced: a power cut
// takes back a file made since, and brings back a file deleted since, as at
// its last sync. The directory is synced by a new journal's first sync and
// by a delete that asks for it.
TEST(FaultVfs, PowerLossUndoesWhatTheDirectoryHasNotSynced) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db, const std::string& journal)> steps;
    // What is left of each, as runs(); "none": no file. (SQLite opens a
    // journal only beside its database.)
    const char* db;
    const char* journal;
  };
  const std::vector<Case> cases = {
      {"a database made and synced",
       [](const std::string& db, const std::string&) {
         RawFile file(db, SQLITE_OPEN_MAIN_DB);
         file.write('a', 4096, 0);
         file.sync();
       },
       "none", "none"},
      {"a journal's first sync syncs the directory",
       [](const std::string& db, const std::string& journal) {
         RawFile file(db, SQLITE_OPEN_MAIN_DB);
         file.write('a', 4096, 0);
         file.sync();
         RawFile jfile(journal, SQLITE_OPEN_MAIN_JOURNAL);
         jfile.write('j', 1024, 0);
         jfile.sync();
         jfile.write('k', 1024, 1024);
       },
       "4096a", "1024j"},
      {"a synced journal deleted",
       [](const std::string& db, const std::string& journal) {
         RawFile file(db, SQLITE_OPEN_MAIN_DB);
         file.write('a', 4096, 0);
         file.sync();
         {
           RawFile jfile(journal, SQLITE_OPEN_MAIN_JOURNAL);
           jfile.write('j', 1024, 0);
           jfile.sync();
           jfile.write('k', 1024, 1024);
         }
         deleteFile(journal, 0);
       },
       "4096a", "1024j"},
      {"a journal deleted with the directory synced",
       [](const std::string& db, const std::string& journal) {
         RawFile file(db, SQLITE_OPEN_MAIN_DB);
         file.write('a', 4096, 0);
         file.sync();
         {
           RawFile jfile(journal, SQLITE_OPEN_MAIN_JOURNAL);
           jfile.write('j', 1024, 0);
         }
         deleteFile(journal, 1);
       },
       "4096a", "none"},
      {"a journal deleted and made again",
       [](const std::string& db, const std::string& journal) {
         RawFile file(db, SQLITE_OPEN_MAIN_DB);
         {
           RawFile jfile(journal, SQLITE_OPEN_MAIN_JOURNAL);
           jfile.write('j', 1024, 0);
           jfile.sync();
         }
         deleteFile(journal, 0);
         RawFile jfile(journal, SQLITE_OPEN_MAIN_JOURNAL);
         jfile.write('x', 2048, 0);
       },
       "", "1024j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir.file("f.db");
    const std::string journal = db + "-journal";
    int status = inChild([&] {
      installFaultVfs({.mode = FaultPlan::Mode::PowerLoss, .atWrite = 100});
      c.steps(db, journal);
      // Then writes elsewhere until the power goes.
      RawFile other(dir.file("other.db"), SQLITE_OPEN_MAIN_DB);
      for (;;) other.write('o', 512, 0);
    });
    EXPECT_TRUE(killed(status)) << status;
    auto left = [](const std::string& path) {
      return std::filesystem::exists(path) ? runs(readFile(path)) : std::string("none");
    };
    EXPECT_EQ(left(db), c.db);
    EXPECT_EQ(left(journal), c.journal);
  }
}

// Counted: the main database and its journals. Not counted: temporary files,
// here a temp table spilled from a two-page cache.
TEST(FaultVfs, CountsTheWritesOfAMainDatabaseAndItsJournal) {
  struct Case {
    const char* name;
    Settings settings;
    const char* sql;
    std::int64_t writes;
  };
  const std::string insertOne = "INSERT INTO t VALUES (1, 'one')";
  for (const Case& c : {
           // 3 pages change: the header page, the table's and the index's.
           // Journal: its header, 3 writes per page (number, page, checksum),
           // the header again with the page count once synced; then the pages.
           Case{"rollback journal, full sync", {"DELETE", "FULL"}, insertOne.c_str(), 1 + 3 * 3 + 1 + 3},
           // No sync, no page count to set: the journal is read to its end.
           Case{"rollback journal, no sync", {"DELETE", "OFF"}, insertOne.c_str(), 1 + 3 * 3 + 3},
           // WAL leaves the header page alone: its header, then a frame header
           // and a page for each of the 2 pages.
           Case{"WAL", {"WAL", "NORMAL"}, insertOne.c_str(), 1 + 2 * 2},
           Case{"temp table only",
                {"DELETE", "FULL"},
                "PRAGMA temp_store=FILE; PRAGMA temp.cache_size=2; CREATE TEMP TABLE s(v);"
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                " INSERT INTO s SELECT printf('%0100d', i) FROM n",
                0},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    createSchema(dir.file("t.db"));
    if (std::string(c.settings.journalMode) == "WAL") {
      ReadDb db(dir.file("t.db"), true, "unix");
      ASSERT_EQ(db.scalarOrError("PRAGMA journal_mode=WAL"), "wal");
    }
    SharedMap<Shared> map;
    Shared* shared = map.reset();
    int status = inChild([&] {
      installFaultVfs({.mode = FaultPlan::Mode::Count});
      ReadDb db(dir.file("t.db"), true);
      if (!db.tryExec(std::string("PRAGMA synchronous=") + c.settings.synchronous)) ::_exit(3);
      if (db.scalarOrError(std::string("PRAGMA journal_mode=") + c.settings.journalMode).rfind("error", 0) == 0)
        ::_exit(3);
      if (!db.tryExec(c.sql)) ::_exit(4);
      shared->writes.store(faultVfsWrites());
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(shared->writes.load(), c.writes);
  }
}

// Every strike of strikeEverywhere() leaves the file undamaged.
void expectNoDamageAnywhere(const Fault& fault) {
  std::vector<std::string> verdicts = strikeEverywhere(fault);
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    EXPECT_EQ(verdicts[i], "") << label(fault) << " at write " << i + 1;
  }
}

// A kill at any write, inside a COMMIT or not, leaves the file as at a
// commit no older than the last that returned, with the journal on disk.
TEST(FaultVfs, KillAtAnyWriteLeavesTheLastCommit) {
  for (const Fault& fault : {Fault{{"DELETE", "NORMAL"}, FaultPlan::Mode::Kill, false},
                             Fault{{"DELETE", "OFF"}, FaultPlan::Mode::Kill, false},
                             Fault{{"WAL", "NORMAL"}, FaultPlan::Mode::Kill, false}}) {
    expectNoDamageAnywhere(fault);
  }
}

// With a sync at every commit (in DELETE mode also of the directory once
// the journal is deleted), a power cut at any write, whether it drops the
// unsynced writes or keeps some torn, loses no commit that returned.
TEST(FaultVfs, PowerLossWithEveryCommitSyncedLeavesTheLastCommit) {
  for (const Fault& fault : {Fault{{"DELETE", "EXTRA"}, FaultPlan::Mode::PowerLoss, false},
                             Fault{{"DELETE", "EXTRA"}, FaultPlan::Mode::PowerLoss, true},
                             Fault{{"WAL", "FULL"}, FaultPlan::Mode::PowerLoss, true}}) {
    expectNoDamageAnywhere(fault);
  }
}

// Without SQLite's syncs, a sync of the file after each COMMIT keeps the
// commits that returned, as long as no unsynced write survives.
TEST(FaultVfs, PowerLossKeepsWhatASyncThroughTheFilePointerMadeDurable) {
  expectNoDamageAnywhere({{"DELETE", "OFF", true}, FaultPlan::Mode::PowerLoss, false});
}

// The same checks find the damage that unsafe settings leave: the tool can
// tell a safe writer from an unsafe one. FULL leaves the journal's delete
// unsynced: a power cut brings the journal back, which undoes the commit.
TEST(FaultVfs, UnsafeSettingsAreCaught) {
  for (const Fault& fault : {Fault{{"MEMORY", "NORMAL"}, FaultPlan::Mode::Kill, false},
                             Fault{{"DELETE", "FULL"}, FaultPlan::Mode::PowerLoss, false},
                             Fault{{"DELETE", "OFF"}, FaultPlan::Mode::PowerLoss, false},
                             Fault{{"DELETE", "OFF"}, FaultPlan::Mode::PowerLoss, true}}) {
    std::vector<std::string> verdicts = strikeEverywhere(fault);
    auto damaged = std::count_if(verdicts.begin(), verdicts.end(), [](const std::string& v) { return !v.empty(); });
    EXPECT_GT(damaged, 0) << label(fault);
  }
}

}  // namespace
}  // namespace fgtest
