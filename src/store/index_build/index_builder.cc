#include "store/index_build/index_builder.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <new>
#include <system_error>
#include <vector>

#include "console.h"
#include "store/database.h"
#include "store/followers_table.h"
#include "store/index_build/adoption_vfs.h"
#include "store/index_build/build_session.h"
#include "store/index_build/database_header.h"
#include "store/index_build/free_list.h"
#include "store/index_build/index_tree.h"
#include "store/index_build/parallel_sort.h"
#include "store/index_build/sorted_runs.h"
#include "store/index_build/streamed_tree.h"
#include "store/index_build/table_pages.h"
#include "store/index_build/tree_sink.h"
#include "store/sqlite_error.h"

namespace fgload::index_build {

namespace {

// Pages encoded at once, then written in one pass: 4 MiB at 4 KiB pages.
constexpr std::size_t kPagesPerChunk = 1024;
// The entries and what their sort and layout take beside them; a table that
// needs more is sorted in runs spilled to disk.
constexpr std::size_t kMemoryBudget = 680ull << 20;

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
  if (seen != std::vector<std::string>{"user", "follower"}) return Unbuilt{"not the followers table"};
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
bool writePages(TreeSink<N>& sink, const IndexTree<N>& tree, int pageSize) {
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
        if (!sink.write(tree.pageNumber(level, first + i), &buffer[i * bytes], j - i)) return false;
        i = j;
      }
    }
  }
  return true;
}

// BEGIN IMMEDIATE under the armed VFS takes the pages into the transaction;
// then the schema row, the schema cookie as CREATE INDEX sets it, COMMIT.
std::optional<Unbuilt> adopt(BuildSession& session, const DatabaseHeader& header, std::uint32_t pages,
                             FreeListHead freeList, const IndexSql& index, std::uint32_t root) {
  sqlite3* db = session.db();
  const SqliteSite site = session.site();
  session.vfs().arm(header.pageCount, header.pageSize, {header.firstFreeTrunk, header.freePages}, freeList);
  const Error begun = execute(db, "BEGIN IMMEDIATE", site);
  session.vfs().disarm();
  session.handOverLock();
  if (begun) return Unbuilt{*begun};
  auto giveUp = [db](std::string why) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return Unbuilt{std::move(why)};
  };
  if (session.vfs().patches() != 2) return giveUp("the journal was not written as expected");
  std::int64_t pageCount = 0;
  if (queryInt(db, "PRAGMA page_count", pageCount, site) || pageCount != static_cast<std::int64_t>(pages)) {
    return giveUp("page count not adopted");
  }
  std::int64_t freePages = 0;
  if (queryInt(db, "PRAGMA freelist_count", freePages, site) ||
      freePages != static_cast<std::int64_t>(freeList.pages)) {
    return giveUp("free list not adopted");
  }
  std::int64_t schemaVersion = 0;
  if (queryInt(db, "PRAGMA schema_version", schemaVersion, site) ||
      schemaVersion != static_cast<std::int64_t>(header.schemaCookie)) {
    return giveUp("the schema changed");
  }
  if (Error err = execute(db, "PRAGMA writable_schema=ON", site)) return giveUp(*err);
  Statement row;
  if (Error err = prepare(db,
                          "INSERT INTO sqlite_schema (type, name, tbl_name, rootpage, sql) "
                          "VALUES ('index', ?, 'followers', ?, ?)",
                          row, site)) {
    return giveUp(*err);
  }
  const std::string sql = storedSql(index);
  sqlite3_bind_text(row.get(), 1, index.name, -1, SQLITE_STATIC);
  sqlite3_bind_int64(row.get(), 2, root);
  sqlite3_bind_text(row.get(), 3, sql.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(row.get()) != SQLITE_DONE) return giveUp(sqlite3_errmsg(db));
  row.reset();
  const std::string cookie = "PRAGMA schema_version=" + std::to_string(header.schemaCookie + 1);
  if (Error err = execute(db, cookie.c_str(), site)) return giveUp(*err);
  if (Error err = execute(db, "PRAGMA writable_schema=OFF", site)) return giveUp(*err);
  // The COMMIT that ends the build waits for readers however long, as the
  // writer's own do: a reader left open must not cost the build. A stop
  // meanwhile rolls the build back (BuildSession) and ends the process.
  for (bool said = false;;) {
    const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return std::nullopt;
    // Stopping, no new try: it would keep the stop from the connection.
    if (rc != SQLITE_BUSY || session.stopping()) return giveUp(sqlite3_errmsg(db));
    if (!said) {
      writeErr(waitingForReadersNotice(session.path()));
      said = true;
    }
  }
}

// The end of the chunk of leaves from `first` that holds at most `entries`
// rows (at least one leaf).
std::size_t chunkEnd(const TableLeaves& leaves, std::size_t first, std::size_t entries) {
  std::size_t end = first + 1;
  while (end < leaves.pages.size() && leaves.starts[end + 1] - leaves.starts[first] <= entries) ++end;
  return end;
}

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
  TreeSink<N> sink(session, header.pageSize, unique);
  StreamedTree<N> tree(header.pageSize, header.usableSize(), numbers,
                       [&sink](std::uint32_t pgno, const std::uint8_t* bytes) { return sink.add(pgno, bytes); });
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
      if (!sink.admit(entry) || !tree.add(entry)) return Unbuilt{sink.why()};
    }
    if (!chunk.empty()) previous = chunk.back();
    chunk.swap(carry);
  }
  if (!tree.finish() || !sink.flush()) return Unbuilt{sink.why()};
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
  TreeSink<N> sink(session, header.pageSize, unique);
  StreamedTree<N> tree(header.pageSize, header.usableSize(), numbers,
                       [&sink](std::uint32_t pgno, const std::uint8_t* bytes) { return sink.add(pgno, bytes); });
  const bool merged = mergeRuns<N>(runs, [&](const Entry<N>& entry) { return sink.admit(entry) && tree.add(entry); });
  if (!merged) return Unbuilt{sink.refused() ? sink.why() : "a sort run could not be read, or a page write failed"};
  if (!tree.finish() || !sink.flush()) return Unbuilt{sink.why()};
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
  const auto reusable = static_cast<std::ptrdiff_t>(reusableLeaves(*freeList, header.usableSize()));
  PageNumbers numbers(header.pageCount, header.pageSize,
                      std::vector<std::uint32_t>(freeList->leaves.begin(), freeList->leaves.begin() + reusable));
  std::uint32_t indexRoot = 0;
  TreeSink<N> sink(session, header.pageSize, unique);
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
    if (!sink.admit(entries)) return unbuilt(sink.why());
    IndexTree<N> tree(entries, header.pageSize, header.usableSize());
    tree.number(numbers);
    if (!writePages(sink, tree, header.pageSize)) return unbuilt(sink.why());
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
                    [&sink](std::uint32_t pgno, const std::uint8_t* page) { return sink.write(pgno, page, 1); });
  if (!leftFree) return unbuilt(sink.why());
  const std::uint32_t pages = numbers.last();
  const std::int64_t end = static_cast<std::int64_t>(pages) * header.pageSize;
  if (session.fileSize() > end && !session.truncate(end)) return unbuilt("the truncate failed");
  if (!session.sync()) return unbuilt("the sync failed");
  if (std::optional<Unbuilt> no = adopt(session, header, pages, *leftFree, index, indexRoot)) return unbuilt(no->why);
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
