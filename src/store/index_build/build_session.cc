#include "store/index_build/build_session.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <new>

#include "resolved_path.h"
#include "store/index_build/page_packing.h"
#include "store/index_build/table_check.h"

namespace fgload::index_build {

namespace {

// The first byte of a file that exists and is not empty.
std::optional<std::uint8_t> firstByte(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char byte = 0;
  if (!in.get(byte)) return std::nullopt;
  return static_cast<std::uint8_t>(byte);
}

}  // namespace

std::optional<std::string> sideFileFound(const std::string& path) {
  // SQLite names them after the resolved path: beside a linked database's target.
  const std::filesystem::path resolved = whereCreated(path);
  const std::string base = resolved.empty() ? path : resolved.string();
  if (firstByte(base + "-journal").value_or(0) != 0) return "a hot journal is present";
  if (firstByte(base + "-wal")) return "a WAL file is present";
  return std::nullopt;
}

BuildSession::~BuildSession() {
  if (hooked_) swapFailHook(standsInFor_.hook, standsInFor_.context);
  {
    std::lock_guard guard(fileMutex_);
    if (locked_ && file_ != nullptr) file_->pMethods->xUnlock(file_, SQLITE_LOCK_NONE);
  }
  db_.reset();
}

std::optional<std::string> BuildSession::take(DatabaseHeader& header) {
  if (walDatabase(path_)) return "a WAL database";
  if (std::optional<std::string> found = sideFileFound(path_)) return found;
  if (std::optional<std::string> no = open()) return no;
  if (std::optional<std::string> no = lock()) return no;
  if (std::optional<std::string> no = readHeader(header)) return no;
  if (fileSize() < static_cast<std::int64_t>(header.pageCount) * header.pageSize) {
    return "the file is shorter than its page count";
  }
  return std::nullopt;
}

std::optional<std::string> BuildSession::open() {
  if (vfs_.name() == nullptr) return "the VFS could not be registered";
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, vfs_.name());
  db_.reset(raw);
  if (rc != SQLITE_OK) return sqlite3_errstr(rc);
  // Waits in short sleeps, not on a core, and gives up at once on a stop.
  sqlite3_busy_handler(db_.get(), waitWhileBusy, &busy_);
  // The adoption's COMMIT is synced as the writer's are, the directory too.
  for (const char* sql : {"PRAGMA synchronous=EXTRA", "PRAGMA mmap_size=0", "PRAGMA cache_size=-4096"}) {
    if (Error err = execute(db_.get(), sql, site())) return *err;
  }
  if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file_) != SQLITE_OK || file_ == nullptr ||
      file_->pMethods == nullptr) {
    file_ = nullptr;
    return "no file handle";
  }
  standsInFor_ = swapFailHook(stop, this);
  hooked_ = true;
  return std::nullopt;
}

std::optional<std::string> BuildSession::lock() {
  std::lock_guard guard(fileMutex_);
  int rc = file_->pMethods->xLock(file_, SQLITE_LOCK_SHARED);
  if (rc == SQLITE_OK) {
    locked_ = true;
    rc = file_->pMethods->xLock(file_, SQLITE_LOCK_RESERVED);
  }
  if (rc != SQLITE_OK) return "another writer holds the database";
  return std::nullopt;
}

std::optional<std::string> BuildSession::readHeader(DatabaseHeader& header) {
  std::uint8_t bytes[kHeaderBytes];
  if (file_->pMethods->xRead(file_, bytes, kHeaderBytes, 0) != SQLITE_OK) return "header not readable";
  header = parseHeader(bytes);
  if (std::optional<std::string> why = unsupportedHeader(header)) return why;
  // Under the lock as well: the pager, seeing a lock in place, would not
  // roll such a journal back but write over it.
  return sideFileFound(path_);
}

std::int64_t BuildSession::fileSize() {
  sqlite3_int64 size = 0;
  if (file_->pMethods->xFileSize(file_, &size) != SQLITE_OK) return -1;
  return size;
}

void BuildSession::allowWrites(std::uint32_t committedPages, int pageSize, std::vector<std::uint32_t> freeLeaves) {
  std::lock_guard guard(fileMutex_);
  std::sort(freeLeaves.begin(), freeLeaves.end());
  committedPages_ = committedPages;
  pageSize_ = pageSize;
  lockBytePage_ = lockBytePage(pageSize);
  freeLeaves_ = std::move(freeLeaves);
  writable_ = true;
}

std::optional<std::string> BuildSession::refusedWrite() {
  std::lock_guard guard(fileMutex_);
  return refused_;
}

// Called with fileMutex_ held.
bool BuildSession::mayWrite(std::size_t size, std::int64_t offset) {
  if (!writable_) {
    refused_ = "a page written before its pages were known";
    return false;
  }
  if (offset < 0 || offset % pageSize_ != 0 || size % static_cast<std::size_t>(pageSize_) != 0) {
    refused_ = "a write not of whole pages";
    return false;
  }
  const auto first = static_cast<std::uint32_t>(offset / pageSize_ + 1);
  const auto count = static_cast<std::uint32_t>(size / static_cast<std::size_t>(pageSize_));
  for (std::uint32_t pgno = first; pgno < first + count; ++pgno) {
    if (pgno == lockBytePage_) {
      refused_ = "a write aimed at the lock-byte page";
      return false;
    }
    if (pgno <= committedPages_ && !std::binary_search(freeLeaves_.begin(), freeLeaves_.end(), pgno)) {
      refused_ = "a write aimed at page " + std::to_string(pgno) + ", which the committed file uses";
      return false;
    }
  }
  return true;
}

bool BuildSession::write(const std::uint8_t* bytes, std::size_t size, std::int64_t offset) {
  {
    std::lock_guard guard(fileMutex_);
    if (!mayWrite(size, offset)) return false;
  }
  // The unix VFS writes at most 128 KiB less one byte in one call.
  constexpr std::size_t kMostPerWrite = 64 << 10;
  for (std::size_t done = 0; done < size;) {
    const std::size_t part = std::min(kMostPerWrite, size - done);
    const auto at = offset + static_cast<std::int64_t>(done);
    std::lock_guard guard(fileMutex_);
    const int rc = file_->pMethods->xWrite(file_, bytes + done, static_cast<int>(part), at);
    if (rc != SQLITE_OK) {
      // A file-size limit fails a write as an I/O error; it is a full disk to the user.
      int error = 0;
      file_->pMethods->xFileControl(file_, SQLITE_FCNTL_LAST_ERRNO, &error);
      failedWrite_ = error == ENOSPC || error == EFBIG ? SQLITE_FULL : rc;
      return false;
    }
    done += part;
  }
  return true;
}

bool BuildSession::truncate(std::int64_t size) {
  std::lock_guard guard(fileMutex_);
  // Never into the committed pages, once they are known.
  if (writable_ && size < static_cast<std::int64_t>(committedPages_) * pageSize_) {
    refused_ = "a truncate into the committed pages";
    return false;
  }
  return file_->pMethods->xTruncate(file_, size) == SQLITE_OK;
}

void BuildSession::releaseLockToPager() {
  std::lock_guard guard(fileMutex_);
  locked_ = false;
}

bool BuildSession::holdsLock() {
  std::lock_guard guard(fileMutex_);
  return locked_;
}

// A statement still running is interrupted, and a COMMIT waiting for readers
// gives up; the connection's mutex and the file's are then kept until the
// process has ended. A COMMIT already writing finishes first: the index is
// then adopted. The pager's ROLLBACK deletes its journal (one already synced
// puts page 1 back), and under SQLite's RESERVED lock, the session's or taken
// again here, no other writer can have grown the file: what lies past the
// pages its header counts is the build's, and is cut off.
void BuildSession::stop(void* context) {
  auto* session = static_cast<BuildSession*>(context);
  session->busy_.stopping.store(true);
  sqlite3* db = session->db_.get();
  sqlite3_interrupt(db);
  sqlite3_mutex_enter(sqlite3_db_mutex(db));
  session->fileMutex_.lock();
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_file* file = session->file_;
  const bool locked = file != nullptr && file->pMethods->xLock(file, SQLITE_LOCK_SHARED) == SQLITE_OK &&
                      file->pMethods->xLock(file, SQLITE_LOCK_RESERVED) == SQLITE_OK;
  bool hot = true;
  try {
    hot = locked && sideFileFound(session->path_).has_value();
  } catch (const std::bad_alloc&) {  // out of memory: the pages stay, for the next build
  }
  std::uint8_t bytes[kHeaderBytes];
  sqlite3_int64 size = 0;
  if (locked && !hot && file->pMethods->xRead(file, bytes, kHeaderBytes, 0) == SQLITE_OK &&
      file->pMethods->xFileSize(file, &size) == SQLITE_OK) {
    const DatabaseHeader header = parseHeader(bytes);
    const std::int64_t committed = static_cast<std::int64_t>(header.pageCount) * header.pageSize;
    if (header.pageCount != 0 && size > committed) file->pMethods->xTruncate(file, committed);
  }
  if (session->standsInFor_.hook != nullptr) session->standsInFor_.hook(session->standsInFor_.context);
}

}  // namespace fgload::index_build
