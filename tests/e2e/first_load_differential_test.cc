// A first load of grouped input may store its rows its own way until the
// first pair it cannot take, and by SQL from there: whatever the input, the
// database must hold what plain INSERT OR IGNORE of each line, in order,
// makes of it. The reference here is built with SQLite alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e_support.h"

namespace {

// As fgload's schema.h has them; SQLite stores them without IF NOT EXISTS.
const char* const kReferenceSchema =
    "CREATE TABLE followers (user int, follower int);"
    "CREATE INDEX followers_user ON followers(user);"
    "CREATE INDEX followers_follower ON followers(follower);"
    "CREATE UNIQUE INDEX followers_unique ON followers(user, follower);";

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// An input cut as fgload cuts it: a line ends at a newline, one carriage
// return before it dropped, the bytes after the last newline a line too, a
// byte-order mark at the very start dropped; a pair is a line of exactly
// one tab, every other line is reported.
struct CutInput {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> wrongMessages;
  long long lines = 0;
};

// The message's escapes as a user reads them (control bytes as \xNN), spelt
// out here rather than taken from the loader, so that the test states them.
std::string escapedControlBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 15];
    } else {
      text += c;
    }
  }
  return text;
}

CutInput cut(std::string_view bytes) {
  CutInput input;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (input.lines++ == 0 && line.starts_with(kBom)) line.remove_prefix(kBom.size());
    const std::size_t tab = line.find('\t');
    if (tab != std::string_view::npos && line.find('\t', tab + 1) == std::string_view::npos) {
      input.pairs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    } else {
      input.wrongMessages.push_back("Wrong line:  " + escapedControlBytes(line) + " " + std::to_string(line.size()));
    }
  }
  return input;
}

// What one load should report, from the reference's own inserts.
struct LoadCounts {
  long long lines = 0;
  long long pairs = 0;
  long long stored = 0;
  std::vector<std::string> wrongMessages;
};

std::string summaryLine(const LoadCounts& load) {
  return "Summary: " + std::to_string(load.stored) + " pairs stored, " + std::to_string(load.pairs - load.stored) +
         " duplicates skipped, " + std::to_string(load.lines - load.pairs) + " wrong lines";
}

// Each load in turn, every pair bound as two texts: the columns' affinity
// converts them as fgload's SQL path has them converted.
std::vector<LoadCounts> buildReference(const std::string& path, const std::vector<std::string>& loads) {
  e2e::Db db(path, true);
  db.exec(kReferenceSchema);
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db.get(), "INSERT OR IGNORE INTO followers(user, follower) VALUES (?, ?)", -1, &insert,
                         nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db.get()));
  }
  std::vector<LoadCounts> counts;
  for (const std::string& bytes : loads) {
    const CutInput input = cut(bytes);
    LoadCounts load{input.lines, static_cast<long long>(input.pairs.size()), 0, input.wrongMessages};
    db.exec("BEGIN");
    for (const auto& [user, follower] : input.pairs) {
      sqlite3_reset(insert);
      sqlite3_bind_text(insert, 1, user.data(), static_cast<int>(user.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, follower.data(), static_cast<int>(follower.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.get()));
      load.stored += sqlite3_changes(db.get());
    }
    db.exec("COMMIT");
    counts.push_back(std::move(load));
  }
  sqlite3_finalize(insert);
  return counts;
}

// Everything the comparison reads; quote() keeps reals exact.
struct Contents {
  std::vector<std::string> rows, byUser, byFollower, byPair, schema;
  std::string integrity;
};

Contents contents(const std::string& path) {
  e2e::Db db(path);
  return {
      db.rows("SELECT rowid, user, follower, typeof(user), typeof(follower), quote(user), quote(follower) "
              "FROM followers ORDER BY rowid"),
      db.rows("SELECT quote(user), rowid FROM followers INDEXED BY followers_user ORDER BY user, rowid"),
      db.rows("SELECT quote(follower), rowid FROM followers INDEXED BY followers_follower ORDER BY follower, rowid"),
      db.rows("SELECT quote(user), quote(follower), rowid FROM followers INDEXED BY followers_unique "
              "ORDER BY user, follower"),
      db.rows("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name"),
      db.scalar("PRAGMA integrity_check"),
  };
}

// Names the first difference only: the lists run to 300,000 entries.
void expectSameList(const char* what, const std::vector<std::string>& got, const std::vector<std::string>& want) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.size(), want.size());
  const std::size_t common = std::min(got.size(), want.size());
  auto diff = std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(common), want.begin());
  if (diff.first != got.begin() + static_cast<std::ptrdiff_t>(common)) {
    ADD_FAILURE() << "entry " << (diff.first - got.begin()) << ": " << *diff.first << " instead of " << *diff.second;
  } else if (got.size() != want.size()) {
    ADD_FAILURE() << "first extra entry: " << (got.size() > want.size() ? got[common] : want[common]);
  }
}

// The schema a first load of one pair leaves.
const std::vector<std::string>& freshSchema() {
  static const std::vector<std::string> schema = [] {
    e2e::TempDir dir;
    dir.write("tiny.tsv", "1\t2\n");
    const e2e::RunResult run = e2e::run({.args = {"tiny.tsv"}, .cwd = dir.path()});
    if (run.exitCode != 0) throw std::runtime_error("tiny load failed: " + run.err);
    return contents(dir.file("tiny.tsv.fg.db")).schema;
  }();
  return schema;
}

// Through an anonymous pipe, as a shell's |: /dev/stdin reopens the same
// pipe, and a pipe has no size to read to.
e2e::RunResult runThroughPipe(const std::string& cwd, const std::string& bytes) {
  // A load that stops reading must fail the test, not kill it.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  e2e::Running running({.args = {"/dev/stdin"}, .cwd = cwd, .stdinPath = "/dev/fd/" + std::to_string(fds[0])});
  // Only the child may hold the read end: if it ends early, writes fail.
  ::close(fds[0]);
  std::thread feeder([&bytes, fd = fds[1]] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      done += static_cast<std::size_t>(wrote);
    }
    ::close(fd);
  });
  e2e::RunResult result = running.wait();
  feeder.join();
  return result;
}

// ---- inputs, from fixed seeds ----

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  // Plain modulo: the distributions' output differs between libraries.
  std::uint64_t below(std::uint64_t n) { return engine_() % n; }

 private:
  std::mt19937_64 engine_;
};

using Lines = std::vector<std::string>;

std::string pair(long long user, long long follower) { return std::to_string(user) + "\t" + std::to_string(follower); }

// Users rising by 1 to 3 strides from `first`, each with a run of followers
// (one in 32 up to 100 long), about a tenth of them repeats within the run.
Lines grouped(std::uint64_t seed, long long users, long long first = 1, long long stride = 1) {
  Rng rng(seed);
  Lines lines;
  long long user = first;
  for (long long n = 0; n < users; ++n, user += stride * (1 + static_cast<long long>(rng.below(3)))) {
    const std::uint64_t run = 1 + rng.below(rng.below(32) == 0 ? 100 : 6);
    std::vector<long long> followers;
    for (std::uint64_t i = 0; i < run; ++i) {
      long long follower = static_cast<long long>(rng.below(1000003));
      if (!followers.empty() && rng.below(10) == 0) follower = followers[rng.below(followers.size())];
      followers.push_back(follower);
      lines.push_back(pair(user, follower));
    }
  }
  return lines;
}

std::string join(const Lines& lines, const char* eol = "\n") {
  std::string text;
  for (const std::string& line : lines) text += line + eol;
  return text;
}

std::string userOf(const std::string& line) { return line.substr(0, line.find('\t')); }

// `extra(user)` put before line `at` (at the end for lines.size()), `user`
// that of the line before (of the first line for 0), so that it continues a run.
Lines insertAt(Lines lines, std::size_t at, const std::function<Lines(const std::string&)>& extra) {
  const std::string user = userOf(lines[at > 0 ? at - 1 : 0]);
  const Lines more = extra(user);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
  return lines;
}

// Lines that are not pairs: no tab, two or more tabs, empty, a lone CR.
Lines malformed(Rng& rng, std::size_t count) {
  static const char* const kinds[] = {"no tab here", "1\t2\t3", "", "\r", "\t\t", "12 34", "7\t8\t"};
  Lines lines;
  for (std::size_t i = 0; i < count; ++i) lines.push_back(kinds[rng.below(std::size(kinds))]);
  return lines;
}

Lines withMalformed(std::uint64_t seed) {
  Rng rng(seed);
  const Lines base = grouped(seed, 20000);
  Lines lines;
  for (std::size_t i = 0; i < base.size(); ++i) {
    // Between two users and within one alike.
    if (rng.below(40) == 0) {
      const Lines bad = malformed(rng, 1 + rng.below(3));
      lines.insert(lines.end(), bad.begin(), bad.end());
    }
    lines.push_back(base[i]);
  }
  return lines;
}

// One user's 30,000 followers (some 450 KB, past every buffer and batch),
// its first follower repeated at the end, amid ordinary users; the next
// user follows 600 of the same.
Lines oneLargeUser() {
  Lines lines = grouped(5, 3000);
  const long long user = std::stoll(userOf(lines.back())) + 1;
  Rng rng(55);
  Lines run;
  for (int i = 0; i < 30000; ++i) {
    long long follower = 1000000000 + static_cast<long long>(rng.below(9000000000));
    if (i % 997 == 996) follower = std::stoll(run[rng.below(run.size())].substr(run[0].find('\t') + 1));
    run.push_back(pair(user, follower));
  }
  run.push_back(run.front());
  lines.insert(lines.end(), run.begin(), run.end());
  for (int i = 0; i < 600; ++i) lines.push_back(std::to_string(user + 1) + run[i].substr(run[i].find('\t')));
  const Lines after = grouped(6, 3000, user + 2);
  lines.insert(lines.end(), after.begin(), after.end());
  return lines;
}

// 20,000 wrong lines in a row (some 250 KB without a pair), within a user's run.
Lines malformedStretch() {
  Rng rng(7);
  Lines lines = grouped(7, 10000);
  const std::size_t at = lines.size() / 2;
  const std::string user = userOf(lines[at]);
  Lines stretch{user + "\t1", user + "\t2"};
  for (const std::string& line : malformed(rng, 20000)) stretch.push_back(line);
  stretch.push_back(user + "\t1");  // a repeat across the stretch
  stretch.push_back(user + "\t3");
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), stretch.begin(), stretch.end());
  return lines;
}

// Rising users at the edges of SQLite's integer sizes (1, 2, 3, 4, 6 and 8
// bytes; 0 and 1 take none), negative ones too, each followed by the same
// values and repeats of them; the widest of at most 18 digits. Ordinary
// users before the last make the load a long one.
Lines boundaryIds() {
  std::vector<long long> edges = {-999999999999999999, -1, 0, 1, 2, 999999999999999999};
  for (int bits : {8, 16, 24, 32, 48}) {
    const long long half = 1LL << (bits - 1);
    edges.insert(edges.end(), {-half - 1, -half, half - 1, half});
  }
  std::sort(edges.begin(), edges.end());
  Rng rng(8);
  Lines lines;
  for (long long user : edges) {
    if (user == edges.back()) {
      const Lines more = grouped(8, 10000, 200000000000000);
      lines.insert(lines.end(), more.begin(), more.end());
    }
    for (long long follower : edges) {
      if (rng.below(3) == 0) continue;
      lines.push_back(pair(user, follower));
      if (rng.below(5) == 0) lines.push_back(pair(user, follower));
    }
    lines.push_back(pair(user, edges[rng.below(edges.size())]));
  }
  return lines;
}

// 19 digits and more, in the middle and at the end: -2^63 and 2^63-1, and past
// them the reals SQLite makes of 2^63 and of -2^63-1 (equal to -2^63, so a
// repeat).
Lines idsNear2To63() {
  Lines lines = grouped(9, 5000);
  lines = insertAt(lines, lines.size() / 2, [](const std::string& user) {
    Lines odd;
    for (const char* follower : {"-9223372036854775808", "9223372036854775807", "-9223372036854775809",
                                 "-9223372036854775808", "9223372036854775808", "1"}) {
      odd.push_back(user + "\t" + follower);
    }
    return odd;
  });
  for (const char* line : {"9223372036854775807\t0", "9223372036854775807\t-9223372036854775808",
                           "9223372036854775807\t9223372036854775808", "9223372036854775807\t18446744073709551616",
                           "9223372036854775807\t9223372036854775808", "9223372036854775808\t1"}) {
    lines.push_back(line);
  }
  return lines;
}

// ---- the cases ----

struct Case {
  std::string name;
  // The inputs loaded one after the other into one database.
  std::function<std::vector<std::string>()> loads;
};

std::vector<Case> readingCases() {
  return {
      {"GroupedWithRepeats", [] { return std::vector{join(grouped(1, 30000))}; }},
      // Ending in a text pair: SQLite would read a number and its CR as the number.
      {"CrlfLineEnds", [] { return std::vector{join(grouped(2, 20000), "\r\n") + "a\tb\r\n"}; }},
      {"ByteOrderMark", [] { return std::vector{std::string(kBom) + join(grouped(3, 20000))}; }},
      {"MalformedLinesWithinAndBetweenUsers", [] { return std::vector{join(withMalformed(4))}; }},
      {"UserOverThreeHundredKilobytes", [] { return std::vector{join(oneLargeUser())}; }},
      {"StretchOfOnlyMalformedLines", [] { return std::vector{join(malformedStretch())}; }},
      {"BoundaryIdsNegativeZeroOne", [] { return std::vector{join(boundaryIds())}; }},
  };
}

enum class Where { FirstLine, Middle, LastLine };

// `odd(user)` put into a grouped input at `where`, its first line a new pair
// the direct way cannot take; away from the first line, the line before it
// follows again: a pair already on the direct pages, which SQL must skip.
std::string handedOver(std::uint64_t seed, Where where, const std::function<Lines(const std::string&)>& odd,
                       long long stride = 1) {
  const Lines lines = grouped(seed, 5000, 1, stride);
  const std::size_t at = where == Where::FirstLine ? 0 : where == Where::Middle ? lines.size() / 2 : lines.size();
  return join(insertAt(lines, at, [&](const std::string& user) {
    Lines more = odd(user);
    if (at > 0) more.push_back(lines[at - 1]);
    return more;
  }));
}

std::vector<Case> handoverCases() {
  std::vector<Case> cases = {
      {"UserComesBackLater",
       [] {
         return std::vector{handedOver(10, Where::Middle, [](const std::string&) {
           // Two new pairs of user 1, its first pair, a new pair again.
           return Lines{"1\t424242", "1\t424243", grouped(10, 1).front(), "1\t424242"};
         })};
       }},
      {"UserLowerThanTheOneBefore",
       [] {
         // Users ten apart: one five below the last is new.
         return std::vector{handedOver(
             11, Where::Middle,
             [](const std::string& user) {
               const std::string lower = std::to_string(std::stoll(user) - 5);
               return Lines{lower + "\t12", lower + "\t13", lower + "\t12"};
             },
             10)};
       }},
      {"IdsNearTwoToThe63", [] { return std::vector{join(idsNear2To63())}; }},
  };
  // Each field followed by 13 and 12: where SQLite reads it as 12, the 12 is
  // a repeat, and a field lost would put 12 after 13.
  struct Field {
    const char* name;
    const char* text;
  };
  const Field fields[] = {{"LeadingZeros", "0012"}, {"Real", "12.0"}, {"Text", "x"}};
  const std::pair<const char*, Where> places[] = {
      {"FirstLine", Where::FirstLine}, {"Middle", Where::Middle}, {"LastLine", Where::LastLine}};
  for (const Field& field : fields) {
    for (const auto& [placeName, where] : places) {
      const std::string text = field.text;
      cases.push_back({std::string(field.name) + "At" + placeName, [text, where] {
                         return std::vector{handedOver(12, where, [&](const std::string& user) {
                           return Lines{user + "\t" + text, user + "\t13", user + "\t12"};
                         })};
                       }});
    }
  }
  // Fields SQLite still converts, or keeps as text, in the middle.
  const Field others[] = {
      {"EmptyFollower", ""}, {"SpaceBeforeNumber", " 12"}, {"CarriageReturnKept", "12\r\r"},
      {"Exponent", "1.2e1"}, {"PlusSign", "+12"},          {"NineteenDigits", "0000000000000000012"}};
  for (const Field& field : others) {
    const std::string text = field.text;
    cases.push_back({std::string(field.name) + "AtMiddle", [text] {
                       return std::vector{handedOver(13, Where::Middle, [&](const std::string& user) {
                         return Lines{user + "\t" + text, user + "\t13", user + "\t12"};
                       })};
                     }});
  }
  cases.push_back({"EmptyUserAtMiddle", [] {
                     return std::vector{handedOver(14, Where::Middle, [](const std::string&) {
                       return Lines{"\t12", "\t13", "\t12"};
                     })};
                   }});
  cases.push_back({"ByteOrderMarkAtMiddle", [] {
                     return std::vector{handedOver(15, Where::Middle, [](const std::string& user) {
                       return Lines{std::string(kBom) + user + "\t12", user + "\t12"};
                     })};
                   }});
  return cases;
}

std::vector<Case> rerunCases() {
  return {
      {"SameFileTwice",
       [] {
         const std::string whole = join(grouped(16, 20000));
         return std::vector{whole, whole};
       }},
      {"FirstHalfThenWhole",
       [] {
         const std::string whole = join(grouped(17, 20000));
         return std::vector{whole.substr(0, whole.find('\n', whole.size() / 2) + 1), whole};
       }},
      {"HandedOverFileTwice",
       [] {
         Lines lines = grouped(18, 10000);
         const std::string whole =
             join(insertAt(lines, lines.size() / 2, [](const std::string&) { return Lines{"1\t12"}; }));
         return std::vector{whole, whole};
       }},
  };
}

enum class Via { File, Pipe };

// The test names carry the case; the parameter needs no dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
void PrintTo(Via via, std::ostream* os) { *os << (via == Via::File ? "file" : "pipe"); }

class FirstLoadDifferential : public ::testing::TestWithParam<std::tuple<Case, Via>> {};

TEST_P(FirstLoadDifferential, StoresWhatInsertOrIgnoreStores) {
  const auto& [c, via] = GetParam();
  const std::vector<std::string> loads = c.loads();
  e2e::TempDir dir;
  const std::vector<LoadCounts> want = buildReference(dir.file("reference.db"), loads);

  e2e::TempDir runs;
  const std::string dbPath = runs.file(via == Via::File ? "in.tsv.fg.db" : "stdin.fg.db");
  for (std::size_t i = 0; i < loads.size(); ++i) {
    SCOPED_TRACE("load " + std::to_string(i + 1) + " of " + std::to_string(loads.size()));
    e2e::RunResult result;
    if (via == Via::File) {
      const std::string input = dir.write("in.tsv", loads[i]);
      result = e2e::run({.args = {input}, .cwd = runs.path()});
    } else {
      result = runThroughPipe(runs.path(), loads[i]);
    }
    ASSERT_EQ(result.exitCode, 0) << "signal " << result.signal << "\n" << result.err;
    EXPECT_EQ(e2e::wrongLines(result.out), want[i].wrongMessages);
    const std::vector<std::string> err = e2e::splitLines(result.err);
    EXPECT_TRUE(std::find(err.begin(), err.end(), summaryLine(want[i])) != err.end()) << result.err;
    EXPECT_EQ(e2e::withoutSummary(result.err).find("warning:"), std::string::npos) << result.err;
  }

  const Contents got = contents(dbPath);
  const Contents expected = contents(dir.file("reference.db"));
  EXPECT_EQ(got.integrity, "ok");
  EXPECT_EQ(expected.schema, freshSchema());
  EXPECT_EQ(got.schema, freshSchema());
  expectSameList("rows by rowid", got.rows, expected.rows);
  expectSameList("followers_user", got.byUser, expected.byUser);
  expectSameList("followers_follower", got.byFollower, expected.byFollower);
  expectSameList("followers_unique", got.byPair, expected.byPair);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Case, Via>>& info) {
  return std::get<0>(info.param).name + (std::get<1>(info.param) == Via::File ? "_File" : "_Pipe");
}

INSTANTIATE_TEST_SUITE_P(Reading, FirstLoadDifferential,
                         ::testing::Combine(::testing::ValuesIn(readingCases()),
                                            ::testing::Values(Via::File, Via::Pipe)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Handover, FirstLoadDifferential,
                         ::testing::Combine(::testing::ValuesIn(handoverCases()),
                                            ::testing::Values(Via::File, Via::Pipe)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Rerun, FirstLoadDifferential,
                         ::testing::Combine(::testing::ValuesIn(rerunCases()), ::testing::Values(Via::File, Via::Pipe)),
                         caseName);

}  // namespace
