#include "store/index_build/index_builder.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <vector>

#include "store/database.h"
#include "store/index_build/adoption.h"
#include "store/index_build/build_session.h"
#include "store/index_build/database_header.h"
#include "store/index_build/free_list.h"
#include "store/index_build/index_tree.h"
#include "store/index_build/parallel_sort.h"
#include "store/index_build/sorted_runs.h"
#include "store/index_build/streamed_tree.h"
#include "store/index_build/table_check.h"
#include "store/index_build/table_pages.h"
#include "store/index_build/tree_sink.h"
#include "store/sqlite_error.h"
#include "store/temporary_directory.h"

namespace fgload::index_build {

namespace {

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
// is carried into the next. Sets `notInOrder` when the entries turn out
// otherwise (or one value's run outgrows half a chunk): the pages written by
// then are free leaves or past the committed end, nobody's until the
// adoption, and the caller's sort in spilled runs writes over them from the
// same page numbers.
template <std::size_t N>
std::optional<std::string> buildInOrder(BuildSession& session, const DatabaseHeader& header, const TableLeaves& leaves,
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
    if (!decodeLeaves<N>(session.file(), header, leaves, first, end, pick, builderThreads(), fresh, why)) {
      return why;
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
    if (!sink.admit(chunk) || !tree.add(chunk)) return sink.why();
    if (!chunk.empty()) previous = chunk.back();
    // The carried run moves to the front of the same chunk, which keeps its
    // memory: a new one would take its pages fresh from the kernel.
    chunk.assign(carry.begin(), carry.end());
  }
  if (!tree.finish() || !sink.flush()) return sink.why();
  root = tree.root();
  return std::nullopt;
}

// A table too large for its entries in memory: sorted runs of at most
// `runEntries` entries, each from consecutive leaves, spilled to SQLite's
// temporary directory, then merged into a streamed tree.
template <std::size_t N>
std::optional<std::string> buildFromRuns(BuildSession& session, const DatabaseHeader& header, const TableLeaves& leaves,
                                         const std::array<std::size_t, N>& pick, bool unique, std::size_t runEntries,
                                         PageNumbers& numbers, std::uint32_t& root) {
  const std::string directory = temporaryDirectory();
  std::vector<SpillFile> runs;
  {
    std::vector<Entry<N>> chunk;
    std::string why;
    for (std::size_t first = 0; first < leaves.pages.size();) {
      const std::size_t end = chunkEnd(leaves, first, runEntries);
      if (!decodeLeaves<N>(session.file(), header, leaves, first, end, pick, builderThreads(), chunk, why)) {
        return why;
      }
      parallelSort(chunk);
      runs.emplace_back();
      if (!runs.back().open(directory) || !runs.back().append(chunk.data(), chunk.size() * sizeof(Entry<N>))) {
        return "a sort run could not be written to " + directory;
      }
      first = end;
    }
  }
  TreeSink<N> sink(session, header.pageSize, unique);
  StreamedTree<N> tree(header.pageSize, header.usableSize(), numbers,
                       [&sink](std::uint32_t pgno, const std::uint8_t* bytes) { return sink.add(pgno, bytes); });
  // The merged entries go into the tree a batch at a time, laid out on every core.
  constexpr std::size_t kBatch = 1 << 20;
  std::vector<Entry<N>> batch;
  batch.reserve(kBatch);
  auto pass = [&] {
    const bool fine = sink.admit(batch) && tree.add(batch);
    batch.clear();
    return fine;
  };
  const bool merged = mergeRuns<N>(runs, [&](const Entry<N>& entry) {
    batch.push_back(entry);
    return batch.size() < kBatch || pass();
  });
  if (!merged || (!batch.empty() && !pass())) {
    return sink.refused() ? sink.why() : "a sort run could not be read, or a page write failed";
  }
  if (!tree.finish() || !sink.flush()) return sink.why();
  root = tree.root();
  return std::nullopt;
}

template <std::size_t N>
BuildResult build(const std::string& path, const IndexSql& index, const std::array<std::size_t, N>& pick, bool unique,
                  const BuildOptions& options) {
  BuildSession session(path, options.busyTimeout);
  DatabaseHeader header;
  if (std::optional<std::string> no = session.take(header)) return {false, *no};
  const std::int64_t committedBytes = static_cast<std::int64_t>(header.pageCount) * header.pageSize;
  // Pages a stopped build left past the committed end are cut off whenever this build does not adopt.
  auto unbuilt = [&](std::string why) {
    if (session.holdsLock() && session.fileSize() > committedBytes) session.truncate(committedBytes);
    // A refused write is the reason, whatever failed after it.
    if (std::optional<std::string> refused = session.refusedWrite()) why = std::move(*refused);
    return BuildResult{false, std::move(why)};
  };
  std::uint32_t root = 0;
  if (std::optional<std::string> no = checkTable(path, index, options.busyTimeout, root)) return unbuilt(*no);

  // Each entry also needs 2 bytes for its cell size; a sort not in place a
  // second copy and 2 bytes for its bucket.
  const std::size_t budget = options.memoryBytes != 0 ? options.memoryBytes : memoryBudget();
  const std::size_t holdable = budget / (sizeof(Entry<N>) + 2);
  const std::size_t sortable = std::max<std::size_t>(1, budget / (2 * sizeof(Entry<N>) + 4));
  std::string why;
  std::optional<TableLeaves> leaves = listLeaves(session.file(), header, root, builderThreads(), why);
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
  TreeSink<N> sink(session, header.pageSize, unique);
  std::vector<Entry<N>> entries;
  bool inMemory = false;
  if (leaves->rows() <= holdable) {
    if (!decodeLeaves<N>(session.file(), header, *leaves, 0, leaves->pages.size(), pick, builderThreads(), entries,
                         why)) {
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
    if (!writeTree(tree, header.pageSize, [&sink](std::uint32_t first, const std::uint8_t* bytes, std::size_t count) {
          return sink.write(first, bytes, count);
        })) {
      return unbuilt(sink.why());
    }
    indexRoot = tree.root();
  } else {
    const PageNumbers fromStart = numbers;
    bool notInOrder = false;
    std::optional<std::string> no =
        buildInOrder<N>(session, header, *leaves, pick, unique, sortable / 2, numbers, indexRoot, notInOrder);
    if (notInOrder) {
      numbers = fromStart;
      no = buildFromRuns<N>(session, header, *leaves, pick, unique, sortable, numbers, indexRoot);
    }
    if (no) return unbuilt(*no);
  }
  const std::optional<FreeListHead> leftFree =
      writeFreeList(*freeList, numbers.reused(), header.pageSize, header.usableSize(),
                    [&sink](std::uint32_t pgno, const std::uint8_t* page) { return sink.write(pgno, page, 1); });
  if (!leftFree) return unbuilt(sink.why());
  const std::uint32_t pages = numbers.last();
  const std::int64_t end = static_cast<std::int64_t>(pages) * header.pageSize;
  if (session.fileSize() > end && !session.truncate(end)) return unbuilt("the truncate failed");
  if (!session.sync()) return unbuilt("the sync failed");
  const AdoptedTree tree{
      .type = "index", .name = index.name, .table = "followers", .root = indexRoot, .sql = storedSql(index)};
  if (std::optional<std::string> no = adopt(session, header, pages, *leftFree, {tree}, options.commit)) {
    return unbuilt(*no);
  }
  return {true, ""};
}

}  // namespace

std::size_t memoryBudget() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMemoryBudget;
  return std::min<std::size_t>(kMemoryBudget, limit.rlim_cur / 3);
}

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
