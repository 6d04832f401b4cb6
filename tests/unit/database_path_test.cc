#include "store/database_path.h"

#include <gtest/gtest.h>

namespace fgload {
namespace {

TEST(DatabasePath, UsesTheBaseNameLiterallyInTheCurrentDirectory) {
  struct Case {
    std::string filename;
    std::string path;
  };
  const Case cases[] = {
      {"follows.tsv", "./follows.tsv.fg.db"},
      {"data/2024/follows.tsv", "./follows.tsv.fg.db"},
      {"/abs/dir/", "./dir.fg.db"},
      {"dir//", "./dir.fg.db"},
      {"/", ".//.fg.db"},
      {"///", ".//.fg.db"},
      {"a?mode=ro", "./a?mode=ro.fg.db"},
      {"file:x.tsv", "./file:x.tsv.fg.db"},
      {"-", "./-.fg.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(databasePath(c.filename), c.path) << c.filename;
}

}  // namespace
}  // namespace fgload
