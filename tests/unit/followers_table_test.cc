#include "store/followers_table.h"

#include <gtest/gtest.h>

namespace fgload {
namespace {

// SQLite's first affinity rule, and the types that only look numeric.
TEST(FollowersTable, IntegerAffinityIsATypeThatContainsInt) {
  struct Case {
    const char* type;
    bool integer;
  };
  const Case cases[] = {
      {"int", true},   {"INTEGER", true},  {"BigInt", true},       {"UNSIGNED BIG INT", true},
      {"point", true}, {"", false},        {"text", false},        {"blob", false},
      {"real", false}, {"numeric", false}, {"varchar(20)", false}, {"FLOATING POINT", true},
  };
  for (const Case& c : cases) EXPECT_EQ(hasIntegerAffinity(c.type), c.integer) << '"' << c.type << '"';
}

TEST(FollowersTable, OnlyTwoColumnsUserAndFollowerWithRowidsAreLoaded) {
  const std::vector<DeclaredColumn> ours = {{"user", "int"}, {"follower", "int"}};
  EXPECT_FALSE(refusalOf(ours, false, "./x.fg.db"));
  EXPECT_FALSE(refusalOf({{"USER", ""}, {"Follower", "text"}}, false, "./x.fg.db"));
  EXPECT_EQ(refusalOf(ours, true, "./x.fg.db").value_or(""),
            "table followers in ./x.fg.db is a WITHOUT ROWID table, not one with rowids: nothing was changed");
  EXPECT_EQ(refusalOf({{"follower", "int"}, {"user", "int"}}, false, "./x.fg.db").value_or(""),
            "table followers in ./x.fg.db has the columns (follower int, user int), not (user, follower): nothing "
            "was changed");
  EXPECT_TRUE(refusalOf({{"user", "int"}}, false, "./x.fg.db"));
  EXPECT_TRUE(refusalOf({{"user", "int"}, {"follower", "int"}, {"seen", ""}}, false, "./x.fg.db"));
}

}  // namespace
}  // namespace fgload
