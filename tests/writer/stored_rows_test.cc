// The rows the followers table holds, counted from its leaves or, where the
// file is not one the reader takes, by count(*): always what count(*) says.
#include "store/stored_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "read_db.h"
#include "temp_dir.h"

namespace {

struct Stored {
  const char* name;
  const char* setUp;  // run before the rows go in
  const char* after;  // run once they are in
};

TEST(StoredRows, CountsWhatCountStarCounts) {
  const Stored cases[] = {
      {"a deep table", "PRAGMA page_size=512", ""},
      {"rows deleted, text and overflowing values", "PRAGMA page_size=512",
       "DELETE FROM followers WHERE rowid % 3 = 0; UPDATE followers SET follower = 'x' || user WHERE rowid % 7 = 0;"
       "UPDATE followers SET user = zeroblob(3000) WHERE rowid % 11 = 0"},
      {"a row at rowid 2^32", "", "INSERT INTO followers (rowid, user, follower) VALUES (4294967296, 1, 2)"},
      {"an empty table", "", "DELETE FROM followers"},
      {"WAL", "PRAGMA journal_mode=WAL", ""},
      {"auto_vacuum", "PRAGMA auto_vacuum=FULL", "DELETE FROM followers WHERE rowid > 100"},
  };
  for (const Stored& c : cases) {
    SCOPED_TRACE(c.name);
    fgtest::TempDir dir;
    const std::string path = dir.file("f.db");
    fgtest::ReadDb db(path, true);
    db.exec(c.setUp);
    db.exec("CREATE TABLE followers (user int, follower int)");
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO followers SELECT i / 3, i FROM n");
    db.exec(c.after);
    std::int64_t rows = -1;
    EXPECT_FALSE(fgload::countStoredRows(db.get(), {path}, rows));
    EXPECT_EQ(rows, db.count());
  }
}

}  // namespace
