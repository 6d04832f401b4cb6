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
      {"without rowid", "CREATE TABLE followers (user int, follower int, PRIMARY KEY (user, follower)) WITHOUT ROWID",
       "(1, 2)", " is a WITHOUT ROWID table, not one with rowids: nothing was changed"},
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
      EXPECT_TRUE(
          result.err.starts_with(std::string("panic: table followers in ./in.tsv.fg.db") + table.refusal + "\n"))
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
    EXPECT_NE(result.err.find("Summary: " + std::to_string(added) + " pairs stored"), std::string::npos) << result.err;
  }
}

}  // namespace

namespace {

struct InTheWay {
  const char* name;
  const char* schema;   // SQL that makes the file
  const char* refusal;  // the panic's text; empty when the file loads
};

// Another object bearing one of fgload's names would fail its CREATE after
// every pair is committed, or be taken for its own: refused before anything
// is changed, naming what it is. Names are compared as SQLite does, in any
// case; triggers have names of their own.
TEST(ExistingTable, ObjectsInTheWayAreRefusedUntouched) {
  const InTheWay cases[] = {
      {"view followers_user", "CREATE VIEW followers_user AS SELECT 1",
       "followers_user in ./in.tsv.fg.db is a view, not an index on followers: nothing was changed"},
      {"table followers_follower",
       "CREATE TABLE followers (user int, follower int); CREATE TABLE followers_follower (x)",
       "followers_follower in ./in.tsv.fg.db is a table, not an index on followers: nothing was changed"},
      {"view followers", "CREATE VIEW followers AS SELECT 1 AS user, 2 AS follower",
       "followers in ./in.tsv.fg.db is a view, not a table: nothing was changed"},
      {"index followers_user on another table", "CREATE TABLE other (a); CREATE INDEX followers_user ON other(a)",
       "followers_user in ./in.tsv.fg.db is an index on other, not on followers: nothing was changed"},
      {"index followers on another table", "CREATE TABLE other (a); CREATE INDEX followers ON other(a)",
       "followers in ./in.tsv.fg.db is an index on other, not a table: nothing was changed"},
      {"virtual table followers", "CREATE VIRTUAL TABLE followers USING fts5(user, follower)",
       "followers in ./in.tsv.fg.db is a virtual table, not an ordinary one: nothing was changed"},
      {"view Followers_Unique", "CREATE VIEW Followers_Unique AS SELECT 1",
       "Followers_Unique in ./in.tsv.fg.db is a view, not an index on followers: nothing was changed"},
      {"followers_unique not unique",
       "CREATE TABLE followers (user int, follower int); CREATE INDEX followers_unique ON followers(user)",
       "followers_unique in ./in.tsv.fg.db is CREATE INDEX followers_unique ON followers(user), not a unique index "
       "on followers(user, follower): nothing was changed"},
      {"followers_unique partial",
       "CREATE TABLE followers (user int, follower int); "
       "CREATE UNIQUE INDEX followers_unique ON followers(user, follower) WHERE user > 2",
       "followers_unique in ./in.tsv.fg.db is CREATE UNIQUE INDEX followers_unique ON followers(user, follower) "
       "WHERE user > 2, not a unique index on followers(user, follower): nothing was changed"},
      {"trigger followers_user",
       "CREATE TABLE other (a); CREATE TRIGGER followers_user AFTER INSERT ON other BEGIN SELECT 1; END", ""},
      {"our unique index in other case",
       "CREATE TABLE followers (user int, follower int); "
       "CREATE UNIQUE INDEX Followers_Unique ON followers(User, Follower)",
       ""},
      {"our column index in other case",
       "CREATE TABLE followers (user int, follower int); CREATE INDEX FOLLOWERS_USER ON Followers(user)", ""},
  };
  for (const InTheWay& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    dir.write("in.tsv", "1\t2\n3\t4\n1\t2\n");
    const std::string dbPath = dir.file("in.tsv.fg.db");
    e2e::Db(dbPath, true).exec(c.schema);
    const std::string before = e2e::readFile(dbPath);
    const e2e::RunResult result = e2e::run({.args = {"in.tsv"}, .cwd = dir.path()});

    if (*c.refusal != '\0') {
      EXPECT_EQ(result.exitCode, 2);
      EXPECT_TRUE(result.err.starts_with(std::string("panic: ") + c.refusal + "\n")) << result.err;
      EXPECT_TRUE(e2e::readFile(dbPath) == before) << "the refused file was changed";
      EXPECT_FALSE(e2e::fileExists(dbPath + "-journal"));
      continue;
    }
    ASSERT_EQ(result.exitCode, 0) << result.err;
    e2e::Db loaded(dbPath);
    EXPECT_EQ(loaded.scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(loaded.rows("SELECT user, follower FROM followers ORDER BY rowid"),
              (std::vector<std::string>{"1|2", "3|4"}));
    EXPECT_EQ(loaded.scalar("SELECT group_concat(lower(name), ' ') FROM (SELECT name FROM sqlite_schema "
                            "WHERE type = 'index' AND tbl_name = 'followers' ORDER BY lower(name))"),
              "followers_follower followers_unique followers_user");
  }
}

}  // namespace
