#include "store/index_build/index_builder.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>
#include <system_error>
#include <vector>

#include "store/database.h"
#include "store/followers_table.h"
#include "store/index_build/adoption.h"
#include "store/index_build/adoption_vfs.h"
#include "store/index_build/build_session.h"
#include "store/index_build/database_header.h"
#include "store/index_build/free_list.h"
#include "store/index_build/index_tree.h"
#include "store/index_build/parallel_sort.h"
#include "store/index_build/sorted_runs.h"
#include "store/index_build/streamed_tree.h"
#include "store/index_build/table_pages.h"
#include "store/sqlite_error.h"
#include "store/temporary_directory.h"

namespace fgload::index_build {

namespace {

// Pages encoded at once, then written in one pass: 4 MiB at 4 KiB pages.
constexpr std::size_t kPagesPerChunk = 1024;
constexpr std::uint32_t kMaxPageCount = 1073741823;
// The entries and what their sort and layout take beside them; a table that
// needs more is sorted in runs spilled to disk.
constexpr std::size_t kMemoryBudget = 680ull << 20;
// Consecutive pages of a streamed tree go out together.
constexpr std::size_t kPagesPerWrite = 16;

// Under an address-space limit (ulimit -v) a third of it at most, as the
// load's page pool and buffers take the rest.
std::size_t memoryBudget() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMemoryBudget;
  return std::min<std::size_t>(kMemoryBudget, limit.rlim_cur / 3);
}

struct Unbuilt {
  std::string why;
};

// Header bytes 18-19 of a WAL database: its pages may live in the log, and
// the build's VFS has no shared memory to open one with, so the build
// declines before its connection opens the file.
bool walDatabase(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char versions[2] = {};
  return in.seekg(18) && in.read(versions, 2) && (versions[0] == 2 || versions[1] == 2);
}

// Whether the table is the loader's: two columns, user and follower, both
// of integer affinity (a declared type containing INT); sets its root page.
std::optional<Unbuilt> checkTable(const std::string& path, const IndexSql& index, std::chrono::milliseconds busyTimeout,
                                  std::uint32_t& root) {
  const SqliteSite site{path};
  Database db;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  db.reset(raw);
  if (rc != SQLITE_OK) return Unbuilt{sqlite3_errstr(rc)};
  sqlite3_busy_timeout(db.get(), static_cast<int>(busyTimeout.count()));
  Statement columns;
  if (Error err = prepare(db.get(), "SELECT name, type FROM pragma_table_info('followers')", columns, site)) {
    return Unbuilt{*err};
  }
  std::vector<std::string> seen;
  while (sqlite3_step(columns.get()) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 0));
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 1));
    if (type == nullptr || !hasIntegerAffinity(type)) return Unbuilt{"a column without integer affinity"};
    seen.emplace_back(name != nullptr ? name : "");
  }
  // The loader's own test of the names: SQLite's identifiers ignore case.
  if (seen.size() != 2 || !sameIdentifier(seen[0], "user") || !sameIdentifier(seen[1], "follower")) {
    return Unbuilt{"not the followers table"};
  }
  Statement exists;
  const char* const named = "SELECT count(*) FROM sqlite_schema WHERE name = ? COLLATE NOCASE";
  if (Error err = prepare(db.get(), named, exists, site)) {
    return Unbuilt{*err};
  }
  sqlite3_bind_text(exists.get(), 1, index.name, -1, SQLITE_STATIC);
  if (sqlite3_step(exists.get()) != SQLITE_ROW || sqlite3_column_int64(exists.get(), 0) != 0) {
    return Unbuilt{"the index exists"};
  }
  std::int64_t table = 0;
  if (queryInt(db.get(), "SELECT rootpage FROM sqlite_schema WHERE type = 'table' AND name = 'followers'", table,
               site) ||
      table < 2) {
    return Unbuilt{"no table root"};
  }
  root = static_cast<std::uint32_t>(table);
  return std::nullopt;
}

// Leaves first, in chunks encoded on every core and written in order; then
// the interior levels. Pages of a chunk with consecutive numbers go in one write.
template <std::size_t N>
bool writePages(BuildSession& session, const IndexTree<N>& tree, int pageSize) {
  const auto bytes = static_cast<std::size_t>(pageSize);
  const unsigned threads = sortThreads();
  std::vector<std::uint8_t> buffer(kPagesPerChunk * bytes);
  for (std::size_t level = 0; level < tree.levels(); ++level) {
    const std::size_t pages = tree.pages(level);
    for (std::size_t first = 0; first < pages; first += kPagesPerChunk) {
      const std::size_t count = std::min(kPagesPerChunk, pages - first);
      const unsigned of = threadsFor(count, 64, threads);
      onThreads(of, [&](unsigned t) {
        for (std::size_t i = count * t / of; i < count * (t + 1) / of; ++i)
          tree.encode(level, first + i, &buffer[i * bytes]);
      });
      std::size_t i = 0;
      while (i < count) {
        std::size_t j = i + 1;
        while (j < count && tree.pageNumber(level, first + j) == tree.pageNumber(level, first + j - 1) + 1) ++j;
        const std::int64_t offset = static_cast<std::int64_t>(tree.pageNumber(level, first + i) - 1) * pageSize;
        if (!session.write(&buffer[i * bytes], (j - i) * bytes, offset)) return false;
        i = j;
      }
    }
  }
  return true;
}

// Sorted entries: whether two neighbours hold the same values before their rowids.
template <std::size_t N>
bool noRepeatedPair(const std::vector<Entry<N>>& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (std::equal(entries[i].begin(), entries[i].end() - 1, entries[i - 1].begin())) return false;
  }
  return true;
}

// The end of the chunk of leaves from `first` that holds at most `entries`
// rows (at least one leaf).
std::size_t chunkEnd(const TableLeaves& leaves, std::size_t first, std::size_t entries) {
  std::size_t end = first + 1;
  while (end < leaves.pages.size() && leaves.starts[end + 1] - leaves.starts[first] <= entries) ++end;
  return end;
}

// The pages of a streamed tree, gathered so that consecutive ones go out in
// one write.
class PageBatch {
 public:
  PageBatch(BuildSession& session, int pageSize)
      : session_(session), pageSize_(pageSize), bytes_(kPagesPerWrite * static_cast<std::size_t>(pageSize)) {}

  bool add(std::uint32_t pgno, const std::uint8_t* page) {
    if (count_ > 0 && (count_ == kPagesPerWrite || pgno != first_ + count_) && !flush()) return false;
    if (count_ == 0) first_ = pgno;
    const auto size = static_cast<std::size_t>(pageSize_);
    std::memcpy(&bytes_[count_ * size], page, size);
    ++count_;
    return true;
  }
  bool flush() {
    const bool ok = count_ == 0 || session_.write(bytes_.data(), count_ * static_cast<std::size_t>(pageSize_),
                                                  static_cast<std::int64_t>(first_ - 1) * pageSize_);
    count_ = 0;
    return ok;
  }

 private:
  BuildSession& session_;
  const int pageSize_;
  std::vector<std::uint8_t> bytes_;
  std::uint32_t first_ = 0;
  std::size_t count_ = 0;
};

// A table too large for its entries in memory whose entries come in order of
// their first value (followers_user and followers_unique of grouped input)
// needs no spilled runs: each chunk of leaves is sorted run by run in place
// and goes straight into the tree. A run of the first value that a chunk cuts
// is carried into the next. Sets `notInOrder`, having adopted nothing, when
// the entries turn out otherwise (or one value's run outgrows half a chunk):
// the caller then sorts in spilled runs, from the same page numbers.
template <std::size_t N>
std::optional<Unbuilt> buildInOrder(BuildSession& session, const DatabaseHeader& header, const TableLeaves& leaves,
                                    const std::array<std::size_t, N>& pick, bool unique, std::size_t chunkEntries,
                                    PageNumbers& numbers, std::uint32_t& root, bool& notInOrder) {
  PageBatch batch(session, header.pageSize);
  StreamedTree<N> tree(header.pageSize, header.usableSize(), numbers,
                       [&batch](std::uint32_t pgno, const std::uint8_t* bytes) { return batch.add(pgno, bytes); });
  std::vector<Entry<N>> chunk;
  std::vector<Entry<N>> fresh;
  std::optional<Entry<N>> previous;
  std::string why;
  for (std::size_t first = 0; first < leaves.pages.size();) {
    const std::size_t end = chunkEnd(leaves, first, chunkEntries);
    if (!decodeLeaves<N>(session.file(), header, leaves, first, end, pick, sortThreads(), fresh, why)) {
      return Unbuilt{why};
    }
    chunk.insert(chunk.end(), fresh.begin(), fresh.end());
    first = end;
    if (chunk.empty()) continue;
    if (!inOrderOfFirst(chunk) || (previous && chunk.front()[0] < (*previous)[0])) {
      notInOrder = true;
      return std::nullopt;
    }
    // The last value's run may go on in the next chunk.
    std::size_t cut = chunk.size();
    if (first < leaves.pages.size()) {
      while (cut > 0 && chunk[cut - 1][0] == chunk.back()[0]) --cut;
      if (chunk.size() - cut > chunkEntries / 2) {
        notInOrder = true;
        return std::nullopt;
      }
    }
    std::vector<Entry<N>> carry(chunk.begin() + static_cast<std::ptrdiff_t>(cut), chunk.end());
    chunk.resize(cut);
    parallelSort(chunk);
    for (const Entry<N>& entry : chunk) {
      // CREATE UNIQUE INDEX fails on a repeated pair, with its own message.
      if (unique && previous && std::equal(entry.begin(), entry.end() - 1, previous->begin())) {
        return Unbuilt{"a repeated pair"};
      }
      if (!tree.add(entry)) return Unbuilt{"a page write failed"};
      previous = entry;
    }
    chunk.swap(carry);
  }
  if (!tree.finish() || !batch.flush()) return Unbuilt{"a page write failed"};
  if (numbers.last() > kMaxPageCount) return Unbuilt{"too many pages"};
  root = tree.root();
  return std::nullopt;
}

// A table too large for its entries in memory: sorted runs of at most
// `runEntries` entries, each from consecutive leaves, spilled to SQLite's
// temporary directory, then merged into a streamed tree.
template <std::size_t N>
std::optional<Unbuilt> buildFromRuns(BuildSession& session, const DatabaseHeader& header, const TableLeaves& leaves,
                                     const std::array<std::size_t, N>& pick, bool unique, std::size_t runEntries,
                                     PageNumbers& numbers, std::uint32_t& root) {
  const std::string directory = temporaryDirectory();
  std::vector<SpillFile> runs;
  {
    std::vector<Entry<N>> chunk;
    std::string why;
    for (std::size_t first = 0; first < leaves.pages.size();) {
      const std::size_t end = chunkEnd(leaves, first, runEntries);
      if (!decodeLeaves<N>(session.file(), header, leaves, first, end, pick, sortThreads(), chunk, why)) {
        return Unbuilt{why};
      }
      parallelSort(chunk);
      runs.emplace_back();
      if (!runs.back().open(directory) || !runs.back().append(chunk.data(), chunk.size() * sizeof(Entry<N>))) {
        return Unbuilt{"a sort run could not be written to " + directory};
      }
      first = end;
    }
  }
  PageBatch batch(session, header.pageSize);
  StreamedTree<N> tree(header.pageSize, header.usableSize(), numbers,
                       [&batch](std::uint32_t pgno, const std::uint8_t* bytes) { return batch.add(pgno, bytes); });
  std::optional<Entry<N>> previous;
  bool repeated = false;
  const bool merged = mergeRuns<N>(runs, [&](const Entry<N>& entry) {
    if (unique && previous && std::equal(entry.begin(), entry.end() - 1, previous->begin())) {
      repeated = true;
      return false;
    }
    previous = entry;
    return tree.add(entry);
  });
  if (repeated) return Unbuilt{"a repeated pair"};
  if (!merged) return Unbuilt{"a sort run could not be read, or a page write failed"};
  if (!tree.finish() || !batch.flush()) return Unbuilt{"a page write failed"};
  if (numbers.last() > kMaxPageCount) return Unbuilt{"too many pages"};
  root = tree.root();
  return std::nullopt;
}

template <std::size_t N>
BuildResult build(const std::string& path, const IndexSql& index, const std::array<std::size_t, N>& pick, bool unique,
                  const BuildOptions& options) {
  // Before the build's connection opens the file, which would roll a hot journal back.
  if (walDatabase(path)) return {false, "a WAL database"};
  if (std::optional<std::string> found = sideFileFound(path)) return {false, *found};
  BuildSession session(path, options.busyTimeout);
  if (std::optional<std::string> no = session.open()) return {false, *no};
  if (std::optional<std::string> no = session.lock()) return {false, *no};
  DatabaseHeader header;
  if (std::optional<std::string> no = session.readHeader(header)) return {false, *no};
  const std::int64_t committedBytes = static_cast<std::int64_t>(header.pageCount) * header.pageSize;
  const std::int64_t sizeAtStart = session.fileSize();
  if (sizeAtStart < committedBytes) return {false, "the file is shorter than its page count"};
  // Pages a stopped build left past the committed end are cut off whenever this build does not adopt.
  auto unbuilt = [&](std::string why) {
    if (session.holdsLock() && session.fileSize() > committedBytes) session.truncate(committedBytes);
    // A refused write is the reason, whatever failed after it.
    if (std::optional<std::string> refused = session.refusedWrite()) why = std::move(*refused);
    return BuildResult{false, std::move(why)};
  };
  std::uint32_t root = 0;
  if (std::optional<Unbuilt> no = checkTable(path, index, options.busyTimeout, root)) return unbuilt(no->why);

  // Each entry also needs 2 bytes for its cell size; a sort not in place a
  // second copy and 2 bytes for its bucket.
  const std::size_t budget = options.memoryBytes != 0 ? options.memoryBytes : memoryBudget();
  const std::size_t holdable = budget / (sizeof(Entry<N>) + 2);
  const std::size_t sortable = std::max<std::size_t>(1, budget / (2 * sizeof(Entry<N>) + 4));
  std::string why;
  std::optional<TableLeaves> leaves = listLeaves(session.file(), header, root, sortThreads(), why);
  if (!leaves) return unbuilt(why);
  // Free pages first (a dropped index's, say), as CREATE INDEX takes them.
  std::optional<FreeList> freeList = FreeList{};
  if (header.freePages != 0) freeList = readFreeList(session.file(), header, why);
  if (!freeList) return unbuilt(why);
  session.allowWrites(header.pageCount, header.pageSize, freeList->leaves);
  const auto reusable = static_cast<std::ptrdiff_t>(reusableLeaves(*freeList, header.usableSize()));
  PageNumbers numbers(header.pageCount, header.pageSize,
                      std::vector<std::uint32_t>(freeList->leaves.begin(), freeList->leaves.begin() + reusable));
  std::uint32_t indexRoot = 0;
  std::vector<Entry<N>> entries;
  bool inMemory = false;
  if (leaves->rows() <= holdable) {
    if (!decodeLeaves<N>(session.file(), header, *leaves, 0, leaves->pages.size(), pick, sortThreads(), entries, why)) {
      return unbuilt(why);
    }
    inMemory = entries.size() <= sortable || inOrderOfFirst(entries);
    if (!inMemory) std::vector<Entry<N>>().swap(entries);
  }
  if (inMemory) {
    parallelSort(entries);
    // CREATE UNIQUE INDEX fails on a repeated pair, with its own message.
    if (unique && !noRepeatedPair(entries)) return unbuilt("a repeated pair");
    IndexTree<N> tree(entries, header.pageSize, header.usableSize());
    tree.number(numbers);
    if (numbers.last() > kMaxPageCount) return unbuilt("too many pages");
    if (!writePages(session, tree, header.pageSize)) return unbuilt("a page write failed");
    indexRoot = tree.root();
  } else {
    const PageNumbers fromStart = numbers;
    bool notInOrder = false;
    std::optional<Unbuilt> no =
        buildInOrder<N>(session, header, *leaves, pick, unique, sortable / 2, numbers, indexRoot, notInOrder);
    if (notInOrder) {
      numbers = fromStart;
      no = buildFromRuns<N>(session, header, *leaves, pick, unique, sortable, numbers, indexRoot);
    }
    if (no) return unbuilt(no->why);
  }
  const std::optional<FreeListHead> leftFree =
      writeFreeList(*freeList, numbers.reused(), header.pageSize, header.usableSize(),
                    [&session, &header](std::uint32_t pgno, const std::uint8_t* page) {
                      return session.write(page, static_cast<std::size_t>(header.pageSize),
                                           static_cast<std::int64_t>(pgno - 1) * header.pageSize);
                    });
  if (!leftFree) return unbuilt("a page write failed");
  const std::uint32_t pages = numbers.last();
  const std::int64_t end = static_cast<std::int64_t>(pages) * header.pageSize;
  if (session.fileSize() > end && !session.truncate(end)) return unbuilt("the truncate failed");
  if (!session.sync()) return unbuilt("the sync failed");
  const AdoptedTree tree{
      .type = "index", .name = index.name, .table = "followers", .root = indexRoot, .sql = storedSql(index)};
  if (std::optional<std::string> no = adopt(session, header, pages, *leftFree, {tree})) return unbuilt(*no);
  return {true, ""};
}

}  // namespace

std::string storedSql(const IndexSql& index) {
  const std::string create = index.create;
  const std::size_t name = create.find(index.name);
  const bool unique = create.rfind("CREATE UNIQUE", 0) == 0;
  return std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + create.substr(name);
}

BuildResult buildIndex(const std::string& path, const IndexSql& index, const BuildOptions& options) {
  if (!provenOnThisSqlite()) return {false, std::string("SQLite ") + sqlite3_libversion()};
  // Out of memory or threads, the build lets go of what it took and CREATE
  // INDEX takes over; the next build writes over or cuts off any pages it
  // left past the end.
  try {
    if (&index == &kUniqueIndex) return build<3>(path, index, {kUser, kFollower, kRowid}, true, options);
    if (&index == &kUserIndex) return build<2>(path, index, {kUser, kRowid}, false, options);
    if (&index == &kFollowerIndex) return build<2>(path, index, {kFollower, kRowid}, false, options);
  } catch (const std::bad_alloc&) {
    return {false, "out of memory"};
  } catch (const std::system_error& e) {
    return {false, e.what()};
  }
  return {false, "an index it does not know"};
}

}  // namespace fgload::index_build
