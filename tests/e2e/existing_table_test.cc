// A followers table that someone else made: fgload stores exactly what the
// plain INSERT OR IGNORE with the fields as text stores in it, or refuses the
// table, naming the file and what does not fit, and leaves the file as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

struct Declared {
  const char* name;
  const char* create;
  const char* seed;     // rows already stored, as SQL values; empty for none
  const char* refusal;  // what the panic says after the file's name; empty when the table loads
};

// Spellings of one number, which only integer affinity merges, and text ids
// that a crawler stored as text.
const char* const kInput = "0012\t7\n12\t7\n12\t07\n13\t8\nu1\t7\n";

TEST(ExistingTable, LoadsAsThePlainStatementWouldOrIsRefusedUntouched) {
  const Declared tables[] = {
      {"text", "CREATE TABLE followers (user text, follower text)", "('12', '7'), ('13', '9')", ""},
      {"text, empty", "CREATE TABLE followers (user text, follower text)", "", ""},
      {"untyped", "CREATE TABLE followers (user, follower)", "('12', '7'), ('13', '8')", ""},
      {"untyped, empty", "CREATE TABLE followers (user, follower)", "", ""},
      {"blob", "CREATE TABLE followers (user blob, follower blob)", "('12', '7')", ""},
      {"int holding text ids", "CREATE TABLE followers (user int, follower int)", "('u1', '7'), ('x', 'y')", ""},
      {"bigint, empty", "CREATE TABLE followers (User BIGINT, Follower integer)", "", ""},
      {"int and text", "CREATE TABLE followers (user int, follower text)", "", ""},
      {"three columns", "CREATE TABLE followers (user int, follower int, seen text)", "(1, 2, 'today')",
       " has the columns (user INT, follower INT, seen TEXT), not (user, follower): nothing was changed"},
      {"other names", "CREATE TABLE followers (a int, b int)", "(1, 2)",
       " has the columns (a INT, b INT), not (user, follower): nothing was changed"},
      {"without rowid",
       "CREATE TABLE followers (user int, follower int, PRIMARY KEY (user, follower)) WITHOUT ROWID", "(1, 2)",
       " is a WITHOUT ROWID table, not one with rowids: nothing was changed"},
  };
  for (const Declared& table : tables) {
    SCOPED_TRACE(table.name);
    e2e::TempDir dir;
    const std::string input = dir.write("in.tsv", kInput);
    const std::string dbPath = dir.file("in.tsv.fg.db");
    auto make = [&](const std::string& path) {
      e2e::Db db(path, true);
      db.exec(table.create);
      if (*table.seed != '\0') db.exec(std::string("INSERT INTO followers VALUES ") + table.seed);
      return std::stoll(db.scalar("SELECT count(*) FROM followers"));
    };
    const long long seeded = make(dbPath);
    const std::string before = e2e::readFile(dbPath);
    const e2e::RunResult result = e2e::run({.args = {"in.tsv"}, .cwd = dir.path()});

    if (*table.refusal != '\0') {
      EXPECT_EQ(result.exitCode, 2);
      EXPECT_TRUE(result.err.starts_with(std::string("panic: table followers in ./in.tsv.fg.db") + table.refusal +
                                         "\n"))
          << result.err;
      EXPECT_TRUE(e2e::readFile(dbPath) == before) << "the refused file was changed";
      EXPECT_FALSE(e2e::fileExists(dbPath + "-journal"));
      continue;
    }
    // The plain statement on a copy, with followers_unique in place to decide
    // what it ignores.
    const std::string expectedPath = dir.file("expected.db");
    make(expectedPath);
    e2e::Db(expectedPath).exec("CREATE UNIQUE INDEX followers_unique ON followers(user, follower)");
    e2e::loadRowByRow(expectedPath, input);
    e2e::Db expected(expectedPath);
    e2e::Db loaded(dbPath);
    const char* const rows = "SELECT rowid, quote(user), quote(follower) FROM followers ORDER BY rowid";
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(loaded.rows(rows), expected.rows(rows));
    EXPECT_EQ(loaded.scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(loaded.scalar("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master ORDER BY name)"),
              "followers followers_follower followers_unique followers_user");
    const long long added = std::stoll(expected.scalar("SELECT count(*) FROM followers")) - seeded;
    EXPECT_NE(result.err.find("Summary: " + std::to_string(added) + " pairs stored"), std::string::npos)
        << result.err;
  }
}

}  // namespace
