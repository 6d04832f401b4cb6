// A first load builds the two column indexes after the last pair: what it
// stores must be exactly what a load with every index in place stores, and
// a first load stopped at any moment must be finished by running it again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "gzip_members.h"
#include "stored_state.h"

using e2e::expectSame;
using e2e::stored;
using e2e::Stored;

namespace {

using namespace std::chrono_literals;

std::vector<std::string> linesWith(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = std::min(out.find('\n', start), out.size());
    if (out.compare(start, prefix.size(), prefix) == 0) found.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return found;
}

// A small seeded generator: the same input on every run.
struct XorShift {
  unsigned long long state;
  unsigned long long operator()() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// Users in runs of followers, repeats near and far, numbers written several
// ways, text ids and malformed lines.
std::string generatedInput(long long lines) {
  std::string text;
  XorShift next{88172645463325252ull};
  for (long long i = 0; i < lines; ++i) {
    unsigned long long r = next();
    unsigned long long user = (i / 7) * 2654435761ull % 1000003;
    unsigned long long follower = r % 200003;
    switch (r % 61) {
      case 0:
        text += "no tab here\n";
        continue;
      case 1:
        text += std::to_string(user) + "\t1\t2\n";
        continue;
      case 2:
        text += "00" + std::to_string(user) + "\t" + std::to_string(follower) + "\r\n";
        continue;
      case 3:
        text += "user" + std::to_string(user % 97) + "\t" + std::to_string(follower) + "\n";
        continue;
      case 4:
        text += std::to_string(user) + "\t\n";
        continue;
      case 5:
        text += std::to_string((i / 7 + 1) * 2654435761ull % 1000003) + "\t7\n";
        continue;
      default:
        break;
    }
    if (r % 29 == 0) follower = 7;  // a pair met before, usually long ago
    text += std::to_string(user) + "\t" + std::to_string(follower) + "\n";
  }
  return text;
}

// Writes the whole schema into a new database, as a load with every index
// in place starts.
void createFullSchema(const std::string& path) {
  e2e::Db db(path, true);
  db.exec(
      "CREATE TABLE followers (user int, follower int);"
      "CREATE INDEX followers_user ON followers(user);"
      "CREATE INDEX followers_follower ON followers(follower);"
      "CREATE UNIQUE INDEX followers_unique ON followers(user, follower);");
}

struct InputCase {
  const char* name;
  std::string path;  // relative to the test data, or "" for the generated input
};

TEST(FirstLoad, StoresExactlyWhatALoadWithEveryIndexInPlaceStores) {
  e2e::TempDir inputs;
  const std::vector<InputCase> cases = {
      {"wiki-Vote, CRLF and comments", e2e::testDataPath("wiki-Vote.txt")},
      {"email-Eu-core, CR CR LF", e2e::testDataPath("email-Eu-core.txt")},
      {"soc-Epinions1, spaces (every line malformed)", e2e::testDataPath("soc-Epinions1.txt")},
      {"generated, duplicates and malformed lines", inputs.write("generated.tsv", generatedInput(200000))},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = c.path.substr(c.path.rfind('/') + 1);
    e2e::TempDir first;
    e2e::TempDir indexed;
    createFullSchema(indexed.file(base + ".fg.db"));

    auto firstRun = e2e::run({.args = {c.path}, .cwd = first.path()});
    auto indexedRun = e2e::run({.args = {c.path}, .cwd = indexed.path()});
    ASSERT_EQ(firstRun.exitCode, 0) << firstRun.err;
    ASSERT_EQ(indexedRun.exitCode, 0) << indexedRun.err;

    expectSame(stored(first.file(base + ".fg.db")), stored(indexed.file(base + ".fg.db")));
    EXPECT_EQ(linesWith(firstRun.out, "Wrong line:"), linesWith(indexedRun.out, "Wrong line:"));
    EXPECT_EQ(linesWith(firstRun.out, "Creating index"),
              (std::vector<std::string>{"Creating index followers_user", "Creating index followers_follower"}));
    // On a table with every index in place the load keeps them all.
    EXPECT_EQ(linesWith(indexedRun.out, "Creating index"), std::vector<std::string>{});
  }
}

// The generated soc-Epinions file above stores nothing; tabs make it a load.
TEST(FirstLoad, RealGraphWithTabsLoadsLikeALoadWithEveryIndexInPlace) {
  e2e::TempDir inputs;
  std::string content = e2e::readFile(e2e::testDataPath("soc-Epinions1.txt"));
  std::replace(content.begin(), content.end(), ' ', '\t');
  const std::string input = inputs.write("epinions.tsv", content);
  e2e::TempDir first;
  e2e::TempDir indexed;
  createFullSchema(indexed.file("epinions.tsv.fg.db"));
  ASSERT_EQ(e2e::run({.args = {input}, .cwd = first.path()}).exitCode, 0);
  ASSERT_EQ(e2e::run({.args = {input}, .cwd = indexed.path()}).exitCode, 0);
  Stored got = stored(first.file("epinions.tsv.fg.db"));
  EXPECT_GT(got.rows.size(), 400000u);
  expectSame(got, stored(indexed.file("epinions.tsv.fg.db")));
}

enum class StopAt { DuringTheLoad, BuildingUserIndex, BuildingFollowerIndex };

struct StopCase {
  const char* name;
  StopAt at;
  int sig;
};

// Stopped by SIGKILL (nothing can be cleaned up) or by an error-like signal
// (rolled back), then run again: the result equals a load never stopped.
// Stopped inside an index build, the file already holds pages the build
// wrote before its COMMIT.
TEST(FirstLoad, StoppedAnywhereAndRunAgainEqualsALoadNeverStopped) {
  e2e::TempDir inputs;
  // Its column indexes (some 7 MB each) outgrow the 4 MiB cache of a build.
  const std::string content = generatedInput(600000);
  const std::string input = inputs.write("big.tsv", content);
  e2e::TempDir reference;
  ASSERT_EQ(e2e::run({.args = {input}, .cwd = reference.path()}).exitCode, 0);
  const Stored want = stored(reference.file("big.tsv.fg.db"));

  const std::vector<StopCase> cases = {
      {"SIGKILL during the load", StopAt::DuringTheLoad, SIGKILL},
      {"SIGKILL building followers_user", StopAt::BuildingUserIndex, SIGKILL},
      {"SIGKILL building followers_follower", StopAt::BuildingFollowerIndex, SIGKILL},
      {"SIGTERM building followers_user", StopAt::BuildingUserIndex, SIGTERM},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    const std::string dbPath = dir.file("big.tsv.fg.db");
    // During the load the input is a named pipe of the same base name that
    // holds back the second half of the file, so that even a fast machine is
    // still loading when the status line comes.
    e2e::TempDir piped;
    const std::string fifo = piped.file("big.tsv");
    if (c.at == StopAt::DuringTheLoad) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    e2e::Running running({.args = {c.at == StopAt::DuringTheLoad ? fifo : input}, .cwd = dir.path()});
    long long committed = 0;
    int halfWritten = -1;
    if (c.at == StopAt::DuringTheLoad) {
      halfWritten = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(halfWritten, 0);
      const std::size_t half = content.find('\n', content.size() / 2) + 1;
      ASSERT_EQ(::write(halfWritten, content.data(), half), static_cast<ssize_t>(half));
      ASSERT_TRUE(running.waitForOut(" lines - ", 120s)) << running.outSoFar();
    } else {
      const char* message =
          c.at == StopAt::BuildingUserIndex ? "Creating index followers_user" : "Creating index followers_follower";
      ASSERT_TRUE(running.waitForOut(message, 300s)) << running.outSoFar();
      // The build spills its new pages past the committed end of the file.
      committed = e2e::fileSize(dbPath);
      auto until = std::chrono::steady_clock::now() + 60s;
      while (e2e::fileSize(dbPath) < committed + (256 << 10) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_GE(e2e::fileSize(dbPath), committed + (256 << 10)) << "the build wrote nothing before its commit";
    }
    running.kill(c.sig);
    e2e::RunResult stopped = running.wait();
    if (halfWritten >= 0) ::close(halfWritten);
    ASSERT_EQ(stopped.signal, c.sig) << stopped.err;

    if (c.sig != SIGKILL) {
      // Rolled back by the signal's clean-up, looked at before anything opens
      // the file (which would roll a journal back).
      EXPECT_FALSE(e2e::fileExists(dbPath + "-journal"));
      EXPECT_EQ(e2e::fileSize(dbPath), committed);
    }
    if (c.at != StopAt::DuringTheLoad) {
      // The pairs were committed before the builds began: all are readable,
      // and the build is gone without a trace (rolled back by the signal's
      // clean-up, or from the journal by this first reader after a SIGKILL).
      e2e::Db db(dbPath);
      EXPECT_EQ(db.scalar("SELECT count(*) FROM followers"), std::to_string(want.rows.size()));
      EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
      const char* stoppedIndex = c.at == StopAt::BuildingUserIndex ? "followers_user" : "followers_follower";
      EXPECT_EQ(db.scalar(std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + stoppedIndex + "'"), "0");
      EXPECT_EQ(e2e::fileSize(dbPath), committed);
      EXPECT_FALSE(e2e::fileExists(dbPath + "-journal"));
    }
    auto rerun = e2e::run({.args = {input}, .cwd = dir.path()});
    ASSERT_EQ(rerun.exitCode, 0) << rerun.err;
    expectSame(stored(dbPath), want);
  }
}

}  // namespace

// A file with free pages (here the pages of a dropped index) builds a missing
// column index after the load too, into those pages first: CREATE INDEX
// (a text id in the table) takes them all, the index builder all but the
// free list's trunk page and one for the list it leaves.
TEST(FirstLoad, MissingIndexOnAFileWithFreePagesIsBuiltAfterTheLoad) {
  std::string integers;
  for (long long i = 0; i < 20000; ++i)
    integers += std::to_string(i / 7) + "\t" + std::to_string(i * 7919 % 100003) + "\n";
  struct Case {
    const char* name;
    std::string input;
    long long mostNewPages;
  };
  const Case cases[] = {
      {"CREATE INDEX", generatedInput(20000), 0},
      {"the index builder", integers, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir inputs;
    const std::string input = inputs.write("first.tsv", c.input);
    e2e::TempDir dir;
    ASSERT_EQ(e2e::run({.args = {input}, .cwd = dir.path()}).exitCode, 0);
    const std::string dbPath = dir.file("first.tsv.fg.db");
    const Stored before = stored(dbPath);
    long long pagesBefore = 0;
    {
      e2e::Db db(dbPath);
      db.exec("DROP INDEX followers_follower");
      ASSERT_NE(db.scalar("PRAGMA freelist_count"), "0");
      pagesBefore = std::stoll(db.scalar("PRAGMA page_count"));
    }
    auto result = e2e::run({.args = {input}, .cwd = dir.path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(linesWith(result.out, "Creating index"), std::vector<std::string>{"Creating index followers_follower"});
    expectSame(stored(dbPath), before);
    e2e::Db db(dbPath);
    EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
    EXPECT_GE(std::stoll(db.scalar("PRAGMA page_count")), pagesBefore);
    EXPECT_LE(std::stoll(db.scalar("PRAGMA page_count")), pagesBefore + c.mostNewPages);
  }
}

// A load onto a filled table keeps its column indexes while it adds little,
// and drops them to build them again after the last pair once it adds more
// than a twentieth of the rows: either way it stores exactly what the plain
// row-by-row statements store with every index kept.
TEST(LoadOnto, SmallLoadKeepsTheIndexesLargeOneRebuildsThemSameRows) {
  e2e::TempDir inputs;
  const std::string seedInput = inputs.write("seed.tsv", generatedInput(60000));
  struct Case {
    const char* name;
    long long newLines;
    std::vector<std::string> built;
  };
  const std::vector<Case> cases = {
      {"small: about 1% new rows", 1200, {}},
      {"large: about 60% new rows", 60000, {"Creating index followers_user", "Creating index followers_follower"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Another part of the same kind of graph: its users differ from the seed's.
    std::string more = generatedInput(60000 + c.newLines).substr(generatedInput(60000).size());
    const std::string input = inputs.write("more.tsv", more);
    e2e::TempDir dir;
    e2e::TempDir reference;
    ASSERT_EQ(e2e::run({.args = {seedInput}, .cwd = dir.path()}).exitCode, 0);
    const std::string dbPath = dir.file("more.tsv.fg.db");
    ASSERT_EQ(::rename(dir.file("seed.tsv.fg.db").c_str(), dbPath.c_str()), 0);
    std::filesystem::copy_file(dbPath, reference.file("ref.db"));
    e2e::loadRowByRow(reference.file("ref.db"), input);

    auto result = e2e::run({.args = {input}, .cwd = dir.path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(linesWith(result.out, "Creating index"), c.built);
    expectSame(stored(dbPath), stored(reference.file("ref.db")));
    EXPECT_FALSE(e2e::fileExists(dbPath + "-journal"));
  }
}

// The share is of the rows stored, however high or gappy their rowids: a row
// at rowid 2^32, or rows deleted below the highest, must not put the rebuild
// out of reach. Each load adds well over a twentieth of the rows stored, and
// less than a twentieth of the highest rowid.
TEST(LoadOnto, RebuildShareCountsStoredRowsNotTheHighestRowid) {
  struct Case {
    const char* name;
    const char* before;  // SQL run on the table before the seed's 2000 pairs are loaded
    const char* after;   // and after
    long long stored;    // rows then
    long long added;
  };
  const Case cases[] = {
      {"a row at rowid 2^32", "INSERT INTO followers (rowid, user, follower) VALUES (4294967296, -1, -1)", "", 2001,
       400},
      {"rows deleted", "", "DELETE FROM followers WHERE rowid <= 1900", 100, 50},
  };
  auto pairs = [](long long from, long long to) {
    std::string text;
    for (long long i = from; i < to; ++i) text += std::to_string(i / 3) + "\t" + std::to_string(i) + "\n";
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    const std::string dbPath = dir.file("more.tsv.fg.db");
    {
      e2e::Db db(dbPath, true);
      db.exec("CREATE TABLE followers (user int, follower int)");
      db.exec(c.before);
    }
    dir.write("more.tsv", pairs(0, 2000));
    ASSERT_EQ(e2e::run({.args = {"more.tsv"}, .cwd = dir.path()}).exitCode, 0);
    e2e::Db(dbPath).exec(c.after);
    ASSERT_EQ(e2e::Db(dbPath).count(), c.stored);
    const std::string input = dir.write("more.tsv", pairs(2000, 2000 + c.added));
    const std::string reference = dir.file("ref.db");
    std::filesystem::copy_file(dbPath, reference);
    e2e::loadRowByRow(reference, input);

    auto result = e2e::run({.args = {"more.tsv"}, .cwd = dir.path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(linesWith(result.out, "Creating index"),
              (std::vector<std::string>{"Creating index followers_user", "Creating index followers_follower"}));
    expectSame(stored(dbPath), stored(reference));
  }
}

namespace {

// Users rising, each with a run of followers, repeats within the run (near
// and far) and numbers written several ways that stay exact integers.
std::string groupedInput(long long users) {
  std::string text;
  XorShift next{2463534242ull};
  for (long long user = 1; user <= users; ++user) {
    const unsigned long long run = 1 + next() % (next() % 8 == 0 ? 300 : 6);
    std::vector<unsigned long long> followers;
    for (unsigned long long i = 0; i < run; ++i) {
      unsigned long long follower = next() % 100003;
      if (!followers.empty() && next() % 10 == 0) follower = followers[next() % followers.size()];
      followers.push_back(follower);
      const std::string userText = (next() % 50 == 0 ? "00" : "") + std::to_string(user * 3);
      text += userText + "\t" + std::to_string(follower) + (next() % 40 == 0 ? "\r\n" : "\n");
    }
  }
  return text;
}

// The lines of a real edge list with its comments left out, grouped by user
// in rising order (each user's followers in file order), as crawls come.
std::string groupedRealInput(const std::string& name) {
  std::vector<std::pair<long long, std::string>> lines;
  std::istringstream in(e2e::readFile(e2e::testDataPath(name)));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    lines.emplace_back(std::stoll(line), line);
  }
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& line : lines) text += line.second + "\n";
  return text;
}

}  // namespace

// A first load of grouped input keeps no index during the load and builds
// all three after it; input that stops being grouped part-way hands over to
// followers_unique there. Either way it stores what a load with every index
// in place stores.
TEST(FirstLoad, GroupedInputStoresExactlyWhatALoadWithEveryIndexInPlaceStores) {
  const std::string grouped = groupedInput(4000);
  const std::string half = grouped.substr(0, grouped.find('\n', grouped.size() / 2) + 1);
  const std::string rest = grouped.substr(half.size());
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"grouped, repeats within each user's run", grouped},
      {"wiki-Vote grouped by user", groupedRealInput("wiki-Vote.txt")},
      {"a user who comes back part-way", half + "3\t17\n" + rest},
      {"a repeat of an earlier user's pair part-way",
       half + "3\t" + grouped.substr(2, grouped.find('\n') - 2) + "\n" + rest},
      {"a text id part-way", half + "user7\t5\n" + rest},
      {"a field that only SQLite reads as an integer part-way", half + "999999\t 12\n" + rest},
      {"gzip, grouped", fgload::gzip(grouped)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir inputs;
    const std::string input = inputs.write("in.tsv", c.content);
    e2e::TempDir first;
    e2e::TempDir indexed;
    createFullSchema(indexed.file("in.tsv.fg.db"));
    auto firstRun = e2e::run({.args = {input}, .cwd = first.path()});
    ASSERT_EQ(firstRun.exitCode, 0) << firstRun.err;
    ASSERT_EQ(e2e::run({.args = {input}, .cwd = indexed.path()}).exitCode, 0);
    expectSame(stored(first.file("in.tsv.fg.db")), stored(indexed.file("in.tsv.fg.db")));
    EXPECT_EQ(linesWith(firstRun.out, "Creating index"),
              (std::vector<std::string>{"Creating index followers_user", "Creating index followers_follower"}));
  }
}

// Stopped during a grouped first load (no index yet), as the load ends (the
// unique index's build), or building a column index, and run again: the
// result equals a load never stopped.
TEST(FirstLoad, GroupedLoadStoppedAnywhereAndRunAgainEqualsALoadNeverStopped) {
  e2e::TempDir inputs;
  const std::string input = inputs.write("big.tsv", groupedInput(25000));
  e2e::TempDir reference;
  createFullSchema(reference.file("big.tsv.fg.db"));
  ASSERT_EQ(e2e::run({.args = {input}, .cwd = reference.path()}).exitCode, 0);
  const Stored want = stored(reference.file("big.tsv.fg.db"));
  struct Case {
    const char* name;
    const char* after;
    std::chrono::milliseconds delay;
    int sig;
  };
  const std::vector<Case> cases = {
      {"SIGKILL during the load", " lines - ", 0ms, SIGKILL},
      {"SIGKILL as the load ends", "No more pairs", 0ms, SIGKILL},
      {"SIGKILL soon after the load", "No more pairs", 150ms, SIGKILL},
      {"SIGTERM soon after the load", "No more pairs", 150ms, SIGTERM},
      {"SIGKILL building followers_user", "Creating index followers_user", 0ms, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    const std::string dbPath = dir.file("big.tsv.fg.db");
    e2e::Running running({.args = {input}, .cwd = dir.path()});
    ASSERT_TRUE(running.waitForOut(c.after, 120s)) << running.outSoFar();
    std::this_thread::sleep_for(c.delay);
    running.kill(c.sig);
    e2e::RunResult stopped = running.wait();
    if (stopped.signal != c.sig) {
      // Finished first: nothing to check but the result.
      ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
    } else {
      e2e::Db db(dbPath);
      EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
    }
    auto rerun = e2e::run({.args = {input}, .cwd = dir.path()});
    ASSERT_EQ(rerun.exitCode, 0) << rerun.err;
    expectSame(stored(dbPath), want);
  }
}

// A file-size limit that the load fits in but an index build does not: the
// build's failure says what the limit means, and where the build writes,
// whether the limit is met by the COMMIT's reservation (a build that fits the
// cache) or by a page the build spills into the file before it (a larger one).
TEST(FirstLoad, IndexBuildPastAFileSizeLimitSaysTheDiskIsFullAndWhere) {
  struct Case {
    const char* name;
    long long lines;
  };
  for (const Case& c : {Case{"met by the reservation", 300000}, Case{"met by a spill", 600000}}) {
    SCOPED_TRACE(c.name);
    e2e::TempDir inputs;
    const std::string input = inputs.write("big.tsv", generatedInput(c.lines));
    e2e::TempDir sizing;
    long long loaded = 0;
    {
      e2e::Running running({.args = {input}, .cwd = sizing.path()});
      ASSERT_TRUE(running.waitForOut("Creating index followers_user", 120s)) << running.outSoFar();
      loaded = e2e::fileSize(sizing.file("big.tsv.fg.db"));
      running.kill(SIGKILL);
      running.wait();
    }
    e2e::TempDir dir;
    const std::string sortDir = dir.file("sorts");
    std::filesystem::create_directory(sortDir);
    e2e::RunSpec request{.args = {input}, .cwd = dir.path()};
    request.inChild = [loaded, sortDir] {
      ::setenv("SQLITE_TMPDIR", sortDir.c_str(), 1);
      const rlim_t limit = static_cast<rlim_t>(loaded) + 64 * 1024;
      struct rlimit fsize {
        limit, limit
      };
      ::setrlimit(RLIMIT_FSIZE, &fsize);
    };
    auto result = e2e::run(request);
    EXPECT_EQ(result.exitCode, 2) << "signal " << result.signal;
    // The text ids of the input leave the build to CREATE INDEX, which says so first.
    const std::string panic = result.err.substr(std::min(result.err.find("panic: "), result.err.size()));
    EXPECT_EQ(panic.substr(0, panic.find('\n')),
              "panic: database or disk is full (building followers_user: ./big.tsv.fg.db or the sort's temporary files "
              "in " +
                  sortDir + ")")
        << result.err;
    e2e::Db db(dir.file("big.tsv.fg.db"));
    EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'followers_user'"), "0");
  }
}

// A first load whose indexes the index builder declines builds them with
// CREATE INDEX, and says so once, with the builder's reason: the same rows
// and indexes either way, only slower.
TEST(FirstLoad, IndexesLeftToCreateIndexAreSaidOnceWithTheReason) {
  std::string integers;
  for (int i = 0; i < 3000; ++i) integers += std::to_string(i / 3) + "\t" + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    const char* before;  // run on a new file before the load
    std::string input;
    const char* why;    // empty: the builder builds
    const char* first;  // the first index built: followers_unique, for input grouped by user, is built first
  };
  const Case cases[] = {
      {"integers", "", integers, "", ""},
      {"columns named in capitals", "CREATE TABLE followers (User int, Follower int);", integers, "", ""},
      {"a text id", "", integers + "x\t1\n", "a value that is not an integer", "followers_user"},
      {"auto_vacuum", "PRAGMA auto_vacuum=FULL; CREATE TABLE followers (user int, follower int);", integers,
       "auto_vacuum", "followers_unique"},
      {"a WAL database", "PRAGMA journal_mode=WAL; CREATE TABLE followers (user int, follower int);", integers,
       "a WAL database", "followers_unique"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    if (*c.before != '\0') e2e::Db(dir.file("in.tsv.fg.db"), true).exec(c.before);
    dir.write("in.tsv", c.input);
    auto result = e2e::run({.args = {"in.tsv"}, .cwd = dir.path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string note = *c.why == '\0' ? ""
                                            : std::string("note: ") + c.first +
                                                  " built by SQLite's CREATE INDEX, not fgload's builder (" + c.why +
                                                  "): slower\n";
    EXPECT_EQ(e2e::withoutSummary(result.err), note);
    e2e::Db db(dir.file("in.tsv.fg.db"));
    EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index'"), "3");
  }
}
