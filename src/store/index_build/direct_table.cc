#include "store/index_build/direct_table.h"

#include <algorithm>

#include "store/index_build/adoption.h"
#include "store/index_build/big_endian.h"
#include "store/index_build/index_builder.h"
#include "store/index_build/table_check.h"
#include "store/index_build/tree_sink.h"

namespace fgload::index_build {

namespace {

// Consecutive pages gathered into one write, and the threads that write
// them: the page cache's copies cost more than the packing.
constexpr std::size_t kPagesPerWrite = 64;
constexpr unsigned kWriteThreads = 2;

// SQLite fills a free-list trunk to this many leaves (free_list.cc says why).
std::size_t leavesPerTrunk(int usableSize) { return static_cast<std::size_t>(usableSize / 4 - 8); }

}  // namespace

DirectTable::DirectTable(const std::string& path, std::chrono::milliseconds busyTimeout)
    : path_(path), busyTimeout_(busyTimeout) {}

DirectTable::~DirectTable() = default;

std::optional<std::string> DirectTable::start() {
  if (!provenOnThisSqlite()) return std::string("SQLite ") + sqlite3_libversion();
  // Before the session's connection opens the file, which would roll a hot journal back.
  if (walDatabase(path_)) return "a WAL database";
  if (std::optional<std::string> found = sideFileFound(path_)) return found;
  session_ = std::make_unique<BuildSession>(path_, busyTimeout_);
  if (std::optional<std::string> no = session_->open()) return no;
  if (std::optional<std::string> no = session_->lock()) return no;
  if (std::optional<std::string> no = session_->readHeader(header_)) return no;
  if (session_->fileSize() < static_cast<std::int64_t>(header_.pageCount) * header_.pageSize) {
    return "the file is shorter than its page count";
  }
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
  return true;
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
  if (leaves_.size() == adoptedLeaves_) return std::nullopt;  // nothing new: the lock stays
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
  std::vector<std::uint32_t> trunks;
  for (std::size_t k = 0; k < (atMost + perTrunk - 1) / perTrunk; ++k) trunks.push_back(numbers_->take());
  std::vector<std::uint32_t> stays(freeList_.leaves.begin() + static_cast<std::ptrdiff_t>(numbers_->reused()),
                                   freeList_.leaves.end());
  stays.insert(stays.end(), freeList_.trunks.begin(), freeList_.trunks.end());
  stays.insert(stays.end(), freed_.begin(), freed_.end());
  for (std::size_t t = 0; t < trunks.size(); ++t) {
    std::fill(page.begin(), page.end(), 0);
    const std::size_t first = std::min(stays.size(), t * perTrunk);
    const std::size_t end = std::min(stays.size(), first + perTrunk);
    put4(&page[0], t + 1 < trunks.size() ? trunks[t + 1] : 0);
    put4(&page[4], static_cast<std::uint32_t>(end - first));
    for (std::size_t i = first; i < end; ++i) put4(&page[8 + 4 * (i - first)], stays[i]);
    if (!writePage(trunks[t], page.data())) return why_;
  }
  if (!writer_->drain()) return writer_->failure();
  const std::uint32_t pages = numbers_->last();
  const std::int64_t end = static_cast<std::int64_t>(pages) * header_.pageSize;
  if (session_->fileSize() > end && !session_->truncate(end)) return "the truncate failed";
  if (!session_->sync()) return "the sync failed";
  const FreeListHead head{trunks.empty() ? 0 : trunks.front(), static_cast<std::uint32_t>(trunks.size() + stays.size())};
  const std::uint32_t root = tableRoot(leaves_, levels);
  const AdoptedTree table{
      .type = "table", .name = "followers", .table = "followers", .root = root, .sql = "", .replacesRoot = root_};
  if (std::optional<std::string> no = index_build::adopt(*session_, header_, pages, head, {table}, commit)) return no;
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
