// One adoption takes several trees into the schema at once: new rows and a
// new root for an existing row, each change touching exactly the row meant,
// or nothing at all.
#include "store/index_build/adoption.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "read_db.h"
#include "store/index_build/big_endian.h"
#include "store/index_build/index_builder.h"
#include "store/schema.h"
#include "temp_dir.h"

namespace fgload::index_build {
namespace {

// An empty b-tree leaf: an index's (0x0a) or a table's (0x0d).
std::vector<std::uint8_t> emptyLeaf(std::uint8_t type, int pageSize) {
  std::vector<std::uint8_t> page(static_cast<std::size_t>(pageSize), 0);
  page[0] = type;
  put2(&page[5], static_cast<std::uint32_t>(pageSize));  // the cell content starts at the end
  return page;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Adoption, TakesSeveralTreesInOneTransaction) {
  struct Case {
    const char* name;
    bool wrongRoot;  // the table's new root claims to replace a page that is not its root
  };
  for (const Case& c :
       {Case{"two new indexes and the table's new root", false}, Case{"a replaced root that is not the row's", true}}) {
    SCOPED_TRACE(c.name);
    fgtest::TempDir dir;
    const std::string path = dir.file("f.db");
    fgtest::ReadDb(path, true).exec("CREATE TABLE followers (user int, follower int)");
    const std::string before = fileBytes(path);

    BuildSession session(path, std::chrono::milliseconds(100));
    ASSERT_EQ(session.open(), std::nullopt);
    ASSERT_EQ(session.lock(), std::nullopt);
    DatabaseHeader header;
    ASSERT_EQ(session.readHeader(header), std::nullopt);
    ASSERT_EQ(header.freePages, 0u);
    session.allowWrites(header.pageCount, header.pageSize, {});
    const std::uint32_t end = header.pageCount;
    const auto write = [&](std::uint32_t pgno, const std::vector<std::uint8_t>& page) {
      return session.write(page.data(), page.size(), static_cast<std::int64_t>(pgno - 1) * header.pageSize);
    };
    // Two index roots, the table's new root, and a free-list trunk that
    // takes the table's old root (page 2) as its one leaf.
    ASSERT_TRUE(write(end + 1, emptyLeaf(0x0a, header.pageSize)));
    ASSERT_TRUE(write(end + 2, emptyLeaf(0x0a, header.pageSize)));
    ASSERT_TRUE(write(end + 3, emptyLeaf(0x0d, header.pageSize)));
    std::vector<std::uint8_t> trunk(static_cast<std::size_t>(header.pageSize), 0);
    put4(&trunk[4], 1);
    put4(&trunk[8], 2);
    ASSERT_TRUE(write(end + 4, trunk));
    ASSERT_TRUE(session.sync());
    const std::vector<AdoptedTree> trees = {
        {.type = "index",
         .name = "followers_user",
         .table = "followers",
         .root = end + 1,
         .sql = storedSql(kUserIndex)},
        {.type = "index",
         .name = "followers_follower",
         .table = "followers",
         .root = end + 2,
         .sql = storedSql(kFollowerIndex)},
        {.type = "table",
         .name = "followers",
         .table = "followers",
         .root = end + 3,
         .replacesRoot = c.wrongRoot ? 3u : 2u},
    };
    const std::optional<std::string> no = adopt(session, header, end + 4, {end + 4, 2}, trees);

    fgtest::ReadDb db(path);
    EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
    if (c.wrongRoot) {
      // Rolled back: every committed page as it was (the pages written past
      // the end stay there until a build writes over them or cuts them off).
      EXPECT_EQ(no, "the schema row of followers is not the one meant");
      EXPECT_TRUE(fileBytes(path).substr(0, before.size()) == before) << "a committed page changed";
      EXPECT_EQ(db.scalar("PRAGMA page_count"), std::to_string(end));
      continue;
    }
    ASSERT_EQ(no, std::nullopt);
    EXPECT_EQ(db.scalar("SELECT group_concat(name || ':' || rootpage, ' ') FROM sqlite_schema"),
              "followers:" + std::to_string(end + 3) + " followers_user:" + std::to_string(end + 1) +
                  " followers_follower:" + std::to_string(end + 2));
    EXPECT_EQ(db.scalar("PRAGMA freelist_count"), "2");
    // The adopted trees take rows as SQLite's own would.
    db.exec("INSERT INTO followers VALUES (1, 2), (3, 4)");
    EXPECT_EQ(db.scalar("SELECT group_concat(follower) FROM followers INDEXED BY followers_user WHERE user > 0"),
              "2,4");
    EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
  }
}

}  // namespace
}  // namespace fgload::index_build
