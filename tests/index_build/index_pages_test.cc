// The pure parts of an index build: how cells are packed into pages, the
// page numbers, the page bytes, the parallel sort, and a spilled run read back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "store/index_build/database_header.h"
#include "store/index_build/free_list.h"
#include "store/index_build/index_tree.h"
#include "store/index_build/page_packing.h"
#include "store/index_build/parallel_sort.h"
#include "store/index_build/sorted_runs.h"
#include "temp_dir.h"

namespace {

using namespace fgload::index_build;

TEST(IndexPages, LeavesTakeWhatFitsAndTheNextCellGoesUp) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> costs;
    int room;
    std::vector<PageSpan> pages;
  };
  const std::vector<Case> cases = {
      {"none", {}, 10, {}},
      {"one page exactly full", {5, 5}, 10, {{0, 2}}},
      {"one over: the page before gives a cell back", {5, 5, 5}, 10, {{0, 1}, {2, 3}}},
      {"two over: the last page starts after the divider", {5, 5, 5, 5}, 10, {{0, 1}, {2, 4}}},
      {"a divider left alone comes from the page before", {5, 5, 5, 5, 5, 5}, 10, {{0, 2}, {3, 4}, {5, 6}}},
      {"a full last page keeps the greedy split", {5, 5, 5, 5, 5}, 10, {{0, 2}, {3, 5}}},
      {"the last page takes back the divider", {3, 3, 3, 3, 3, 3}, 9, {{0, 2}, {3, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(packLeaves(c.costs, c.room), c.pages);
  }
}

TEST(IndexPages, InteriorLevelsKeepTheGreedySplit) {
  EXPECT_EQ(packInterior(std::vector<std::uint16_t>{3, 3, 3, 3, 3, 3}, 9), (std::vector<PageSpan>{{0, 3}, {4, 6}}));
  EXPECT_EQ(packInterior(std::vector<std::uint16_t>{5, 5, 5}, 10), (std::vector<PageSpan>{{0, 1}, {2, 3}}));
}

TEST(IndexPages, EveryEntryIsInOnePlaceOnly) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint16_t> costs(random() % 400);
    for (auto& c : costs) c = static_cast<std::uint16_t>(4 + random() % 20);
    const int room = 30 + static_cast<int>(random() % 200);
    const std::vector<PageSpan> pages = packLeaves(costs, room);
    std::size_t next = 0;
    for (std::size_t j = 0; j < pages.size(); ++j) {
      EXPECT_EQ(pages[j].first, next);
      EXPECT_LT(pages[j].first, pages[j].end) << "an empty page";
      std::size_t used = 0;
      for (std::uint32_t i = pages[j].first; i < pages[j].end; ++i) used += costs[i];
      EXPECT_LE(used, static_cast<std::size_t>(room));
      next = pages[j].end + (j + 1 < pages.size() ? 1 : 0);  // the divider
    }
    EXPECT_EQ(next, costs.size());
  }
}

TEST(IndexPages, NumbersSkipTheLockBytePage) {
  EXPECT_EQ(lockBytePage(4096), 262145u);
  EXPECT_EQ(lockBytePage(65536), 16385u);
  EXPECT_EQ(lockBytePage(512), 2097153u);
  PageNumbers numbers(262143, 4096);
  EXPECT_EQ(numbers.take(), 262144u);
  EXPECT_EQ(numbers.take(), 262146u);
  EXPECT_EQ(numbers.take(), 262147u);
  EXPECT_EQ(numbers.last(), 262147u);
  PageNumbers after(262145, 4096);
  EXPECT_EQ(after.take(), 262146u);
}

TEST(IndexPages, ATreeNumbersLeavesFirstAndTheRootLast) {
  std::vector<Entry<2>> entries;
  for (std::int64_t i = 0; i < 5000; ++i) entries.push_back({i * 1000003, i});
  IndexTree<2> tree(entries, 512, 512);
  ASSERT_GE(tree.levels(), 3u);
  PageNumbers numbers(10, 512);
  tree.number(numbers);
  EXPECT_EQ(tree.pageNumber(0, 0), 11u);
  EXPECT_EQ(tree.root(), numbers.last());
  EXPECT_EQ(numbers.last(), 10 + tree.totalPages());
  // The root's right child is the last page of the level below.
  std::vector<std::uint8_t> page(512);
  tree.encode(tree.levels() - 1, 0, page.data());
  EXPECT_EQ(page[0], 0x02);
  const std::uint32_t right = page[8] << 24 | page[9] << 16 | page[10] << 8 | page[11];
  EXPECT_EQ(right, tree.pageNumber(tree.levels() - 2, tree.pages(tree.levels() - 2) - 1));
}

TEST(IndexPages, AnEmptyIndexIsOneEmptyLeaf) {
  std::vector<Entry<2>> none;
  IndexTree<2> tree(none, 65536, 65536);
  PageNumbers numbers(3, 65536);
  tree.number(numbers);
  ASSERT_EQ(tree.totalPages(), 1u);
  std::vector<std::uint8_t> page(65536, 0xee);
  tree.encode(0, 0, page.data());
  EXPECT_EQ(page[0], 0x0a);
  EXPECT_EQ(page[3] << 8 | page[4], 0);
  EXPECT_EQ(page[5] << 8 | page[6], 0) << "65536 is written as 0";
  EXPECT_TRUE(std::all_of(page.begin() + 1, page.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(IndexPages, TheSortOrdersAsStdSortOnAnyShapeOfInput) {
  std::mt19937_64 random(3);
  struct Case {
    const char* name;
    std::size_t n;
    int distinct;  // values drawn from this many
    bool presorted;
    bool firstInOrder = false;   // in order of the first value only
    bool middleSwapped = false;  // sorted, then the two entries at the middle swapped
  };
  for (const Case& c :
       {Case{"small", 100, 1000, false}, Case{"random", 300000, 1 << 30, false}, Case{"few values", 300000, 3, false},
        Case{"in order", 300000, 1 << 30, true}, Case{"one value", 200000, 1, false},
        Case{"in order of the first value", 300000, 5000, false, true},
        Case{"one long run of the first value", 300000, 1, false, true},
        // The one pair out of order straddles the two threads' halves.
        Case{"sorted but for the pair at the middle", 2 << 16, 1 << 30, true, false, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<Entry<3>> values(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      values[i] = {static_cast<std::int64_t>(random() % c.distinct) - 1, static_cast<std::int64_t>(random() % 5),
                   static_cast<std::int64_t>(i)};
    }
    if (c.presorted) std::sort(values.begin(), values.end());
    if (c.middleSwapped) std::swap(values[c.n / 2 - 1], values[c.n / 2]);
    if (c.firstInOrder) {
      std::stable_sort(values.begin(), values.end(), [](const Entry<3>& a, const Entry<3>& b) { return a[0] < b[0]; });
      for (std::size_t i = 0; i < c.n; ++i) values[i][2] = static_cast<std::int64_t>(random() % 1000);
    }
    std::vector<Entry<3>> expected = values;
    std::sort(expected.begin(), expected.end());
    for (unsigned threads : {1u, 2u, 3u, 16u}) {
      std::vector<Entry<3>> sorted = values;
      parallelSort(sorted, threads);
      EXPECT_EQ(sorted, expected) << threads << " threads";
    }
  }
}

// Entries in rowid order sorted by their value alone come out in the
// index's full order, whatever span the values take: a few bits (one pass),
// ids of tens of millions, negatives beside 2^40, the whole 64-bit range.
TEST(IndexPages, TheRadixSortOfRowsOrdersAsStdSort) {
  std::mt19937_64 random(5);
  struct Case {
    const char* name;
    std::size_t n;
    std::function<std::int64_t()> value;
  };
  const Case cases[] = {
      {"one value", 1000, [] { return 7; }},
      {"a few bits", 200000, [&random] { return static_cast<std::int64_t>(random() % 13); }},
      {"ids below 60M", 300000, [&random] { return static_cast<std::int64_t>(random() % 60000000); }},
      {"negatives and 2^40", 300000,
       [&random] { return static_cast<std::int64_t>(random() % 1000) - 500 + (random() % 2 == 0 ? 1LL << 40 : 0); }},
      {"any 64 bits", 300000, [&random] { return static_cast<std::int64_t>(random()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entry<2>> rows(c.n);
    for (std::size_t i = 0; i < c.n; ++i) rows[i] = {c.value(), static_cast<std::int64_t>(i + 1)};
    std::vector<Entry<2>> expected = rows;
    std::sort(expected.begin(), expected.end());
    for (unsigned threads : {1u, 3u, 16u}) {
      std::vector<Entry<2>> sorted = rows;
      radixSortByFirst(sorted, threads);
      EXPECT_EQ(sorted, expected) << threads << " threads";
    }
  }
}

// A run longer than the reader's buffer is read in several refills, each
// going on from where the last one ended.
TEST(IndexPages, ARunReadsBackInOrderThroughASmallBuffer) {
  fgtest::TempDir dir;
  SpillFile file;
  ASSERT_TRUE(file.open(dir.path()));
  std::vector<Entry<2>> written;
  for (std::int64_t i = 0; i < 10; ++i) written.push_back({i, -i});
  ASSERT_TRUE(file.append(written.data(), written.size() * sizeof(Entry<2>)));
  RunReader<2> reader(file, 3);
  std::vector<Entry<2>> read;
  bool failed = false;
  // Bounded, so that a reader that never gets to the end fails rather than hangs.
  for (int i = 0; i <= 10; ++i) {
    std::optional<Entry<2>> entry = reader.next(failed);
    if (!entry) break;
    read.push_back(*entry);
  }
  EXPECT_FALSE(failed);
  EXPECT_EQ(read, written);
}

// Under a limit on the user's processes no helper thread starts: every share
// still runs, here, once. Root is exempt from the limit, so the child first
// becomes nobody.
TEST(IndexPages, EveryShareRunsOnceWhenThreadsCannotStart) {
  constexpr unsigned kShares = 8;
  constexpr int kNoUser = 77;
  fgtest::SharedMap<std::array<std::atomic<int>, kShares>> runs;
  std::array<std::atomic<int>, kShares>* counts = runs.get();
  const int status = fgtest::inChild([counts] {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(kNoUser);
    const struct rlimit one { 1, 1 };
    ::setrlimit(RLIMIT_NPROC, &one);
    onThreads(kShares, [counts](unsigned t) { ++(*counts)[t]; });
  });
  if (fgtest::exitedWith(status, kNoUser)) GTEST_SKIP() << "cannot become an unprivileged user";
  ASSERT_TRUE(fgtest::exitedWith(status, 0)) << "status " << status;
  for (unsigned t = 0; t < kShares; ++t) EXPECT_EQ((*counts)[t].load(), 1) << "share " << t;
}

// Out of memory in a share on any thread: the caller gets the exception once
// every thread has ended (an index build then declines), the process goes on.
TEST(IndexPages, AShareThatThrowsReachesTheCaller) {
  for (unsigned thrower : {0u, 3u}) {
    SCOPED_TRACE("share " + std::to_string(thrower));
    std::atomic<int> ran{0};
    EXPECT_THROW(onThreads(4,
                           [&](unsigned t) {
                             ++ran;
                             if (t == thrower) throw std::bad_alloc();
                           }),
                 std::bad_alloc);
    EXPECT_EQ(ran.load(), 4);
  }
}

TEST(IndexPages, HeadersTheBuilderLeavesToCreateIndex) {
  auto header = [] {
    DatabaseHeader h;
    h.pageSize = 4096;
    h.writeVersion = h.readVersion = 1;
    h.changeCounter = h.versionValidFor = 5;
    h.pageCount = 10;
    h.schemaFormat = 4;
    return h;
  };
  EXPECT_EQ(unsupportedHeader(header()), std::nullopt);
  struct Case {
    const char* name;
    void (*change)(DatabaseHeader&);
  };
  const Case cases[] = {
      {"WAL", [](DatabaseHeader& h) { h.writeVersion = h.readVersion = 2; }},
      {"schema format 1", [](DatabaseHeader& h) { h.schemaFormat = 1; }},
      {"auto_vacuum", [](DatabaseHeader& h) { h.autoVacuumRoot = 3; }},
      {"page count zero", [](DatabaseHeader& h) { h.pageCount = 0; }},
      {"page count stale", [](DatabaseHeader& h) { h.versionValidFor = 4; }},
      {"page size", [](DatabaseHeader& h) { h.pageSize = 1000; }},
  };
  for (const Case& c : cases) {
    DatabaseHeader h = header();
    c.change(h);
    EXPECT_NE(unsupportedHeader(h), std::nullopt) << c.name;
  }
}

// The free list a build leaves: every page it did not take listed once,
// its trunks never an old trunk (the committed list runs through those
// until the adoption), each trunk within what SQLite fills one with.
TEST(FreeListLayout, ListsEveryPageLeftOnceWithNewTrunks) {
  struct Case {
    std::size_t trunks, leaves;
    int usable;
  };
  const Case cases[] = {{1, 0, 4096}, {1, 5, 4096}, {3, 350, 512}, {2, 2032, 4096}, {9, 1080, 512}, {1, 1, 480}};
  for (const Case& c : cases) {
    FreeList list;
    for (std::uint32_t i = 0; i < c.trunks; ++i) list.trunks.push_back(100000 + i);
    for (std::uint32_t i = 0; i < c.leaves; ++i) list.leaves.push_back(2 + i);
    const std::size_t most = reusableLeaves(list, c.usable);
    // Nothing taken, the committed list is kept as it is.
    for (std::size_t taken : {std::size_t{1}, most / 2, most}) {
      if (taken == 0 || taken > most) continue;
      SCOPED_TRACE(std::to_string(c.trunks) + " trunks, " + std::to_string(c.leaves) + " leaves, " +
                   std::to_string(taken) + " taken");
      const FreeListLayout layout = layFreeList(list, taken, c.usable);
      std::vector<std::uint32_t> listed;
      for (std::size_t t = 0; t < layout.trunks.size(); ++t) {
        EXPECT_LT(layout.trunks[t], 100000u);
        EXPECT_LE(layout.leaves[t].size(), static_cast<std::size_t>(c.usable / 4 - 8));
        listed.push_back(layout.trunks[t]);
        listed.insert(listed.end(), layout.leaves[t].begin(), layout.leaves[t].end());
      }
      std::vector<std::uint32_t> left(list.leaves.begin() + static_cast<std::ptrdiff_t>(taken), list.leaves.end());
      left.insert(left.end(), list.trunks.begin(), list.trunks.end());
      std::sort(listed.begin(), listed.end());
      std::sort(left.begin(), left.end());
      EXPECT_EQ(listed, left);
    }
  }
}

}  // namespace
