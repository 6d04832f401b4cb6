// What the index builder may write before its adoption: free leaf pages and
// pages past the committed end, nothing a reader of the committed file or
// its rollback looks at. Every other write is refused and said why.
#include "store/index_build/build_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "read_db.h"
#include "store/index_build/free_list.h"
#include "store/index_build/page_packing.h"
#include "temp_dir.h"

namespace fgload::index_build {
namespace {

TEST(BuildSession, WritesOnlyFreeLeavesAndPagesPastTheCommittedEnd) {
  fgtest::TempDir dir;
  const std::string path = dir.file("f.db");
  {
    fgtest::ReadDb db(path, true);
    db.exec("CREATE TABLE followers (user int, follower int); CREATE TABLE junk (x);");
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO junk SELECT zeroblob(1000) FROM n");
    db.exec("INSERT INTO followers VALUES (1, 2); DROP TABLE junk");
  }
  BuildSession session(path, std::chrono::milliseconds(100));
  ASSERT_EQ(session.open(), std::nullopt);
  ASSERT_EQ(session.lock(), std::nullopt);
  DatabaseHeader header;
  ASSERT_EQ(session.readHeader(header), std::nullopt);
  std::string why;
  const std::optional<FreeList> free = readFreeList(session.file(), header, why);
  ASSERT_TRUE(free) << why;
  ASSERT_FALSE(free->trunks.empty());
  ASSERT_FALSE(free->leaves.empty());
  const std::vector<std::uint8_t> page(static_cast<std::size_t>(header.pageSize), 0);
  const auto at = [&header](std::uint32_t pgno) { return static_cast<std::int64_t>(pgno - 1) * header.pageSize; };

  EXPECT_FALSE(session.write(page.data(), page.size(), at(header.pageCount + 1)));
  EXPECT_EQ(session.refusedWrite(), "a page written before its pages were known");

  session.allowWrites(header.pageCount, header.pageSize, free->leaves);
  EXPECT_TRUE(session.write(page.data(), page.size(), at(free->leaves.back())));
  EXPECT_TRUE(session.write(page.data(), page.size(), at(header.pageCount + 1)));
  struct Refused {
    const char* name;
    std::uint32_t pgno;
    std::string why;
  };
  const std::uint32_t lockPage = lockBytePage(header.pageSize);
  const Refused refused[] = {
      {"page 1", 1, "a write aimed at page 1, which the committed file uses"},
      {"the table's root", 2, "a write aimed at page 2, which the committed file uses"},
      {"a trunk of the free list", free->trunks.front(),
       "a write aimed at page " + std::to_string(free->trunks.front()) + ", which the committed file uses"},
      {"the lock-byte page", lockPage, "a write aimed at the lock-byte page"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(session.write(page.data(), page.size(), at(r.pgno)));
    EXPECT_EQ(session.refusedWrite(), r.why);
  }
  EXPECT_FALSE(session.write(page.data(), page.size() / 2, at(header.pageCount + 2)));
  EXPECT_EQ(session.refusedWrite(), "a write not of whole pages");
  EXPECT_FALSE(session.truncate(at(header.pageCount)));
  EXPECT_EQ(session.refusedWrite(), "a truncate into the committed pages");
  EXPECT_TRUE(session.truncate(at(header.pageCount + 1)));
}

}  // namespace
}  // namespace fgload::index_build
