#include <gtest/gtest.h>

#include "e2e_support.h"

TEST(Smoke, LoadsTwoPairs) {
  e2e::TempDir dir;
  std::string input = dir.write("in.tsv", "1\t2\n3\t4\n");
  auto result = e2e::run({.args = {input}, .cwd = dir.path()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  e2e::Db db(dir.file("in.tsv.fg.db"));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM followers"), "2");
}
