// Everything a load leaves behind that a user can see, read back and
// compared: two loads that should agree, or a stopped load run again.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {

struct Stored {
  std::vector<std::string> rows;  // rowid, values and storage classes
  std::vector<std::string> schema;
  std::string integrity;
};

inline Stored stored(const std::string& path) {
  Db db(path);
  return {db.rows("SELECT rowid, user, typeof(user), follower, typeof(follower) FROM followers ORDER BY rowid"),
          db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"),
          db.scalar("PRAGMA integrity_check")};
}

inline void expectSame(const Stored& got, const Stored& want) {
  EXPECT_EQ(got.integrity, "ok");
  EXPECT_EQ(got.schema, want.schema);
  ASSERT_EQ(got.rows.size(), want.rows.size());
  // Compared row by row so that a failure names the first difference only.
  auto diff = std::mismatch(got.rows.begin(), got.rows.end(), want.rows.begin());
  EXPECT_TRUE(diff.first == got.rows.end())
      << "row " << (diff.first - got.rows.begin()) << ": " << *diff.first << " instead of " << *diff.second;
}

}  // namespace e2e
