// One adoption takes several trees into the schema at once: new rows and a
// new root for an existing row, each change touching exactly the row meant,
// or nothing at all.
#include "store/index_build/adoption.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "fault_vfs.h"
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

// On a file of one empty followers table: two new index roots, the table's
// new root and a free-list trunk that takes the table's old root (page 2)
// as its one leaf, written past the end and adopted at once. `replaced` is
// the root the table's new one claims to replace. Empty when adopted; the
// reason otherwise, or when a step before the adoption failed.
std::optional<std::string> adoptTwoIndexesAndATableRoot(const std::string& path, std::uint32_t replaced) {
  BuildSession session(path, std::chrono::milliseconds(100));
  if (std::optional<std::string> no = session.open()) return no;
  if (std::optional<std::string> no = session.lock()) return no;
  DatabaseHeader header;
  if (std::optional<std::string> no = session.readHeader(header)) return no;
  if (header.freePages != 0) return "free pages";
  session.allowWrites(header.pageCount, header.pageSize, {});
  const std::uint32_t end = header.pageCount;
  const auto write = [&](std::uint32_t pgno, const std::vector<std::uint8_t>& page) {
    return session.write(page.data(), page.size(), static_cast<std::int64_t>(pgno - 1) * header.pageSize);
  };
  std::vector<std::uint8_t> trunk(static_cast<std::size_t>(header.pageSize), 0);
  put4(&trunk[4], 1);
  put4(&trunk[8], 2);
  if (!write(end + 1, emptyLeaf(0x0a, header.pageSize)) || !write(end + 2, emptyLeaf(0x0a, header.pageSize)) ||
      !write(end + 3, emptyLeaf(0x0d, header.pageSize)) || !write(end + 4, trunk) || !session.sync()) {
    return "a write failed";
  }
  const std::vector<AdoptedTree> trees = {
      {.type = "index", .name = "followers_user", .table = "followers", .root = end + 1, .sql = storedSql(kUserIndex)},
      {.type = "index",
       .name = "followers_follower",
       .table = "followers",
       .root = end + 2,
       .sql = storedSql(kFollowerIndex)},
      {.type = "table", .name = "followers", .table = "followers", .root = end + 3, .replacesRoot = replaced},
  };
  return adopt(session, header, end + 4, {end + 4, 2}, trees);
}

constexpr const char* kSchema = "SELECT group_concat(name || ':' || rootpage, ' ') FROM sqlite_schema";
constexpr const char* kAdopted = "followers:5 followers_user:3 followers_follower:4";

TEST(Adoption, TakesSeveralTreesInOneTransaction) {
  struct Case {
    const char* name;
    std::uint32_t replaced;  // the root the table's new one claims to replace: 2 is its own
  };
  for (const Case& c :
       {Case{"two new indexes and the table's new root", 2}, Case{"a replaced root not the row's", 3}}) {
    SCOPED_TRACE(c.name);
    fgtest::TempDir dir;
    const std::string path = dir.file("f.db");
    fgtest::ReadDb(path, true).exec("CREATE TABLE followers (user int, follower int)");
    const std::string before = fileBytes(path);
    const std::optional<std::string> no = adoptTwoIndexesAndATableRoot(path, c.replaced);

    fgtest::ReadDb db(path);
    EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
    if (c.replaced != 2) {
      // Rolled back: every committed page as it was (the pages written past
      // the end stay there until a build writes over them or cuts them off).
      EXPECT_EQ(no, "the schema row of followers is not the one meant");
      EXPECT_TRUE(fileBytes(path).substr(0, before.size()) == before) << "a committed page changed";
      EXPECT_EQ(db.scalar("PRAGMA page_count"), "2");
      continue;
    }
    ASSERT_EQ(no, std::nullopt);
    EXPECT_EQ(db.scalar(kSchema), kAdopted);
    EXPECT_EQ(db.scalar("PRAGMA freelist_count"), "2");
    // The adopted trees take rows as SQLite's own would.
    db.exec("INSERT INTO followers VALUES (1, 2), (3, 4)");
    EXPECT_EQ(db.scalar("SELECT group_concat(follower) FROM followers INDEXED BY followers_user WHERE user > 0"),
              "2,4");
    EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
  }
}

// A kill, a loss of power or a torn one at any write of the adoption leaves
// the schema before it or the one after it, never a part: the three trees
// join together or not at all.
TEST(AdoptionFaults, AnyWriteOfASeveralTreeAdoptionLeavesAllOrNothing) {
  fgtest::TempDir dir;
  const std::string seeded = dir.file("seeded.db");
  const std::string path = dir.file("f.db");
  fgtest::ReadDb(seeded, true).exec("CREATE TABLE followers (user int, follower int)");
  const std::string before = fgtest::ReadDb(seeded).scalar(kSchema);
  fgtest::SharedMap<std::int64_t> writes;
  std::filesystem::copy_file(seeded, path);
  const int counted = fgtest::inChild([&] {
    fgtest::installFaultVfs({.mode = fgtest::FaultPlan::Mode::Count});
    if (adoptTwoIndexesAndATableRoot(path, 2)) ::_exit(1);
    *writes.get() = fgtest::faultVfsWrites();
  });
  ASSERT_TRUE(fgtest::exitedWith(counted, 0));
  const std::int64_t total = *writes.get();
  ASSERT_GT(total, 5);
  for (const fgtest::FaultPlan::Mode mode : {fgtest::FaultPlan::Mode::Kill, fgtest::FaultPlan::Mode::PowerLoss}) {
    for (const bool tear : {false, true}) {
      if (tear && mode == fgtest::FaultPlan::Mode::Kill) continue;
      for (std::int64_t at = 1; at <= total; ++at) {
        SCOPED_TRACE(std::string(mode == fgtest::FaultPlan::Mode::Kill ? "kill"
                                 : tear                                ? "torn power loss"
                                                                       : "power loss") +
                     " at write " + std::to_string(at) + " of " + std::to_string(total));
        std::filesystem::remove(path + "-journal");
        std::filesystem::copy_file(seeded, path, std::filesystem::copy_options::overwrite_existing);
        const int status = fgtest::inChild([&] {
          fgtest::installFaultVfs({.mode = mode, .atWrite = at, .tear = tear, .seed = static_cast<std::uint64_t>(at)});
          adoptTwoIndexesAndATableRoot(path, 2);
        });
        ASSERT_TRUE(fgtest::killedBy(status, SIGKILL));
        // The first opener rolls back what a hot journal holds.
        fgtest::ReadDb db(path);
        EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
        const std::string schema = db.scalar(kSchema);
        EXPECT_TRUE(schema == before || schema == kAdopted) << schema;
      }
    }
  }
}

}  // namespace
}  // namespace fgload::index_build
