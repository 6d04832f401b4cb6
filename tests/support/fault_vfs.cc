#include "fault_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace fgtest {
namespace {

constexpr std::int64_t kSector = 512;

// One write or truncate since the file's last sync, with what it replaced.
struct Change {
  bool truncate = false;
  std::int64_t offset = 0;  // a truncate's new size
  std::int64_t sizeBefore = 0;
  std::string before;  // the bytes it overwrote or cut off
  std::string after;   // a write's bytes, kept only for a torn cut
};

struct Unsynced {
  std::int64_t syncedSize = 0;
  std::vector<Change> changes;
};

// A name made or deleted since its directory's last sync, and what a power
// cut leaves there: nothing, or the file it named then, as at its last sync.
struct Name {
  bool durable = false;
  std::string bytes;
};

// The wrapper's file; the real VFS's file follows it in the same block.
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::string* path;  // owned; null for unnamed temporary files
  bool counted;
  // A journal or WAL that this open may have made: as the unix VFS does, its
  // first sync syncs the directory too.
  bool syncsDirectory;
};

constexpr int kRealOffset = (sizeof(FaultFile) + 7) / 8 * 8;

struct State {
  std::mutex mutex;
  bool installed = false;  // guarded by mutex, as everything below
  FaultPlan plan;
  std::int64_t writes = 0;
  std::map<std::string, Unsynced> files;
  std::map<std::string, Name> names;  // PowerLoss only
  sqlite3_vfs* real = nullptr;
  sqlite3_vfs vfs{};
};

// Never destroyed: connections may still be open while the process exits.
State& state() {
  static State* instance = new State;
  return *instance;
}

sqlite3_file* realOf(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }

std::int64_t sizeOf(sqlite3_file* real) {
  sqlite3_int64 size = 0;
  real->pMethods->xFileSize(real, &size);
  return size;
}

std::string readRange(sqlite3_file* real, std::int64_t from, std::int64_t to) {
  std::string bytes;
  if (to <= from) return bytes;
  bytes.resize(static_cast<std::size_t>(to - from));
  real->pMethods->xRead(real, bytes.data(), static_cast<int>(bytes.size()), from);
  return bytes;
}

Unsynced& unsyncedOf(State& s, FaultFile* file) {
  auto [it, fresh] = s.files.try_emplace(*file->path);
  // What a file held before its first write here counts as on the disk.
  if (fresh) it->second.syncedSize = sizeOf(file->real);
  return it->second;
}

// A file's bytes on the disk, changed with plain system calls.
struct DiskImage {
  int fd;
  void write(const std::string& bytes, std::int64_t offset, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::pwrite(fd, bytes.data() + done, length - done, offset + static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  void resize(std::int64_t size) {
    if (::ftruncate(fd, size) != 0) std::abort();
  }
};

// A copy of a file's bytes in memory.
struct MemoryImage {
  std::string bytes;
  void write(const std::string& from, std::int64_t offset, std::size_t length) {
    auto at = static_cast<std::size_t>(offset);
    if (bytes.size() < at + length) bytes.resize(at + length);
    bytes.replace(at, length, from, 0, length);
  }
  void resize(std::int64_t size) { bytes.resize(static_cast<std::size_t>(size)); }
};

// Puts back what each unsynced write or truncate replaced, newest first, and
// the size at the last sync.
template <class Image>
void undoUnsynced(const Unsynced& unsynced, Image& image) {
  for (auto change = unsynced.changes.rbegin(); change != unsynced.changes.rend(); ++change) {
    if (change->truncate) {
      image.resize(change->sizeBefore);
      image.write(change->before, change->offset, change->before.size());
    } else {
      image.write(change->before, change->offset, change->before.size());
      image.resize(change->sizeBefore);
    }
  }
  image.resize(unsynced.syncedSize);
}

// A third each of the unsynced writes lost, kept, or kept up to a sector.
template <class Image>
void tearUnsynced(const Unsynced& unsynced, std::mt19937_64& chance, Image& image) {
  for (const Change& change : unsynced.changes) {
    switch (chance() % 3) {  // a third each: lost, kept, torn
      case 0:
        break;  // lost
      case 1:
        if (change.truncate) {
          image.resize(change.offset);
        } else {
          image.write(change.after, change.offset, change.after.size());
        }
        break;
      default:
        if (!change.truncate && !change.after.empty()) {
          auto sectors = (static_cast<std::int64_t>(change.after.size()) + kSector - 1) / kSector;
          auto kept = std::min<std::int64_t>(static_cast<std::int64_t>(chance() % sectors) * kSector,
                                             static_cast<std::int64_t>(change.after.size()));
          image.write(change.after, change.offset, static_cast<std::size_t>(kept));
        }
        break;
    }
  }
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Every name made or deleted in `directory` so far is on the disk now.
void syncDirectory(State& s, const std::string& directory) {
  std::erase_if(s.names, [&](const auto& name) { return directoryOf(name.first) == directory; });
}

// What a file about to be deleted holds as at its last sync; nullopt when
// there is no such file.
std::optional<std::string> durableBytes(State& s, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  MemoryImage image;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) image.bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (auto it = s.files.find(path); it != s.files.end()) undoUnsynced(it->second, image);
  return image.bytes;
}

// The power goes: each file goes back to its last sync, or with `tear` keeps
// some of its later writes, whole or cut at a sector; then each name made or
// deleted since its directory's last sync is undone, a deleted file coming
// back as at its last sync. Plain system calls: the process dies right
// after, so what this does to SQLite's locks is moot.
[[noreturn]] void cutPower(State& s) {
  std::mt19937_64 chance(s.plan.seed);
  for (auto& [path, unsynced] : s.files) {
    DiskImage image{::open(path.c_str(), O_RDWR)};
    if (image.fd < 0) std::abort();
    undoUnsynced(unsynced, image);
    if (s.plan.tear) tearUnsynced(unsynced, chance, image);
    ::close(image.fd);
  }
  for (auto& [path, name] : s.names) {
    if (!name.durable) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) std::abort();
      continue;
    }
    DiskImage image{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    if (image.fd < 0) std::abort();
    image.write(name.bytes, 0, name.bytes.size());
    ::close(image.fd);
  }
  ::raise(SIGKILL);
  std::abort();
}

// Counts a write or truncate of a counted file; true when it is the one.
bool countStrike(State& s) {
  ++s.writes;
  return s.plan.atWrite > 0 && s.writes == s.plan.atWrite;
}

int faultClose(sqlite3_file* file) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  int rc = f->real->pMethods->xClose(f->real);
  delete f->path;
  f->path = nullptr;
  return rc;
}

int faultRead(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset) {
  return realOf(file)->pMethods->xRead(realOf(file), into, amount, offset);
}

int faultWrite(sqlite3_file* file, const void* from, int amount, sqlite3_int64 offset) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  sqlite3_file* real = f->real;
  if (!f->counted) return real->pMethods->xWrite(real, from, amount, offset);
  State& s = state();
  std::lock_guard lock(s.mutex);
  bool strike = countStrike(s);
  if (strike && s.plan.mode == FaultPlan::Mode::Kill) {
    real->pMethods->xWrite(real, from, amount / 2, offset);
    ::raise(SIGKILL);
  }
  if (s.plan.mode == FaultPlan::Mode::PowerLoss) {
    Unsynced& unsynced = unsyncedOf(s, f);
    Change change;
    change.offset = offset;
    change.sizeBefore = sizeOf(real);
    change.before = readRange(real, offset, std::min<std::int64_t>(offset + amount, change.sizeBefore));
    if (s.plan.tear) change.after.assign(static_cast<const char*>(from), static_cast<std::size_t>(amount));
    unsynced.changes.push_back(std::move(change));
  }
  int rc = real->pMethods->xWrite(real, from, amount, offset);
  if (strike && s.plan.mode == FaultPlan::Mode::PowerLoss) cutPower(s);
  return rc;
}

int faultTruncate(sqlite3_file* file, sqlite3_int64 size) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  sqlite3_file* real = f->real;
  if (!f->counted) return real->pMethods->xTruncate(real, size);
  State& s = state();
  std::lock_guard lock(s.mutex);
  bool strike = countStrike(s);
  if (strike && s.plan.mode == FaultPlan::Mode::Kill) ::raise(SIGKILL);
  if (s.plan.mode == FaultPlan::Mode::PowerLoss) {
    Unsynced& unsynced = unsyncedOf(s, f);
    Change change;
    change.truncate = true;
    change.offset = size;
    change.sizeBefore = sizeOf(real);
    change.before = readRange(real, size, change.sizeBefore);
    unsynced.changes.push_back(std::move(change));
  }
  int rc = real->pMethods->xTruncate(real, size);
  if (strike && s.plan.mode == FaultPlan::Mode::PowerLoss) cutPower(s);
  return rc;
}

int faultSync(sqlite3_file* file, int flags) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  if (f->counted) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.files.find(*f->path);
    if (it != s.files.end()) {
      it->second.changes.clear();
      it->second.syncedSize = sizeOf(f->real);
    }
    if (s.plan.mode == FaultPlan::Mode::PowerLoss) {
      if (f->syncsDirectory) syncDirectory(s, directoryOf(*f->path));
      f->syncsDirectory = false;
      return SQLITE_OK;
    }
  }
  return f->real->pMethods->xSync(f->real, flags);
}

int faultFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return realOf(file)->pMethods->xFileSize(realOf(file), size);
}
int faultLock(sqlite3_file* file, int level) { return realOf(file)->pMethods->xLock(realOf(file), level); }
int faultUnlock(sqlite3_file* file, int level) { return realOf(file)->pMethods->xUnlock(realOf(file), level); }
int faultCheckReservedLock(sqlite3_file* file, int* out) {
  return realOf(file)->pMethods->xCheckReservedLock(realOf(file), out);
}
int faultFileControl(sqlite3_file* file, int op, void* arg) {
  return realOf(file)->pMethods->xFileControl(realOf(file), op, arg);
}
int faultSectorSize(sqlite3_file* file) { return realOf(file)->pMethods->xSectorSize(realOf(file)); }
int faultDeviceCharacteristics(sqlite3_file* file) {
  return realOf(file)->pMethods->xDeviceCharacteristics(realOf(file));
}

// Shared memory and memory mapping exist from method versions 2 and 3.
int faultShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* real = realOf(file);
  if (real->pMethods->iVersion < 2) return SQLITE_IOERR;
  return real->pMethods->xShmMap(real, region, size, extend, out);
}
int faultShmLock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = realOf(file);
  if (real->pMethods->iVersion < 2) return SQLITE_IOERR;
  return real->pMethods->xShmLock(real, offset, n, flags);
}
void faultShmBarrier(sqlite3_file* file) {
  sqlite3_file* real = realOf(file);
  if (real->pMethods->iVersion >= 2) real->pMethods->xShmBarrier(real);
}
int faultShmUnmap(sqlite3_file* file, int deleteFlag) {
  sqlite3_file* real = realOf(file);
  if (real->pMethods->iVersion < 2) return SQLITE_OK;
  return real->pMethods->xShmUnmap(real, deleteFlag);
}
int faultFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  sqlite3_file* real = realOf(file);
  if (real->pMethods->iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return real->pMethods->xFetch(real, offset, amount, out);
}
int faultUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* real = realOf(file);
  if (real->pMethods->iVersion < 3) return SQLITE_OK;
  return real->pMethods->xUnfetch(real, offset, page);
}

const sqlite3_io_methods kMethods = {
    3,
    faultClose,
    faultRead,
    faultWrite,
    faultTruncate,
    faultSync,
    faultFileSize,
    faultLock,
    faultUnlock,
    faultCheckReservedLock,
    faultFileControl,
    faultSectorSize,
    faultDeviceCharacteristics,
    faultShmMap,
    faultShmLock,
    faultShmBarrier,
    faultShmUnmap,
    faultFetch,
    faultUnfetch,
};

sqlite3_vfs* realVfs() { return state().real; }

int faultOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  f->real->pMethods = nullptr;
  f->path = nullptr;
  f->counted = name != nullptr && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0;
  f->syncsDirectory =
      f->counted && (flags & SQLITE_OPEN_CREATE) != 0 && (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0;
  file->pMethods = nullptr;
  const bool existed = name != nullptr && ::access(name, F_OK) == 0;
  int rc = realVfs()->xOpen(realVfs(), name, f->real, flags, outFlags);
  // SQLite closes a file whose methods are set, even after a failed open.
  if (f->real->pMethods == nullptr) return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
  f->path = new std::string(name != nullptr ? name : "");
  file->pMethods = &kMethods;
  if (f->counted && !existed) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Made now: gone at a power cut until the directory is synced, unless
    // the name held a deleted file that would come back.
    if (s.plan.mode == FaultPlan::Mode::PowerLoss) s.names.try_emplace(*f->path);
  }
  return rc;
}

// As the unix VFS does, `syncDir` syncs the directory after the unlink.
int faultDelete(sqlite3_vfs*, const char* name, int syncDir) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.plan.mode != FaultPlan::Mode::PowerLoss) {
    s.files.erase(name);
    return realVfs()->xDelete(realVfs(), name, syncDir);
  }
  if (!s.names.contains(name)) {
    if (std::optional<std::string> bytes = durableBytes(s, name)) s.names[name] = Name{true, std::move(*bytes)};
  }
  s.files.erase(name);
  int rc = realVfs()->xDelete(realVfs(), name, 0);
  if (rc == SQLITE_OK && (syncDir & 1) != 0) syncDirectory(s, directoryOf(name));
  return rc;
}

int faultAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return realVfs()->xAccess(realVfs(), name, flags, out);
}
int faultFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return realVfs()->xFullPathname(realVfs(), name, size, out);
}
void* faultDlOpen(sqlite3_vfs*, const char* name) { return realVfs()->xDlOpen(realVfs(), name); }
void faultDlError(sqlite3_vfs*, int size, char* out) { realVfs()->xDlError(realVfs(), size, out); }
void (*faultDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return realVfs()->xDlSym(realVfs(), handle, symbol);
}
void faultDlClose(sqlite3_vfs*, void* handle) { realVfs()->xDlClose(realVfs(), handle); }
int faultRandomness(sqlite3_vfs*, int size, char* out) { return realVfs()->xRandomness(realVfs(), size, out); }
int faultSleep(sqlite3_vfs*, int micros) { return realVfs()->xSleep(realVfs(), micros); }
int faultCurrentTime(sqlite3_vfs*, double* out) { return realVfs()->xCurrentTime(realVfs(), out); }
int faultGetLastError(sqlite3_vfs*, int size, char* out) {
  return realVfs()->xGetLastError != nullptr ? realVfs()->xGetLastError(realVfs(), size, out) : 0;
}
int faultCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return realVfs()->xCurrentTimeInt64(realVfs(), out); }
int faultSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return realVfs()->xSetSystemCall(realVfs(), name, call);
}
sqlite3_syscall_ptr faultGetSystemCall(sqlite3_vfs*, const char* name) {
  return realVfs()->xGetSystemCall(realVfs(), name);
}
const char* faultNextSystemCall(sqlite3_vfs*, const char* name) { return realVfs()->xNextSystemCall(realVfs(), name); }

void build(State& s) {
  sqlite3_vfs* real = s.real;
  sqlite3_vfs& vfs = s.vfs;
  vfs.iVersion = std::min(real->iVersion, 3);
  vfs.szOsFile = kRealOffset + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  vfs.zName = "fgtest-fault";
  vfs.xOpen = faultOpen;
  vfs.xDelete = faultDelete;
  vfs.xAccess = faultAccess;
  vfs.xFullPathname = faultFullPathname;
  vfs.xDlOpen = faultDlOpen;
  vfs.xDlError = faultDlError;
  vfs.xDlSym = faultDlSym;
  vfs.xDlClose = faultDlClose;
  vfs.xRandomness = faultRandomness;
  vfs.xSleep = faultSleep;
  vfs.xCurrentTime = faultCurrentTime;
  vfs.xGetLastError = faultGetLastError;
  if (vfs.iVersion >= 2) vfs.xCurrentTimeInt64 = faultCurrentTimeInt64;
  if (vfs.iVersion >= 3) {
    vfs.xSetSystemCall = faultSetSystemCall;
    vfs.xGetSystemCall = faultGetSystemCall;
    vfs.xNextSystemCall = faultNextSystemCall;
  }
}

}  // namespace

void installFaultVfs(const FaultPlan& plan) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.installed) {
    s.real = sqlite3_vfs_find(nullptr);
    if (s.real == nullptr) std::abort();
    build(s);
    if (sqlite3_vfs_register(&s.vfs, 1) != SQLITE_OK) std::abort();
    s.installed = true;
  }
  s.plan = plan;
  s.writes = 0;
  s.files.clear();
  s.names.clear();
}

std::int64_t faultVfsWrites() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.writes;
}

void cutPowerNow() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  cutPower(s);
}

void resetFaultVfs() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.plan = FaultPlan{};
  s.writes = 0;
  s.files.clear();
  s.names.clear();
}

}  // namespace fgtest
