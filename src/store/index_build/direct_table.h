// A first load's rows written as the followers table's own pages, beside
// SQLite's pager, and adopted epoch by epoch: each adoption is one SQLite
// transaction (adoption.h) that gives the table a new root over every leaf
// written so far, the old interior pages going to the free list. Between
// adoptions the session holds SQLite's RESERVED lock, so no other writer
// starts and readers see the last adopted rows; new pages go only where no
// reader of the committed file looks (free leaves, past the committed end).
// A stop at any instant leaves the last adoption; the pages after it are cut
// off by the session or ignored, as SQLite ignores pages past its count.
//
// It takes what the index builder takes, and only an empty table of the
// loader's own integer columns: rows are appended with rowids from 1 on, as
// INSERT gives them to an empty table.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/commit_result.h"
#include "store/index_build/adoption.h"
#include "store/index_build/build_session.h"
#include "store/index_build/database_header.h"
#include "store/index_build/entry.h"
#include "store/index_build/free_list.h"
#include "store/index_build/page_packing.h"
#include "store/index_build/page_writer.h"
#include "store/index_build/table_tree.h"
#include "store/schema.h"

namespace fgload::index_build {

class DirectTable {
 public:
  DirectTable(const std::string& path, std::chrono::milliseconds busyTimeout);
  ~DirectTable();
  DirectTable(const DirectTable&) = delete;
  DirectTable& operator=(const DirectTable&) = delete;

  // Takes the table; why not, when its file or table is not one it takes.
  // Call with no transaction open on any connection of this process.
  std::optional<std::string> start();
  // The next row, its rowid the one after the last; false, with why(), when
  // a page write failed.
  bool add(std::int64_t user, std::int64_t follower);
  // Makes every row added so far the table's in one transaction, through
  // `commit` (see BuildOptions::commit); why not, when it did not: then the
  // rows since the last adoption are lost and the file as it was.
  std::optional<std::string> adopt(const CommitLoop& commit);
  // Takes the lock again after an adoption, for the rows to come; why not
  // (another writer came first, or changed the file).
  std::optional<std::string> resume();

  // Keeps each row added, for the indexes, while there are at most
  // `mostRows`; past that it lets them go, and the indexes are built from
  // the table after the last adoption.
  void keepRows(std::int64_t mostRows);
  bool keepsRows() const { return keeping_; }
  // Builds `index` (one of the loader's three) from the rows kept, into
  // pages that the next adopt() adopts with the table in one transaction:
  // no read of the table, and readers never see the table without the
  // indexes built so far. Why not, when it did not: then no index of this
  // table is adopted, and adopt() takes the table alone.
  std::optional<std::string> buildIndex(const IndexSql& index);

  std::int64_t rows() const { return rows_; }
  const std::string& why() const { return why_; }

 private:
  std::optional<std::string> beginEpoch();
  template <std::size_t N>
  std::optional<std::string> writeIndex(const IndexSql& index, UnsetEntries<N>& entries);
  void dropIndexes();
  bool writeLeaf();
  bool writePage(std::uint32_t pgno, const std::uint8_t* page);

  const std::string path_;
  const std::chrono::milliseconds busyTimeout_;
  std::unique_ptr<BuildSession> session_;
  DatabaseHeader header_;
  FreeList freeList_;
  std::optional<PageNumbers> numbers_;
  std::optional<TableLeaf> leaf_;
  std::uint32_t root_ = 0;            // the table's committed root
  std::vector<std::uint32_t> freed_;  // committed pages the next adoption frees: the old interior
  std::vector<TableChild> leaves_;    // every leaf of the table, in rowid order
  std::size_t adoptedLeaves_ = 0;     // leaves the last adoption took
  std::int64_t rows_ = 0;
  std::optional<PageWriter> writer_;
  // The rows kept: each row's follower, and where each run of equal users
  // begins, in rowid order (grouped input makes few).
  struct UserRun {
    std::int64_t user;
    std::int64_t first;  // its first row's index, from 0
  };
  bool keeping_ = false;
  std::int64_t mostKept_ = 0;
  std::vector<std::int64_t> keptFollowers_;
  std::vector<UserRun> keptUsers_;
  // The index trees written for the next adoption, and the page numbers as
  // they were before the first of them.
  std::vector<AdoptedTree> indexes_;
  std::optional<PageNumbers> beforeIndexes_;
  std::string why_;
};

}  // namespace fgload::index_build
