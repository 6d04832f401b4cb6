// A database the user put in WAL mode is loaded as it is: it stays in WAL
// mode, and other connections to it, idle or reading, do not stop the run.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

std::string pairs(long long from, long long to) {
  std::string text;
  for (long long i = from; i < to; ++i) text += std::to_string(i / 3) + "\t" + std::to_string(i) + "\n";
  return text;
}

std::vector<std::string> expectedRows(long long to) {
  std::vector<std::string> rows;
  for (long long i = 0; i < to; ++i) rows.push_back(std::to_string(i / 3) + "|" + std::to_string(i));
  return rows;
}

enum class Reader { Idle, InReadTransaction };

struct WalCase {
  const char* name;
  long long seeded;  // pairs loaded before the file is put in WAL mode; 0 for an empty file
  Reader reader;
};

// Onto a filled table the load adds half again (the column indexes are
// dropped and built again); onto an empty file it is a first load. The index
// builder takes no WAL database, so CREATE INDEX builds them.
TEST(WalDatabase, LoadsInWalModeWithAnotherConnectionOpen) {
  const WalCase cases[] = {
      {"onto rows, an idle reader", 2000, Reader::Idle},
      {"onto rows, a reader in a read transaction", 2000, Reader::InReadTransaction},
      {"first load, a reader in a read transaction", 0, Reader::InReadTransaction},
  };
  constexpr long long kAdded = 1000;
  for (const WalCase& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    const std::string dbPath = dir.file("in.tsv.fg.db");
    if (c.seeded > 0) {
      dir.write("seed.tsv", pairs(0, c.seeded));
      ASSERT_EQ(e2e::run({.args = {"seed.tsv"}, .cwd = dir.path()}).exitCode, 0);
      ASSERT_EQ(::rename(dir.file("seed.tsv.fg.db").c_str(), dbPath.c_str()), 0);
    }
    ASSERT_EQ(e2e::Db(dbPath, true).scalar("PRAGMA journal_mode=WAL"), "wal");
    dir.write("in.tsv", pairs(c.seeded, c.seeded + kAdded) + pairs(0, 10));

    // Having read once, even an idle connection keeps its shared lock on a
    // WAL database's file.
    auto other = std::make_unique<e2e::Db>(dbPath);
    if (c.reader == Reader::InReadTransaction) other->exec("BEGIN");
    EXPECT_EQ(other->count("SELECT count(*) FROM sqlite_schema WHERE name = 'followers'"), c.seeded > 0 ? 1 : 0);
    const e2e::RunResult result = e2e::run({.args = {"in.tsv"}, .cwd = dir.path()});
    if (c.reader == Reader::InReadTransaction) other->exec("COMMIT");
    other.reset();

    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("Creating index followers_user\n"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("Summary: " + std::to_string(kAdded) + " pairs stored"), std::string::npos) << result.err;
    e2e::Db db(dbPath);
    EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.rows("SELECT user, follower FROM followers ORDER BY rowid"), expectedRows(c.seeded + kAdded));
    EXPECT_EQ(db.rows("SELECT name FROM sqlite_schema WHERE type = 'index' ORDER BY name"),
              (std::vector<std::string>{"followers_follower", "followers_unique", "followers_user"}));
  }
}

}  // namespace
