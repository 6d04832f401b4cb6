#include "store/stored_rows.h"

#include <optional>
#include <string>

#include "store/database.h"
#include "store/index_build/database_header.h"
#include "store/index_build/parallel_sort.h"
#include "store/index_build/table_pages.h"

namespace fgload {

namespace {

// The rows of the table at `root` counted from its leaves' headers; nothing
// where the file is not one the reader takes.
std::optional<std::int64_t> leafCells(sqlite3* db, std::int64_t root) {
  sqlite3_file* file = nullptr;
  if (root < 2 || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return std::nullopt;
  }
  std::uint8_t bytes[index_build::kHeaderBytes];
  if (file->pMethods->xRead(file, bytes, index_build::kHeaderBytes, 0) != SQLITE_OK) return std::nullopt;
  const index_build::DatabaseHeader header = index_build::parseHeader(bytes);
  if (index_build::unsupportedHeader(header)) return std::nullopt;
  std::string why;
  const std::optional<index_build::TableLeaves> leaves =
      index_build::listLeaves(file, header, static_cast<std::uint32_t>(root), index_build::builderThreads(), why);
  if (!leaves) return std::nullopt;
  return static_cast<std::int64_t>(leaves->rows());
}

}  // namespace

Error countStoredRows(sqlite3* db, const SqliteSite& site, std::int64_t& rows) {
  // The read transaction's shared lock keeps writers out while the file is
  // read behind the pager, and its start has rolled back any hot journal.
  if (Error err = execute(db, "BEGIN", site)) return err;
  std::int64_t root = 0;
  Error err =
      queryInt(db, "SELECT rootpage FROM sqlite_schema WHERE type = 'table' AND name = 'followers'", root, site);
  std::optional<std::int64_t> counted;
  if (!err) counted = leafCells(db, root);
  if (!err && !counted) err = queryInt(db, "SELECT count(*) FROM followers", rows, site);
  if (counted) rows = *counted;
  if (err) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  }
  return execute(db, "COMMIT", site);
}

}  // namespace fgload
