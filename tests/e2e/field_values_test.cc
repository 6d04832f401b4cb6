// How field values are stored: as read, but SQLite's integer affinity turns
// every value that reads as a number into that number, so that different
// spellings of one number merge into one row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace std::string_literals;

// One line each, in order; the rows as this build stores them (quote(),
// typeof(), and hex() where quote() stops at a NUL). A line whose pair is
// one already stored adds no row.
TEST(FieldValues, NumbersMergeAndEverythingElseStaysText) {
  const std::string input =
      " 12\t12 \n"                // spaces around a number: the integer 12
      "0012\t1e3\n"               // leading zeros, an exponent: 12 and 1000
      "12\t1000\n"                // the same pair as the line before: no row
      "1.0\t0x10\n"               // a real with an integer value: 1; hexadecimal: text
      "7\r\t8\n"                  // a CR ending the first field is whitespace to SQLite
      "\t9\n"                     // an empty field is empty text
      "a\0b\t1\n"s                // NUL inside a field: kept
      "# FromNodeId\tToNodeId\n"  // a SNAP header: a text pair
      "-0\t+5\n"
      "1e3\t1000.0\n"
      " 0x1A\t1,000\n"  // not numbers: kept exactly, spaces and all
      "0.5\t.5\n"
      "9223372036854775807\t9223372036854775808\n";
  const std::vector<std::string> rows = {
      "12|integer|12|integer|3132|3132",
      "12|integer|1000|integer|3132|31303030",
      "1|integer|'0x10'|text|31|30783130",
      "7|integer|8|integer|37|38",
      "''|text|9|integer||39",
      "'a'|text|1|integer|610062|31",
      "'# FromNodeId'|text|'ToNodeId'|text|232046726F6D4E6F64654964|546F4E6F64654964",
      "0|integer|5|integer|30|35",
      "1000|integer|1000|integer|31303030|31303030",
      "' 0x1A'|text|'1,000'|text|2030783141|312C303030",
      "0.5|real|0.5|real|302E35|302E35",
      "9223372036854775807|integer|9.2233720368547758078e+18|real|39323233333732303336383534373735383037|"
      "392E3232333337323033363835343738652B3138",
  };
  e2e::TempDir dir;
  dir.write("values.tsv", input);
  auto result = e2e::run({.args = {"values.tsv"}, .cwd = dir.path()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out.find("Wrong line:"), std::string::npos) << result.out;
  e2e::Db db(dir.file("values.tsv.fg.db"));
  EXPECT_EQ(db.rows("SELECT quote(user), typeof(user), quote(follower), typeof(follower), hex(user), hex(follower) "
                    "FROM followers ORDER BY rowid"),
            rows);
}

}  // namespace
