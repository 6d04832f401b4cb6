// Inputs built to hurt: control bytes, broken encodings, lines at the size
// limit, numbers too big for 64 bits. Each is stored byte for byte or
// reported as documented, and none crashes the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace std::string_literals;

std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// How a stored value reads back: its type and its bytes.
std::string row(const std::string& userType, const std::string& user, const std::string& followerType,
                const std::string& follower) {
  return userType + "|" + hexOf(user) + "|" + followerType + "|" + hexOf(follower);
}

std::vector<std::string> wrongLines(const std::string& out) {
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Wrong line:", 0) == 0) found.push_back(line);
  }
  return found;
}

// The message for `line`: its control characters shown as \xNN, its length as read.
std::string wrongLine(const std::string& line) {
  std::string shown;
  for (unsigned char b : line) {
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      shown += "\\x" + hexOf(std::string(1, static_cast<char>(b)));
    } else {
      shown += static_cast<char>(b);
    }
  }
  return "Wrong line:  " + shown + " " + std::to_string(line.size());
}

struct HostileCase {
  const char* name;
  std::string input;
  std::vector<std::string> rows;        // in input order
  std::vector<std::string> wrongLines;  // the "Wrong line" messages, in order
  std::string panic;                    // first line of standard error; empty for a run that completes
};

TEST(HostileInput, StoredByteForByteOrReportedNeverACrash) {
  const std::string a(32767, 'a');
  const std::string b(32767, 'b');
  const std::vector<HostileCase> cases = {
      {"NUL bytes inside fields",
       "1\0"s
       "2\t3\nab\0\tc\0d\n\0\t\0\nx\0y\n"s,
       {row("text",
            "1\0"s
            "2",
            "integer", "3"),
        row("text", "ab\0"s, "text", "c\0d"s), row("text", "\0"s, "text", "\0"s)},
       {wrongLine("x\0y"s)},
       ""},
      // Not first in the file: there FF FE is UTF-16's byte-order mark.
      {"invalid UTF-8",
       "\xc3\t\xff\xfe\n\xed\xa0\x80\t1\n",
       {row("text", "\xc3", "text", "\xff\xfe"), row("text", "\xed\xa0\x80", "integer", "1")},
       {},
       ""},
      {"numbers beyond 64 bits",
       "18446744073709551616\t-9223372036854775809\n9223372036854775807\t-9223372036854775808\n",
       {row("real", "1.84467440737096e+19", "real", "-9.22337203685478e+18"),
        row("integer", "9223372036854775807", "integer", "-9223372036854775808")},
       {},
       ""},
      {"fields filling the longest line", a + "\t" + b + "\n", {row("text", a, "text", b)}, {}, ""},
      // The limit counts the line as stored: without its CR and LF.
      {"the longest line with LF, with CRLF, and last without a newline",
       a + "\t" + b + "\n" + b + "\t" + a + "\r\n" + a + "\t" + a,
       {row("text", a, "text", b), row("text", b, "text", a), row("text", a, "text", a)},
       {},
       ""},
      {"the longest line last, with a CR and no newline", a + "\t" + b + "\r", {row("text", a, "text", b)}, {}, ""},
      {"one byte over with LF", a + "\t" + b + "x\n", {}, {}, "panic: read in.tsv: line 1 is longer than 65535 bytes"},
      {"one byte over with CRLF",
       "1\t2\r\n" + a + "\t" + b + "x\r\n",
       {},
       {},
       "panic: read in.tsv: line 2 is longer than 65535 bytes"},
      {"one byte over without a newline",
       a + "x\t" + b,
       {},
       {},
       "panic: read in.tsv: line 1 is longer than 65535 bytes"},
      {"the longest line of tabs", std::string(65535, '\t') + "\n", {}, {wrongLine(std::string(65535, '\t'))}, ""},
      {"a million tabs",
       std::string(1000000, '\t') + "\n",
       {},
       {},
       "panic: read in.tsv: line 1 is longer than 65535 bytes"},
      {"only newlines", std::string(1000, '\n'), {}, std::vector<std::string>(1000, "Wrong line:   0"), ""},
      {"CR without LF: one last line", "1\t2\r3\t4\r", {}, {wrongLine("1\t2\r3\t4")}, ""},
      {"CR ending a field", "5\r\t6\r\n", {row("integer", "5", "integer", "6")}, {}, ""},
  };

  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    dir.write("in.tsv", c.input);
    auto result = e2e::run({.args = {"in.tsv"}, .cwd = dir.path()});
    ASSERT_EQ(result.signal, 0) << result.err;
    if (c.panic.empty()) {
      EXPECT_EQ(result.exitCode, 0) << result.err;
      // A value that is not an integer leaves the indexes to CREATE INDEX, which the run says once.
      const bool onlyIntegers = std::all_of(c.rows.begin(), c.rows.end(), [](const std::string& stored) {
        return stored.starts_with("integer|") && stored.find("|integer|") != std::string::npos;
      });
      EXPECT_EQ(e2e::withoutSummary(result.err),
                onlyIntegers ? ""
                             : "note: followers_user built by SQLite's CREATE INDEX, not fgload's builder (a value "
                               "that is not an integer): slower\n");
    } else {
      EXPECT_EQ(result.exitCode, 2);
      EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.panic);
    }
    EXPECT_EQ(wrongLines(result.out), c.wrongLines);
    // A stop may come before the writer has created the table; what a stop
    // leaves behind is the failure tests' concern.
    if (!c.panic.empty()) continue;
    e2e::Db db(dir.file("in.tsv.fg.db"));
    EXPECT_EQ(db.rows("SELECT typeof(user), hex(user), typeof(follower), hex(follower) FROM followers ORDER BY rowid"),
              c.rows);
  }
}

}  // namespace
