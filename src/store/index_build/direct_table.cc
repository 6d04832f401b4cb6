#include "store/index_build/direct_table.h"

#include <algorithm>

#include "store/index_build/adoption.h"
#include "store/index_build/big_endian.h"
#include "store/index_build/index_builder.h"
#include "store/index_build/index_tree.h"
#include "store/index_build/parallel_sort.h"
#include "store/index_build/table_check.h"
#include "store/index_build/threads.h"
#include "store/index_build/tree_sink.h"

namespace fgload::index_build {

namespace {

// Consecutive pages gathered into one write, written on a thread of its
// own: the writer's thread is what a load waits on (the writes themselves
// took 0.12 s of a 20M load).
constexpr std::size_t kPagesPerWrite = 64;
constexpr unsigned kWriteThreads = 1;

}  // namespace

DirectTable::DirectTable(const std::string& path, std::chrono::milliseconds busyTimeout)
    : path_(path), busyTimeout_(busyTimeout) {}

DirectTable::~DirectTable() = default;

std::optional<std::string> DirectTable::start() {
  if (!provenOnThisSqlite()) return std::string("SQLite ") + sqlite3_libversion();
  session_ = std::make_unique<BuildSession>(path_, busyTimeout_);
  if (std::optional<std::string> no = session_->take(header_)) return no;
  if (std::optional<std::string> no = checkTable(path_, kUniqueIndex, busyTimeout_, root_)) return no;
  if (std::optional<std::string> no = checkPlainTable(path_, busyTimeout_)) return no;
  // The table must be its empty root leaf: rows from rowid 1 on.
  std::vector<std::uint8_t> page(static_cast<std::size_t>(header_.pageSize));
  sqlite3_file* file = session_->file();
  const auto offset = static_cast<sqlite3_int64>(root_ - 1) * header_.pageSize;
  if (root_ < 2 || root_ > header_.pageCount ||
      file->pMethods->xRead(file, page.data(), header_.pageSize, offset) != SQLITE_OK) {
    return "the table's root not readable";
  }
  if (page[0] != kTableLeafFlag || get2(&page[3]) != 0) return "the table is not empty";
  freed_ = {root_};
  leaf_.emplace(header_.pageSize, header_.usableSize());
  writer_.emplace(*session_, header_.pageSize, kPagesPerWrite, kWriteThreads);
  return beginEpoch();
}

std::optional<std::string> DirectTable::beginEpoch() {
  freeList_ = FreeList{};
  if (header_.freePages != 0) {
    std::string why;
    std::optional<FreeList> list = readFreeList(session_->file(), header_, why);
    if (!list) return why;
    freeList_ = std::move(*list);
  }
  session_->allowWrites(header_.pageCount, header_.pageSize, freeList_.leaves);
  numbers_.emplace(header_.pageCount, header_.pageSize, freeList_.leaves);
  return std::nullopt;
}

bool DirectTable::add(std::int64_t user, std::int64_t follower) {
  const std::int64_t rowid = rows_ + 1;
  if (!leaf_->add(rowid, user, follower)) {
    if (!writeLeaf()) return false;
    leaf_->add(rowid, user, follower);
  }
  rows_ = rowid;
  if (keeping_) {
    if (rows_ > mostKept_) {
      keeping_ = false;
      std::vector<std::int64_t>().swap(keptFollowers_);
      std::vector<UserRun>().swap(keptUsers_);
    } else {
      keptFollowers_.push_back(follower);
      if (keptUsers_.empty() || keptUsers_.back().user != user) keptUsers_.push_back({user, rows_ - 1});
    }
  }
  return true;
}

void DirectTable::keepRows(std::int64_t mostRows) {
  // Only from the first row on: the indexes need them all.
  keeping_ = rows_ == 0;
  mostKept_ = mostRows;
}

std::optional<std::string> DirectTable::buildIndex(const IndexSql& index) {
  if (!keeping_ || rows_ == 0) return "the rows not kept";
  const auto n = static_cast<std::size_t>(rows_);
  // Each row's user, from the runs, on every core.
  auto fill = [&](auto& entries, auto put) {
    entries.resize(n);
    const unsigned threads = threadsFor(n, 1 << 16);
    onThreads(threads, [&](unsigned t) {
      const auto from = static_cast<std::int64_t>(n * t / threads);
      const auto to = static_cast<std::int64_t>(n * (t + 1) / threads);
      auto run = std::upper_bound(keptUsers_.begin(), keptUsers_.end(), from,
                                  [](std::int64_t row, const UserRun& r) { return row < r.first; }) -
                 1;
      for (std::int64_t i = from; i < to; ++i) {
        while (run + 1 != keptUsers_.end() && (run + 1)->first <= i) ++run;
        put(entries[static_cast<std::size_t>(i)], run->user, keptFollowers_[static_cast<std::size_t>(i)], i + 1);
      }
    });
  };
  if (!beforeIndexes_) beforeIndexes_ = numbers_;
  std::optional<std::string> no;
  if (&index == &kUniqueIndex) {
    UnsetEntries<3> entries;
    fill(entries, [](Entry<3>& e, std::int64_t user, std::int64_t follower, std::int64_t rowid) {
      e = {user, follower, rowid};
    });
    no = writeIndex<3>(index, entries);
  } else if (&index == &kUserIndex) {
    UnsetEntries<2> entries;
    fill(entries, [](Entry<2>& e, std::int64_t user, std::int64_t, std::int64_t rowid) { e = {user, rowid}; });
    no = writeIndex<2>(index, entries);
  } else if (&index == &kFollowerIndex) {
    UnsetEntries<2> entries;
    fill(entries, [](Entry<2>& e, std::int64_t, std::int64_t follower, std::int64_t rowid) { e = {follower, rowid}; });
    // The last index of the load: the rows kept go before its sort.
    std::vector<std::int64_t>().swap(keptFollowers_);
    std::vector<UserRun>().swap(keptUsers_);
    keeping_ = false;
    // The rows come in rowid order, so sorting by the follower alone puts
    // them in the index's order; linear, it takes a sixth of the sample
    // sort's CPU (0.6 s less of a 20M load on 2 cores, the same on 15).
    radixSortByFirst(entries);
    no = writeIndex<2>(index, entries);
  } else {
    no = "an index it does not know";
  }
  if (no) dropIndexes();
  return no;
}

template <std::size_t N>
std::optional<std::string> DirectTable::writeIndex(const IndexSql& index, UnsetEntries<N>& entries) {
  parallelSort(entries);
  TreeSink<N> sink(*session_, header_.pageSize, &index == &kUniqueIndex);
  if (!sink.admit(entries)) return sink.why();
  IndexTree<N> tree(entries, header_.pageSize, header_.usableSize());
  tree.number(*numbers_);
  if (tree.totalPages() > 0 && numbers_->last() > kMaxPageCount) return "too many pages";
  // The table's pages first: the tree's writes go beside the page writer's.
  if (!writer_->drain()) return writer_->failure();
  const bool written =
      writeTree(tree, header_.pageSize, [&sink](std::uint32_t first, const std::uint8_t* bytes, std::size_t count) {
        return sink.write(first, bytes, count);
      });
  if (!written) return sink.why();
  indexes_.push_back(
      {.type = "index", .name = index.name, .table = "followers", .root = tree.root(), .sql = storedSql(index)});
  return std::nullopt;
}

void DirectTable::dropIndexes() {
  indexes_.clear();
  if (beforeIndexes_) numbers_ = beforeIndexes_;
  beforeIndexes_.reset();
}

bool DirectTable::writeLeaf() {
  const std::uint32_t pgno = numbers_->take();
  leaves_.push_back({pgno, leaf_->lastRowid()});
  const bool written = writePage(pgno, leaf_->page());
  leaf_->clear();
  return written;
}

bool DirectTable::writePage(std::uint32_t pgno, const std::uint8_t* page) {
  if (pgno > kMaxPageCount) {
    why_ = "too many pages";
    return false;
  }
  if (writer_->add(pgno, page)) return true;
  why_ = writer_->failure();
  return false;
}

std::optional<std::string> DirectTable::adopt(const CommitLoop& commit) {
  if (!leaf_->empty() && !writeLeaf()) return why_;
  if (leaves_.size() == adoptedLeaves_ && indexes_.empty()) return std::nullopt;  // nothing new: the lock stays
  const int usable = header_.usableSize();
  const std::vector<std::vector<TableInteriorPage>> levels = layTableInterior(leaves_, usable, *numbers_);
  std::vector<std::uint8_t> page(static_cast<std::size_t>(header_.pageSize));
  std::vector<std::uint32_t> interior;
  for (const std::vector<TableInteriorPage>& level : levels) {
    for (const TableInteriorPage& laid : level) {
      writeTableInteriorPage(page.data(), header_.pageSize, usable, laid.children);
      if (!writePage(laid.pgno, page.data())) return why_;
      interior.push_back(laid.pgno);
    }
  }
  // The free list left: the free leaves not taken, the old trunks and the
  // pages this adoption frees, under trunks written into pages not yet
  // anyone's (trunks taken first, as they may take free leaves).
  const std::size_t perTrunk = leavesPerTrunk(usable);
  const std::size_t atMost = freeList_.leaves.size() - numbers_->reused() + freeList_.trunks.size() + freed_.size();
  FreeListLayout layout;
  for (std::size_t k = 0; k < (atMost + perTrunk - 1) / perTrunk; ++k) layout.trunks.push_back(numbers_->take());
  std::vector<std::uint32_t> stays(freeList_.leaves.begin() + static_cast<std::ptrdiff_t>(numbers_->reused()),
                                   freeList_.leaves.end());
  stays.insert(stays.end(), freeList_.trunks.begin(), freeList_.trunks.end());
  stays.insert(stays.end(), freed_.begin(), freed_.end());
  layout.leaves.resize(layout.trunks.size());
  for (std::size_t i = 0; i < stays.size(); ++i) layout.leaves[i / perTrunk].push_back(stays[i]);
  if (!writeTrunks(layout, header_.pageSize,
                   [this](std::uint32_t pgno, const std::uint8_t* bytes) { return writePage(pgno, bytes); })) {
    return why_;
  }
  if (!writer_->drain()) return writer_->failure();
  const std::uint32_t pages = numbers_->last();
  const std::int64_t end = static_cast<std::int64_t>(pages) * header_.pageSize;
  if (session_->fileSize() > end && !session_->truncate(end)) return "the truncate failed";
  // The adoption's COMMIT would sync these pages too, but under its
  // EXCLUSIVE lock, refusing readers while the disk takes them.
  if (!session_->sync()) return "the sync failed";
  const FreeListHead head{layout.trunks.empty() ? 0 : layout.trunks.front(),
                          static_cast<std::uint32_t>(layout.trunks.size() + stays.size())};
  const std::uint32_t root = tableRoot(leaves_, levels);
  std::vector<AdoptedTree> trees{
      {.type = "table", .name = "followers", .table = "followers", .root = root, .sql = "", .replacesRoot = root_}};
  trees.insert(trees.end(), indexes_.begin(), indexes_.end());
  if (std::optional<std::string> no = index_build::adopt(*session_, header_, pages, head, trees, commit)) return no;
  indexes_.clear();
  beforeIndexes_.reset();
  root_ = root;
  freed_ = std::move(interior);
  adoptedLeaves_ = leaves_.size();
  header_.pageCount = pages;
  header_.firstFreeTrunk = head.firstTrunk;
  header_.freePages = head.pages;
  ++header_.schemaCookie;
  return std::nullopt;
}

std::optional<std::string> DirectTable::resume() {
  if (session_->holdsLock()) return std::nullopt;
  if (std::optional<std::string> no = session_->lock()) return no;
  DatabaseHeader now;
  if (std::optional<std::string> no = session_->readHeader(now)) return no;
  // Anything but what the adoption left means another writer came between.
  if (now.pageCount != header_.pageCount || now.firstFreeTrunk != header_.firstFreeTrunk ||
      now.freePages != header_.freePages || now.schemaCookie != header_.schemaCookie) {
    return "another writer changed the file";
  }
  header_ = now;
  return beginEpoch();
}

}  // namespace fgload::index_build
