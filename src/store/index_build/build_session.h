// A build's own connection to the database, through the adoption VFS, with
// SQLite's RESERVED lock taken on its file, and the file's bytes written
// beside the pager. While it lives it stands in for the process's fail hook:
// a stop (a signal, a failure on another thread) cuts off what the build
// wrote past the committed end and rolls its transaction back before the
// process ends, so that the file is as before the build, with no journal
// beside it. Closes the connection before the VFS goes.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fail_fast.h"
#include "store/busy_wait.h"
#include "store/database.h"
#include "store/index_build/adoption_vfs.h"
#include "store/index_build/database_header.h"
#include "store/sqlite_error.h"

namespace fgload::index_build {

// A journal beside the database that SQLite would roll back, or any WAL:
// what was found, nothing when neither is there. A journal whose first byte
// is zero (a transaction killed before its first sync) is ignored by SQLite,
// and the adoption's own journal overwrites it. Looked for where SQLite
// keeps them, beside the file a symbolic link leads to.
std::optional<std::string> sideFileFound(const std::string& path);

class BuildSession {
 public:
  // Each statement waits `busyTimeout` for a lock held elsewhere.
  BuildSession(const std::string& path, std::chrono::milliseconds busyTimeout) : path_(path) {
    busy_.timeout = busyTimeout;
  }
  ~BuildSession();
  BuildSession(const BuildSession&) = delete;
  BuildSession& operator=(const BuildSession&) = delete;

  // Each says why it failed, nothing when it did not.
  // All of what follows for a build or a direct load: declines a WAL
  // database or a hot journal before the connection opens the file (which
  // would roll the journal back), opens it, takes the lock, reads the header
  // into `header` and checks that the file holds the pages it counts.
  std::optional<std::string> take(DatabaseHeader& header);
  std::optional<std::string> open();
  // SQLite's RESERVED lock, taken on the connection's file while its pager
  // holds nothing: no other writer starts; readers go on. The pager finds it
  // in place when its BEGIN IMMEDIATE asks for it. No statement may run on
  // this connection until then: one that ended would drop the lock.
  std::optional<std::string> lock();
  // The header, under the lock.
  std::optional<std::string> readHeader(DatabaseHeader& header);

  std::int64_t fileSize();
  // Before the adoption a reader of the committed file, or its rollback,
  // must find every page it looks at as it was: the build may write only
  // the free list's leaves (free pages that hold no trunk) and pages past
  // the committed end, never the lock-byte page. Until this is called, and
  // for any other page after, write refuses and says why in refusedWrite.
  void allowWrites(std::uint32_t committedPages, int pageSize, std::vector<std::uint32_t> freeLeaves);
  bool write(const std::uint8_t* bytes, std::size_t size, std::int64_t offset);
  // Why a write was refused, once one was.
  std::optional<std::string> refusedWrite();
  // SQLite's code for the last write that failed (SQLITE_FULL for a full
  // disk), SQLITE_OK when none did.
  int failedWriteCode() const { return failedWrite_.load(); }
  bool truncate(std::int64_t size);
  bool sync() { return file_->pMethods->xSync(file_, SQLITE_SYNC_NORMAL) == SQLITE_OK; }

  sqlite3* db() { return db_.get(); }
  const std::string& path() const { return path_; }
  SqliteSite site() const { return {path_}; }
  // Reads through it may come from several threads: the VFS reads with pread.
  sqlite3_file* file() { return file_; }
  AdoptionVfs& vfs() { return vfs_; }
  // The pager holds the lock from BEGIN IMMEDIATE on; its COMMIT or ROLLBACK lets it go.
  void releaseLockToPager();
  bool holdsLock();
  // Whether the process is stopping: a stop has rolled the build back.
  bool stopping() const { return busy_.stopping.load(); }

 private:
  // The fail hook while the session lives; runs on the failing thread.
  static void stop(void* session);
  // Whether the pages at `offset` may be written; sets refused_ if not.
  bool mayWrite(std::size_t size, std::int64_t offset);

  const std::string path_;
  BusyWait busy_;
  AdoptionVfs vfs_;
  Database db_;
  sqlite3_file* file_ = nullptr;
  // Guards what follows, and every write and truncate of the file: a stop
  // keeps it until the process has ended.
  std::mutex fileMutex_;
  bool locked_ = false;
  bool writable_ = false;
  std::uint32_t committedPages_ = 0;
  int pageSize_ = 0;
  std::uint32_t lockBytePage_ = 0;
  std::vector<std::uint32_t> freeLeaves_;  // ascending
  std::optional<std::string> refused_;
  std::atomic<int> failedWrite_ = SQLITE_OK;
  FailHookSlot standsInFor_;
  bool hooked_ = false;
};

}  // namespace fgload::index_build
