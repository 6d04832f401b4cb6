// Careless or hostile use of the command line and its surroundings: a
// profile aimed at the input or the database, closed standard descriptors,
// extra arguments, a byte-order mark, a profile that cannot be written, an
// input path without a base name. Each run is refused or goes on as
// documented, and leaves behind only the files it should.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

const std::string kBom = "\xEF\xBB\xBF";
const std::string kUsage = "Usage of fgload:\n  -cpuprofile string\n    \twrite cpu profile to file\n";
// Sorted; every load in the table is a first load, which builds two indexes.
const std::vector<std::string> kClosingLines = {"Creating index followers_follower",
                                                "Creating index followers_user",
                                                "Done with file",
                                                "Done writing SQL",
                                                "No more pairs",
                                                "Stopping timer"};

// Every entry under `root`, as a path relative to it, with the contents of
// the regular files.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = std::filesystem::relative(entry.path(), root).string();
    entries[name] = entry.is_regular_file() && !entry.is_symlink() ? e2e::readFile(entry.path().string()) : "";
  }
  return entries;
}

// A log line's "YYYY/MM/DD HH:MM:SS" written as "DATE", so that standard
// error compares exactly.
std::string withDates(const std::string& text) {
  const std::string shape = "dddd/dd/dd dd:dd:dd";
  std::istringstream lines(text);
  std::string result;
  for (std::string line; std::getline(lines, line);) {
    bool dated = line.size() >= shape.size();
    for (std::size_t i = 0; dated && i < shape.size(); ++i) {
      dated = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    }
    result += (dated ? "DATE" + line.substr(shape.size()) : line) + "\n";
  }
  return result;
}

bool isStatusLine(const std::string& line) { return line.find(" Bytes (") != std::string::npos; }

// The status line's head once `bytes` of `bytes` are read.
std::string allBytesRead(std::size_t bytes) {
  char head[64];
  std::snprintf(head, sizeof head, "%10zu/%-10zu Bytes (", bytes, bytes);
  return head;
}

struct UseCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> files;        // written before the run
  std::function<void(const e2e::TempDir&)> setup;  // after the files: links, an earlier load
  std::vector<int> closed;                         // descriptors closed before fgload starts
  int exitCode;
  std::string err;                // exactly; "DATE" for a log line's date and time
  bool loads;                     // in.tsv is read to its end: the closing lines, every byte counted
  std::vector<std::string> rows;  // then in ./in.tsv.fg.db, as quote(user)|quote(follower)
  std::set<std::string> left;     // every entry of the directory afterwards
  std::vector<std::string> gzip;  // of those, the files that must hold one gzip stream and nothing else
};

TEST(HostileUse, EachRunIsRefusedOrGoesOnAsDocumented) {
  const std::map<std::string, std::string> oneFile = {{"in.tsv", "1\t2\n"}};
  const auto earlierLoad = [](const e2e::TempDir& dir) {
    ASSERT_EQ(e2e::run({.args = {"in.tsv"}, .cwd = dir.path()}).exitCode, 0);
  };
  const std::vector<UseCase> cases = {
      // A profile must not overwrite the input or the database.
      {"profile onto the input",
       {"-cpuprofile", "in.tsv", "in.tsv"},
       oneFile,
       nullptr,
       {},
       1,
       "DATE open in.tsv: is the input file\n",
       false,
       {},
       {"in.tsv"},
       {}},
      {"profile onto a hard link of the input",
       {"-cpuprofile", "link.tsv", "in.tsv"},
       oneFile,
       [](const e2e::TempDir& dir) { std::filesystem::create_hard_link(dir.file("in.tsv"), dir.file("link.tsv")); },
       {},
       1,
       "DATE open link.tsv: is the input file\n",
       false,
       {},
       {"in.tsv", "link.tsv"},
       {}},
      {"profile onto the existing database",
       {"-cpuprofile", "in.tsv.fg.db", "in.tsv"},
       oneFile,
       earlierLoad,
       {},
       1,
       "DATE open in.tsv.fg.db: is the database file\n",
       false,
       {"1|2"},
       {"in.tsv", "in.tsv.fg.db"},
       {}},
      {"profile where the database will be",
       {"-cpuprofile", "in.tsv.fg.db", "in.tsv"},
       oneFile,
       nullptr,
       {},
       1,
       "DATE open in.tsv.fg.db: is the database file\n",
       false,
       {},
       {"in.tsv"},
       {}},
      {"profile where the database will be, spelt otherwise",
       {"-cpuprofile", "sub/../in.tsv.fg.db", "sub/in.tsv"},
       {{"sub/in.tsv", "1\t2\n"}},
       nullptr,
       {},
       1,
       "DATE open sub/../in.tsv.fg.db: is the database file\n",
       false,
       {},
       {"sub", "sub/in.tsv"},
       {}},
      {"profile through a dangling link to the database",
       {"-cpuprofile", "p.gz", "in.tsv"},
       oneFile,
       [](const e2e::TempDir& dir) { std::filesystem::create_symlink("in.tsv.fg.db", dir.file("p.gz")); },
       {},
       1,
       "DATE open p.gz: is the database file\n",
       false,
       {},
       {"in.tsv", "p.gz"},
       {}},
      {"profile beside them",
       {"-cpuprofile", "in.tsv.pb.gz", "in.tsv"},
       oneFile,
       nullptr,
       {},
       0,
       "",
       true,
       {"1|2"},
       {"in.tsv", "in.tsv.fg.db", "in.tsv.pb.gz"},
       {"in.tsv.pb.gz"}},

      // A profile goes to a file or a device; a pipe with no reader would take
      // a little of it and lose it.
      {"profile onto a named pipe",
       {"-cpuprofile", "p.fifo", "in.tsv"},
       oneFile,
       [](const e2e::TempDir& dir) { ASSERT_EQ(::mkfifo(dir.file("p.fifo").c_str(), 0644), 0); },
       {},
       1,
       "DATE open p.fifo: is a named pipe, not a regular file\n",
       false,
       {},
       {"in.tsv", "p.fifo"},
       {}},
      {"profile onto a character device",
       {"-cpuprofile", "/dev/null", "in.tsv"},
       oneFile,
       nullptr,
       {},
       0,
       "",
       true,
       {"1|2"},
       {"in.tsv", "in.tsv.fg.db"},
       {}},

      // A closed standard descriptor is not handed to the profile.
      {"standard output closed",
       {"-cpuprofile", "p.gz", "in.tsv"},
       oneFile,
       nullptr,
       {1},
       0,
       "",
       true,
       {"1|2"},
       {"in.tsv", "in.tsv.fg.db", "p.gz"},
       {"p.gz"}},
      {"standard error closed, with a failure to report",
       {"-cpuprofile", "p.gz", "missing.tsv"},
       {},
       nullptr,
       {2},
       2,
       "",
       false,
       {},
       {"p.gz"},
       {"p.gz"}},

      // A byte-order mark at the very start is not part of the first user.
      {"byte-order mark before the first user",
       {"in.tsv"},
       {{"in.tsv", kBom + "1\t2\n1\t2\n"}},
       nullptr,
       {},
       0,
       "",
       true,
       {"1|2"},
       {"in.tsv", "in.tsv.fg.db"},
       {}},
      {"byte-order mark further on is data",
       {"in.tsv"},
       {{"in.tsv", "1\t2\n" + kBom + "1\t2\n"}},
       nullptr,
       {},
       0,
       "note: followers_user built by SQLite's CREATE INDEX, not fgload's builder (a value that is not an integer): "
       "slower\n",
       true,
       {"1|2", "'" + kBom + "1'|2"},
       {"in.tsv", "in.tsv.fg.db"},
       {}},

      // Arguments after the input path are ignored, and said to be.
      {"more input paths",
       {"in.tsv", "b.tsv", "c.tsv"},
       {{"in.tsv", "1\t2\n"}, {"b.tsv", "3\t4\n"}},
       nullptr,
       {},
       0,
       "ignoring extra arguments: b.tsv c.tsv\n",
       true,
       {"1|2"},
       {"b.tsv", "in.tsv", "in.tsv.fg.db"},
       {}},
      {"an option after the path",
       {"in.tsv", "-cpuprofile", "p.gz"},
       oneFile,
       nullptr,
       {},
       0,
       "ignoring extra arguments: -cpuprofile p.gz (options go before the input path)\n",
       true,
       {"1|2"},
       {"in.tsv", "in.tsv.fg.db"},
       {}},
      {"a name with a newline",
       {"in.tsv", "b\n.tsv"},
       oneFile,
       nullptr,
       {},
       0,
       "ignoring extra arguments: b\\x0A.tsv\n",
       true,
       {"1|2"},
       {"in.tsv", "in.tsv.fg.db"},
       {}},
      {"the warning before the log line",
       {"-cpuprofile", "nodir/p.gz", "in.tsv", "b.tsv"},
       oneFile,
       nullptr,
       {},
       1,
       "ignoring extra arguments: b.tsv\nDATE open nodir/p.gz: no such file or directory\n",
       false,
       {},
       {"in.tsv"},
       {}},

      // A profile that cannot be written fails the run, after the load.
      {"profile onto a full device",
       {"-cpuprofile", "/dev/full", "in.tsv"},
       oneFile,
       nullptr,
       {},
       1,
       "DATE write /dev/full: no space left on device\n",
       true,
       {"1|2"},
       {"in.tsv", "in.tsv.fg.db"},
       {}},

      // No base name, no database name: refused before any file is created.
      {"the root",
       {"/"},
       {},
       nullptr,
       {},
       2,
       "input path \"/\" has no base name to name the database after\n" + kUsage,
       false,
       {},
       {},
       {}},
      {"slashes only, with a profile",
       {"-cpuprofile", "p.gz", "///"},
       {},
       nullptr,
       {},
       2,
       "input path \"///\" has no base name to name the database after\n" + kUsage,
       false,
       {},
       {},
       {}},
      {"an empty path",
       {""},
       {},
       nullptr,
       {},
       2,
       "input path \"\" has no base name to name the database after\n" + kUsage,
       false,
       {},
       {},
       {}},
  };

  for (const UseCase& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    for (const auto& [name, content] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
      dir.write(name, content);
    }
    if (c.setup) c.setup(dir);
    const std::map<std::string, std::string> before = snapshot(dir.path());

    const std::vector<int> closed = c.closed;
    auto result = e2e::run({.args = c.args, .cwd = dir.path(), .program = "fgload", .inChild = [closed] {
                              for (int fd : closed) ::close(fd);
                            }});
    const bool outClosed = std::find(closed.begin(), closed.end(), 1) != closed.end();
    const bool errClosed = std::find(closed.begin(), closed.end(), 2) != closed.end();

    ASSERT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    // With a descriptor closed, nothing may reach the file it was.
    EXPECT_EQ(withDates(e2e::withoutSummary(result.err)), errClosed ? "" : c.err);
    if (outClosed) {
      EXPECT_EQ(result.out, "");
    } else if (!c.loads) {
      EXPECT_EQ(result.out, "");
    } else {
      std::vector<std::string> lines;
      std::istringstream out(result.out);
      std::string last;
      for (std::string line; std::getline(out, line); last = line) {
        if (!isStatusLine(line)) lines.push_back(line);
      }
      std::sort(lines.begin(), lines.end());
      EXPECT_EQ(lines, kClosingLines) << result.out;
      EXPECT_EQ(last.rfind(allBytesRead(c.files.at("in.tsv").size()), 0), 0u) << result.out;
    }

    const std::map<std::string, std::string> after = snapshot(dir.path());
    std::set<std::string> left;
    for (const auto& [name, content] : after) left.insert(name);
    EXPECT_EQ(left, c.left);
    // What was there before is untouched.
    for (const auto& [name, content] : before) {
      EXPECT_TRUE(after.count(name) == 0 || after.at(name) == content) << name << " changed";
    }
    if (!c.rows.empty()) {
      try {
        e2e::Db db(dir.file("in.tsv.fg.db"));
        EXPECT_EQ(db.rows("SELECT quote(user), quote(follower) FROM followers ORDER BY rowid"), c.rows);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
    for (const std::string& name : c.gzip) {
      // gzip -t also fails on bytes after the stream.
      EXPECT_EQ(std::system(("gzip -t " + dir.file(name) + " 2>/dev/null").c_str()), 0) << name << " is no gzip";
    }
  }
}

// The trace is for a person to read and report: C++ names demangled, one
// frame a line.
TEST(HostileUse, FailureTraceNamesFunctionsReadably) {
  e2e::TempDir dir;
  std::filesystem::create_directories(dir.file("indir"));
  // A read error, stopped on the reader's thread by checkErr.
  auto result = e2e::run({.args = {"indir"}, .cwd = dir.path()});
  EXPECT_EQ(result.exitCode, 2);
  const std::string header = "panic: read indir: is a directory\n\nthread reader:\n";
  ASSERT_EQ(result.err.rfind(header, 0), 0u) << result.err;
  EXPECT_NE(result.err.find("(fgload::failFast("), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("(fgload::readPairs("), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("_ZN"), std::string::npos) << result.err;
  std::istringstream frames(result.err.substr(header.size()));
  int count = 0;
  for (std::string frame; std::getline(frames, frame); ++count) {
    EXPECT_NE(frame.find(" [0x"), std::string::npos) << frame;
  }
  EXPECT_GE(count, 2);
}

}  // namespace

namespace {

// A database that the run created but could not set up is not left behind
// as an empty file; one that existed before stays.
TEST(HostileUse, DatabaseThatCouldNotBeSetUpIsRemovedIfTheRunMadeIt) {
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing file" : "new file");
    e2e::TempDir dir;
    dir.write("in.tsv", "1\t2\n");
    if (existed) dir.write("in.tsv.fg.db", "");
    // Less than a page may be written (the report still fits): creating
    // the table fails.
    auto result = e2e::run({.args = {"in.tsv"}, .cwd = dir.path(), .inChild = [] {
                              struct rlimit small {
                                2048, 2048
                              };
                              ::setrlimit(RLIMIT_FSIZE, &small);
                            }});
    EXPECT_EQ(result.exitCode, 2) << "signal " << result.signal;
    EXPECT_EQ(result.err.rfind("panic: ", 0), 0u) << result.err;
    EXPECT_EQ(e2e::fileExists(dir.file("in.tsv.fg.db")), existed);
  }
}

}  // namespace

namespace {

// Without its journal the file reads otherwise: the fixture is really hot.
bool readsWhole(const std::string& dbPath, const std::string& rows) {
  try {
    e2e::Db db(dbPath);
    return db.scalar("PRAGMA integrity_check") == "ok" && db.scalar("SELECT count(*) FROM followers") == rows;
  } catch (const std::exception&) {
    return false;
  }
}

// SQLite's side files (the journal, and a WAL database's log and index) are
// the database too: a profile there is refused before anything is opened
// for writing, so that a hot journal still rolls the file back.
TEST(HostileUse, ProfileOnADatabaseSideFileIsRefusedAndAHotJournalKept) {
  struct Case {
    const char* name;
    bool linked;  // the database is a symbolic link: its journal lies beside the target
    std::string profile;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"the journal", false, "in.tsv.fg.db-journal", "DATE open in.tsv.fg.db-journal: is the database's journal\n"},
      {"the write-ahead log", false, "in.tsv.fg.db-wal",
       "DATE open in.tsv.fg.db-wal: is the database's write-ahead log\n"},
      {"the shared-memory index", false, "in.tsv.fg.db-shm",
       "DATE open in.tsv.fg.db-shm: is the database's shared-memory index\n"},
      {"the journal beside a linked database's target", true, "store/real.db-journal",
       "DATE open store/real.db-journal: is the database's journal\n"},
      {"the journal through a link to it", false, "j.gz", "DATE open j.gz: is the database's journal\n"},
  };
  constexpr int kRows = 20000;
  std::string input;
  for (int i = 0; i < kRows; ++i) input += std::to_string(i % 1000) + "\t" + std::to_string(i) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    dir.write("in.tsv", input);
    ASSERT_EQ(e2e::run({.args = {"in.tsv"}, .cwd = dir.path()}).exitCode, 0);
    std::string dbPath = dir.file("in.tsv.fg.db");
    if (c.linked) {
      std::filesystem::create_directory(dir.file("store"));
      std::filesystem::rename(dbPath, dir.file("store/real.db"));
      std::filesystem::create_symlink("store/real.db", dbPath);
      dbPath = dir.file("store/real.db");
    }
    std::filesystem::create_symlink("in.tsv.fg.db-journal", dir.file("j.gz"));
    e2e::killWriterMidTransaction(dbPath);
    const std::string journal = e2e::readFile(dbPath + "-journal");
    ASSERT_FALSE(journal.empty());
    std::filesystem::copy_file(dbPath, dir.file("alone.db"));
    ASSERT_FALSE(readsWhole(dir.file("alone.db"), std::to_string(kRows)));
    std::filesystem::remove(dir.file("alone.db"));
    const std::map<std::string, std::string> before = snapshot(dir.path());

    auto result = e2e::run({.args = {"-cpuprofile", c.profile, "in.tsv"}, .cwd = dir.path()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(withDates(result.err), c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_TRUE(readsWhole(dbPath, std::to_string(kRows)));
  }
}

}  // namespace

namespace {

// Standard output on a full disk: what it should have shown is lost, which
// standard error says once; the load itself goes on and succeeds.
TEST(HostileUse, StandardOutputThatCannotBeWrittenIsSaidOnce) {
  e2e::TempDir dir;
  std::string input;
  for (int i = 0; i < 2000; ++i) input += std::to_string(i) + (i % 100 == 0 ? " wrong\n" : "\t1\n");
  dir.write("in.tsv", input);
  auto result = e2e::run({.args = {"in.tsv"}, .cwd = dir.path(), .inChild = [] {
                            const int full = ::open("/dev/full", O_WRONLY);
                            if (full >= 0) ::dup2(full, STDOUT_FILENO);
                          }});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(e2e::withoutSummary(result.err),
            "warning: write standard output: no space left on device (the status lines and messages from here on are "
            "lost)\n");
  EXPECT_NE(result.err.find("Summary: 1980 pairs stored, 0 duplicates skipped, 20 wrong lines\n"), std::string::npos)
      << result.err;
  EXPECT_EQ(e2e::Db(dir.file("in.tsv.fg.db")).scalar("SELECT count(*) FROM followers"), "1980");
}

}  // namespace
