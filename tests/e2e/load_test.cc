// Loading files end to end: the rows and types stored, the messages, the
// database left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "gzip_members.h"

namespace {

const char* const kRowsQuery = "SELECT user, typeof(user), follower, typeof(follower) FROM followers ORDER BY rowid";

std::vector<std::string> splitLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Loosely: the exact format of status lines is the progress tests' business.
bool isStatusLine(const std::string& line) {
  const std::string tail = " Bps)";
  return line.find(" Bytes (") != std::string::npos && line.size() > tail.size() &&
         line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

std::string wrongLine(const std::string& line) { return "Wrong line:  " + line + " " + std::to_string(line.size()); }

// Standard output of a whole run: the "Wrong line" messages in input order,
// the closing messages in their order, then the final status line. Status
// lines from the ticker may fall anywhere before "Stopping timer"; after it
// comes the final one, preceded by one more ordinary line only when a tick
// was pending at the stop (allowed when `tickMayBePending`). A first load
// announces the two column indexes it builds after the last pair.
enum class Onto { NewDatabase, StoredRows };
void expectMessages(const std::string& out, const std::vector<std::string>& wrongLines, bool tickMayBePending,
                    Onto onto = Onto::NewDatabase) {
  std::vector<std::string> lines = splitLines(out);
  auto stop = std::find(lines.begin(), lines.end(), "Stopping timer");
  ASSERT_NE(stop, lines.end()) << out;
  std::vector<std::string> messages;
  std::copy_if(lines.begin(), stop, std::back_inserter(messages), [](const auto& l) { return !isStatusLine(l); });

  // The reader and the writer finish independently: "Done with file" may
  // come anywhere after the last "Wrong line" message, even after the writer's
  // own two lines.
  auto done = std::find(messages.begin(), messages.end(), "Done with file");
  ASSERT_NE(done, messages.end()) << out;
  EXPECT_GE(done - messages.begin(), static_cast<std::ptrdiff_t>(wrongLines.size())) << out;
  messages.erase(done);
  std::vector<std::string> expected = wrongLines;
  expected.push_back("No more pairs");
  if (onto == Onto::NewDatabase) {
    expected.insert(expected.end(), {"Creating index followers_user", "Creating index followers_follower"});
  }
  expected.push_back("Done writing SQL");
  EXPECT_EQ(messages, expected) << out;

  std::vector<std::string> after(stop + 1, lines.end());
  ASSERT_FALSE(after.empty()) << "no final status line:\n" << out;
  EXPECT_LE(after.size(), tickMayBePending ? 2u : 1u) << out;
  for (const auto& line : after) EXPECT_TRUE(isStatusLine(line)) << line;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct MixedLine {
  std::string text;                  // the bytes of the line in the file
  std::optional<std::string> row;    // the row it adds, if any
  std::optional<std::string> wrong;  // the line as the "Wrong line" message shows it
};

// Every kind of line the loader meets, in file order.
const std::vector<MixedLine> kMixed = {
    {"1\t2\n", "1|integer|2|integer", {}},
    {"0012\t34\r\n", "12|integer|34|integer", {}},
    {"12\t34\n", {}, {}},  // the same key as "0012"
    {"1\t2\n", {}, {}},
    {"alice\tbob\n", "alice|text|bob|text", {}},
    {"42\n", {}, "42"},
    {"\t5\n", "|text|5|integer", {}},
    {"\t\n", "|text||text", {}},
    {"\n", {}, ""},
    {"1e3\t12.0\n", "1000|integer|12|integer", {}},
    {"1\t2\t3\n", {}, "1\t2\t3"},
    {" 7 \t7\n", "7|integer|7|integer", {}},
    {"7\t7\r\n", {}, {}},
    {"bad line\r\n", {}, "bad line"},
    {"2.5\tx y\n", "2.5|real|x y|text", {}},
    {"\t\n", {}, {}},
    {"99\t100", "99|integer|100|integer", {}},  // no final newline
};

TEST(Load, MixedFileStoresExactRowsAndReportsMalformedLines) {
  e2e::TempDir dir;
  std::string content;
  std::vector<std::string> rows;
  std::vector<std::string> wrongLines;
  for (const auto& line : kMixed) {
    content += line.text;
    if (line.row) rows.push_back(*line.row);
    if (line.wrong) wrongLines.push_back(wrongLine(*line.wrong));
  }
  dir.write("in.tsv", content);

  auto first = e2e::run({.args = {"in.tsv"}, .cwd = dir.path()});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const std::size_t pairs = std::size(kMixed) - wrongLines.size();
  // Its text ids leave the indexes to CREATE INDEX, which the run says once.
  EXPECT_EQ(first.err,
            "note: followers_user built by SQLite's CREATE INDEX, not fgload's builder (a value that is "
            "not an integer): slower\n"
            "Summary: " +
                std::to_string(rows.size()) + " pairs stored, " + std::to_string(pairs - rows.size()) +
                " duplicates skipped, " + std::to_string(wrongLines.size()) + " wrong lines\n");
  expectMessages(first.out, wrongLines, false);
  {
    e2e::Db db(dir.file("in.tsv.fg.db"));
    EXPECT_EQ(db.rows(kRowsQuery), rows);
    // MEMORY is the connection's mode, never stored in the file.
    EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "delete");
  }
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"in.tsv", "in.tsv.fg.db"}));

  // A second run skips every pair as already stored.
  auto second = e2e::run({.args = {"in.tsv"}, .cwd = dir.path()});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  expectMessages(second.out, wrongLines, false, Onto::StoredRows);
  e2e::Db db(dir.file("in.tsv.fg.db"));
  EXPECT_EQ(db.rows(kRowsQuery), rows);
}

TEST(Load, SameBaseNameInTwoDirectoriesSharesOneDatabase) {
  e2e::TempDir dir;
  std::filesystem::create_directories(dir.file("a"));
  std::filesystem::create_directories(dir.file("b/deeper"));
  dir.write("a/pairs.tsv", "1\t2\n3\t4\n");
  dir.write("b/deeper/pairs.tsv", "3\t4\n5\t6\n");
  std::filesystem::create_directories(dir.file("run"));
  std::string cwd = dir.file("run");

  for (const char* input : {"../a/pairs.tsv", "../b/deeper/pairs.tsv"}) {
    auto result = e2e::run({.args = {input}, .cwd = cwd});
    ASSERT_EQ(result.exitCode, 0) << input << ": " << result.err;
  }
  EXPECT_EQ(filesIn(cwd), std::vector<std::string>{"pairs.tsv.fg.db"});
  e2e::Db db(dir.file("run/pairs.tsv.fg.db"));
  EXPECT_EQ(db.rows("SELECT user, follower FROM followers ORDER BY rowid"),
            (std::vector<std::string>{"1|2", "3|4", "5|6"}));
}

// Characters that a URI would give meaning to stay part of the file name.
TEST(Load, DatabaseNameIsUsedLiterally) {
  for (const char* name : {"x?mode=ro.tsv", "file:y.tsv", "z#frag%20.tsv"}) {
    SCOPED_TRACE(name);
    e2e::TempDir dir;
    dir.write(name, "1\t2\n");
    auto result = e2e::run({.args = {name}, .cwd = dir.path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{std::string(name), std::string(name) + ".fg.db"}));
    e2e::Db db(dir.file(std::string(name) + ".fg.db"));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM followers"), "1");
  }
}

TEST(Load, EmptyInputCreatesSchemaWithoutRows) {
  e2e::TempDir dir;
  dir.write("empty.tsv", "");
  auto result = e2e::run({.args = {"empty.tsv"}, .cwd = dir.path()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  expectMessages(result.out, {}, false);

  e2e::Db db(dir.file("empty.tsv.fg.db"));
  EXPECT_EQ(db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"),
            (std::vector<std::string>{
                "table|followers|followers|CREATE TABLE followers (user int, follower int)",
                "index|followers_follower|followers|CREATE INDEX followers_follower ON followers(follower)",
                "index|followers_unique|followers|CREATE UNIQUE INDEX followers_unique ON followers(user, follower)",
                "index|followers_user|followers|CREATE INDEX followers_user ON followers(user)",
            }));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM followers"), "0");
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"empty.tsv", "empty.tsv.fg.db"}));
}

// Alone in a file, empty fields give a batch that holds no bytes at all: they
// must still be stored as empty text, never as NULL.
TEST(Load, FileOfOnlyEmptyFieldsStoresEmptyTexts) {
  e2e::TempDir dir;
  dir.write("tab.tsv", "\t\n");
  auto result = e2e::run({.args = {"tab.tsv"}, .cwd = dir.path()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  expectMessages(result.out, {}, false);
  e2e::Db db(dir.file("tab.tsv.fg.db"));
  EXPECT_EQ(db.rows(kRowsQuery), (std::vector<std::string>{"|text||text"}));
}

TEST(Load, DirectoryAsInputStopsWithReadError) {
  e2e::TempDir dir;
  std::filesystem::create_directories(dir.file("indir"));
  auto result = e2e::run({.args = {"indir"}, .cwd = dir.path()});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err.rfind("panic: read indir: is a directory\n\n", 0), 0u) << result.err;
  EXPECT_EQ(result.out.find("Stopping timer"), std::string::npos) << result.out;
}

TEST(Load, FurtherPositionalArgumentsAreIgnored) {
  e2e::TempDir dir;
  dir.write("in.tsv", "1\t2\n");
  auto result = e2e::run({.args = {"in.tsv", "not-there.tsv", "-x"}, .cwd = dir.path()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"in.tsv", "in.tsv.fg.db"}));
  e2e::Db db(dir.file("in.tsv.fg.db"));
  EXPECT_EQ(db.rows("SELECT user, follower FROM followers"), std::vector<std::string>{"1|2"});
}

// How SQLite's integer affinity reads the whole-number texts of the real data:
// surrounding white space (a stray CR included), an optional sign, digits.
std::optional<long long> readsAsInteger(std::string_view field) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!field.empty() && space(field.front())) field.remove_prefix(1);
  while (!field.empty() && space(field.back())) field.remove_suffix(1);
  bool negative = !field.empty() && field.front() == '-';
  if (!field.empty() && (field.front() == '-' || field.front() == '+')) field.remove_prefix(1);
  if (field.empty() || field.size() > 18) return std::nullopt;
  long long value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

struct ExpectedLoad {
  std::vector<std::string> rows;  // distinct rows in insertion order, as kRowsQuery shows them
  std::vector<std::string> wrongLines;
  long long textValues = 0;
  long long userSum = 0;
  long long followerSum = 0;
};

// One field as the row shows it, and its part of the unique key.
struct TypedField {
  std::string shown;
  std::string key;
  std::optional<long long> integer;
};

TypedField typedField(std::string_view field) {
  TypedField typed;
  typed.integer = readsAsInteger(field);
  typed.key = typed.integer ? 'i' : 't';
  typed.shown = typed.integer ? std::to_string(*typed.integer) : std::string(field);
  typed.key += typed.shown;
  typed.shown += typed.integer ? "|integer" : "|text";
  // This model knows whole numbers and plain text, not other numeric forms.
  if (!typed.integer) {
    EXPECT_EQ(field.find_first_of("0123456789"), std::string_view::npos) << "model cannot type: " << field;
  }
  return typed;
}

// Parses the file the way the loader is meant to: lines end at LF, one CR
// before it (or at the end of a last line) dropped, exactly one tab per pair.
ExpectedLoad expectedLoad(const std::string& content) {
  ExpectedLoad expected;
  std::set<std::pair<std::string, std::string>> keys;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = std::min(content.find('\n', start), content.size());
    std::string_view line(content.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos) {
      expected.wrongLines.push_back(wrongLine(std::string(line)));
      continue;
    }
    TypedField user = typedField(line.substr(0, tab));
    TypedField follower = typedField(line.substr(tab + 1));
    if (!keys.emplace(user.key, follower.key).second) continue;
    expected.rows.push_back(user.shown + "|" + follower.shown);
    for (const TypedField* field : {&user, &follower}) {
      if (!field->integer) ++expected.textValues;
    }
    expected.userSum += user.integer.value_or(0);
    expected.followerSum += follower.integer.value_or(0);
  }
  return expected;
}

// A public edge list as published: every line ends in CR CR LF, so each
// follower field keeps one CR, and the last line has no newline.
TEST(Load, RealEdgeListWithStrayCarriageReturns) {
  const std::string input = e2e::testDataPath("email-Eu-core.txt");
  const std::string content = e2e::readFile(input);
  ASSERT_FALSE(content.empty());
  ASSERT_NE(content.find("\r\r\n"), std::string::npos) << "test data is not the raw download";
  ExpectedLoad expected = expectedLoad(content);
  ASSERT_GE(expected.rows.size(), 4u);

  e2e::TempDir dir;
  auto result = e2e::run({.args = {input}, .cwd = dir.path()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  expectMessages(result.out, expected.wrongLines, true);

  e2e::Db db(dir.file("email-Eu-core.txt.fg.db"));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM followers"), std::to_string(expected.rows.size()));
  auto rows = db.rows(kRowsQuery);
  ASSERT_EQ(rows.size(), expected.rows.size());
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{2}, rows.size() - 1}) {
    EXPECT_EQ(rows[i], expected.rows[i]) << "row " << i;
  }
  EXPECT_EQ(db.scalar("SELECT (SELECT count(*) FROM followers WHERE typeof(user) = 'text') + "
                      "(SELECT count(*) FROM followers WHERE typeof(follower) = 'text')"),
            std::to_string(expected.textValues));
  EXPECT_EQ(db.scalar("SELECT sum(user) FROM followers WHERE typeof(user) = 'integer'"),
            std::to_string(expected.userSum));
  EXPECT_EQ(db.scalar("SELECT sum(follower) FROM followers WHERE typeof(follower) = 'integer'"),
            std::to_string(expected.followerSum));
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"email-Eu-core.txt.fg.db"});
}

// A file whose fields are separated by spaces, or by tabs with one more at
// the end of each line, stores nothing; the run still ends normally, and says
// why on standard error.
TEST(Load, FileWithoutATabInAnyLineWarnsThatNothingWasStored) {
  const std::string nothing = "warning: no line had two tab-separated fields, so nothing was stored ";
  const struct {
    const char* name;
    const char* bytes;
    std::string err;
  } cases[] = {
      {"spaces", "1 2\n3 4\n\n",
       nothing +
           "(are the fields separated by a tab?)\nSummary: 0 pairs stored, 0 duplicates skipped, 3 wrong lines\n"},
      {"trailing tabs", "1\t2\t\n3\t4\t\n\n",
       nothing + "(lines with more than one tab, a trailing one too, are not pairs)\n"
                 "Summary: 0 pairs stored, 0 duplicates skipped, 3 wrong lines\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    dir.write("in.txt", c.bytes);
    auto result = e2e::run({.args = {"in.txt"}, .cwd = dir.path()});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, c.err);
  }
}

// A pipe has no size, so a last line without a newline is all that may show
// a cut (head -c N file | fgload /dev/stdin): it is loaded as before, and
// warned of. A regular file is read whole and a compressed stream's end is
// checked by its decoder, so neither warns.
TEST(Load, PipeCutMidLineIsWarnedOf) {
  const std::string cut = "1\t2\n3\t4\n5\t6";
  const std::string warning =
      "warning: read /dev/stdin: the last line (line 3) had no newline (was the input cut short?)\n";
  struct Case {
    std::string name;
    std::string bytes;
    bool pipe;
    std::string warning;
  };
  const Case cases[] = {
      {"a pipe cut mid-line", cut, true, warning},
      {"a pipe of whole lines", cut + "\n", true, ""},
      {"a regular file without a last newline", cut, false, ""},
      {"gzip through a pipe, without a last newline", fgload::gzip(cut), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    std::string in = dir.file("in");
    int pipeFds[2] = {-1, -1};
    if (c.pipe) {
      // An anonymous pipe, as a shell's |: /dev/stdin opens that same pipe
      // (a named one would be opened anew). It holds these few bytes.
      ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
      ASSERT_EQ(::write(pipeFds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
      ::close(pipeFds[1]);
      in = "/dev/fd/" + std::to_string(pipeFds[0]);
    } else {
      dir.write("in", c.bytes);
    }
    auto result = e2e::run({.args = {"/dev/stdin"}, .cwd = dir.path(), .stdinPath = in});
    if (c.pipe) ::close(pipeFds[0]);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(e2e::withoutSummary(result.err), c.warning);
    e2e::Db db(dir.file("stdin.fg.db"));
    EXPECT_EQ(db.rows("SELECT user, follower FROM followers ORDER BY rowid"),
              (std::vector<std::string>{"1|2", "3|4", "5|6"}));
  }
}

}  // namespace
