#include "store/sqlite_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "console.h"
#include "control_bytes.h"
#include "store/temporary_directory.h"
#include "sys_error.h"

namespace fgload {

namespace {

// SQLite opens its journal without following a link and never as a
// directory; either at the journal's name fails the first write as an
// opaque I/O error, or as the database that cannot be opened. The journal
// lies beside the database's resolved path.
std::string journalInTheWay(sqlite3* db, const SqliteSite& site) {
  const char* resolved = sqlite3_db_filename(db, "main");
  if (resolved == nullptr || *resolved == '\0') return "";
  const std::string journal = std::string(resolved) + "-journal";
  struct stat info {};
  if (::lstat(journal.c_str(), &info) != 0) return "";
  const char* what = S_ISDIR(info.st_mode) ? "is a directory" : S_ISLNK(info.st_mode) ? "is a symbolic link" : nullptr;
  if (what == nullptr) return "";
  // Named as the user knows the database, unless that is a link.
  struct stat database {};
  const std::string shown = ::lstat(std::string(site.path).c_str(), &database) == 0 && S_ISLNK(database.st_mode)
                                ? journal
                                : std::string(site.path) + "-journal";
  return "unable to open the database's journal " + escapeControlBytes(shown) + ": " + what;
}

std::string cannotOpen(int sys, const SqliteSite& site) {
  // SQLite's own text names neither the file nor why. Refused a new file,
  // it last tried to open it read-only, which says only that it is missing.
  const std::string path(site.path);
  int why = sys;
  struct stat info {};
  if (why == ENOENT && ::stat(path.c_str(), &info) != 0 && ::access(".", W_OK | X_OK) != 0) why = errno;
  return "unable to open database file " + escapeControlBytes(path) + (why != 0 ? ": " + describeErrno(why) : "");
}

}  // namespace

std::string sqliteError(sqlite3* db, int rc, const SqliteSite& site) {
  if (db == nullptr) return sqlite3_errstr(rc);
  const std::string message = sqlite3_errmsg(db);
  const int code = sqlite3_extended_errcode(db) & 0xff;
  const int sys = sqlite3_system_errno(db);
  if (code == SQLITE_CANTOPEN || code == SQLITE_IOERR) {
    if (std::string journal = journalInTheWay(db, site); !journal.empty()) return journal;
  }
  if (code == SQLITE_CANTOPEN) return cannotOpen(sys, site);
  // A file-size limit and a full disk both reach SQLite as a failed write.
  if (code == SQLITE_FULL || (code == SQLITE_IOERR && (sys == ENOSPC || sys == EFBIG || sys == EDQUOT))) {
    return diskFullError(site);
  }
  // The file's own state, which SQLite words without naming it.
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB || code == SQLITE_BUSY) {
    return message + " (" + escapeControlBytes(site.path) + ")";
  }
  return message;
}

std::string diskFullError(const SqliteSite& site) {
  std::string text = sqlite3_errstr(SQLITE_FULL);
  if (site.building != nullptr) {
    text += std::string(" (building ") + site.building + ": " + escapeControlBytes(site.path) +
            " or the sort's temporary files in " + escapeControlBytes(temporaryDirectory()) + ")";
  }
  return text;
}

std::string waitingForReadersNotice(std::string_view path) {
  return "waiting for other connections to " + escapeControlBytes(path) + " to finish their read transactions\n";
}

}  // namespace fgload
