#include "store/index_build/adoption_vfs.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "store/index_build/big_endian.h"

namespace fgload::index_build {

namespace {

using State = AdoptionVfs::State;

constexpr int kPageCountOffset = 28;
constexpr int kFreeTrunkOffset = 32;
constexpr int kFreePagesOffset = 36;
constexpr int kAdoptedFieldsEnd = 40;
constexpr int kJournalOriginalSize = 16;
constexpr int kJournalHeaderBytes = 28;

enum class Kind { Database, Journal, Other };

// The base VFS's file follows this one in the memory SQLite gives us.
struct File {
  sqlite3_file base;
  State* state;
  Kind kind;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + realOffset()); }
  static constexpr std::size_t realOffset() { return (sizeof(File) + 15) & ~std::size_t{15}; }
};

File* asFile(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
sqlite3_file* realOf(sqlite3_file* file) { return asFile(file)->real(); }

int closeFile(sqlite3_file* file) { return realOf(file)->pMethods->xClose(realOf(file)); }

int readFile(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  File* f = asFile(file);
  const int rc = f->real()->pMethods->xRead(f->real(), buffer, amount, offset);
  if (rc == SQLITE_OK && f->kind == Kind::Database && f->state->armed && offset <= kPageCountOffset &&
      offset + amount >= kAdoptedFieldsEnd) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const auto at = [offset](int field) { return static_cast<std::size_t>(field - offset); };
    std::memset(bytes + at(kPageCountOffset), 0, 4);
    put4(bytes + at(kFreeTrunkOffset), f->state->adoptedFree.firstTrunk);
    put4(bytes + at(kFreePagesOffset), f->state->adoptedFree.pages);
  }
  return rc;
}

// The pager writes the journal's header at offset 0, then each record as its
// page number, the page and the checksum, three writes.
int writeFile(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  File* f = asFile(file);
  State& s = *f->state;
  if (f->kind != Kind::Journal || !s.armed) return f->real()->pMethods->xWrite(f->real(), buffer, amount, offset);
  // No exception may cross SQLite's frames.
  std::vector<std::uint8_t> copy;
  try {
    copy.assign(static_cast<const std::uint8_t*>(buffer), static_cast<const std::uint8_t*>(buffer) + amount);
  } catch (const std::bad_alloc&) {
    return SQLITE_IOERR_NOMEM;
  }
  if (offset == 0 && amount >= kJournalHeaderBytes) {
    put4(&copy[kJournalOriginalSize], s.committedPages);
    ++s.patches;
  } else if (amount == 4 && get4(copy.data()) == 1) {
    s.pageOneRecord = offset;
  } else if (s.pageOneRecord >= 0 && offset == s.pageOneRecord + 4 && amount == s.pageSize) {
    put4(&copy[kPageCountOffset], s.committedPages);
    put4(&copy[kFreeTrunkOffset], s.committedFree.firstTrunk);
    put4(&copy[kFreePagesOffset], s.committedFree.pages);
    ++s.patches;
  }
  return f->real()->pMethods->xWrite(f->real(), copy.data(), amount, offset);
}

int truncateFile(sqlite3_file* file, sqlite3_int64 size) {
  return realOf(file)->pMethods->xTruncate(realOf(file), size);
}
int syncFile(sqlite3_file* file, int flags) { return realOf(file)->pMethods->xSync(realOf(file), flags); }
int fileSize(sqlite3_file* file, sqlite3_int64* size) { return realOf(file)->pMethods->xFileSize(realOf(file), size); }
int lockFile(sqlite3_file* file, int level) { return realOf(file)->pMethods->xLock(realOf(file), level); }
int unlockFile(sqlite3_file* file, int level) { return realOf(file)->pMethods->xUnlock(realOf(file), level); }
int checkReserved(sqlite3_file* file, int* out) {
  return realOf(file)->pMethods->xCheckReservedLock(realOf(file), out);
}
int controlFile(sqlite3_file* file, int op, void* arg) {
  return realOf(file)->pMethods->xFileControl(realOf(file), op, arg);
}
int sectorSize(sqlite3_file* file) { return realOf(file)->pMethods->xSectorSize(realOf(file)); }
int deviceCharacteristics(sqlite3_file* file) { return realOf(file)->pMethods->xDeviceCharacteristics(realOf(file)); }

// Version 1: no shared memory (no WAL) and no memory mapping, so that every
// read of page 1 comes through readFile.
constexpr sqlite3_io_methods kMethods = {
    1,          closeFile,     readFile,    writeFile,  truncateFile,          syncFile, fileSize, lockFile,
    unlockFile, checkReserved, controlFile, sectorSize, deviceCharacteristics, nullptr,  nullptr,  nullptr,
    nullptr,    nullptr,       nullptr,
};

sqlite3_vfs* baseOf(sqlite3_vfs* vfs) { return static_cast<State*>(vfs->pAppData)->base; }

int openFile(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  File* f = asFile(file);
  f->state = static_cast<State*>(vfs->pAppData);
  f->kind = (flags & SQLITE_OPEN_MAIN_DB) != 0        ? Kind::Database
            : (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0 ? Kind::Journal
                                                      : Kind::Other;
  sqlite3_vfs* base = baseOf(vfs);
  const int rc = base->xOpen(base, name, f->real(), flags, outFlags);
  // SQLite calls xClose only when pMethods is set.
  f->base.pMethods = f->real()->pMethods != nullptr ? &kMethods : nullptr;
  return rc;
}

int deleteFile(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return baseOf(vfs)->xDelete(baseOf(vfs), name, syncDir);
}
int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return baseOf(vfs)->xAccess(baseOf(vfs), name, flags, out);
}
int fullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return baseOf(vfs)->xFullPathname(baseOf(vfs), name, size, out);
}
int randomness(sqlite3_vfs* vfs, int size, char* out) { return baseOf(vfs)->xRandomness(baseOf(vfs), size, out); }
int vfsSleep(sqlite3_vfs* vfs, int micros) { return baseOf(vfs)->xSleep(baseOf(vfs), micros); }
int currentTime(sqlite3_vfs* vfs, double* out) { return baseOf(vfs)->xCurrentTime(baseOf(vfs), out); }
int lastError(sqlite3_vfs* vfs, int size, char* out) {
  return baseOf(vfs)->xGetLastError != nullptr ? baseOf(vfs)->xGetLastError(baseOf(vfs), size, out) : 0;
}
int currentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) { return baseOf(vfs)->xCurrentTimeInt64(baseOf(vfs), out); }

}  // namespace

bool checksumSkipsAdoptedFields(int pageSize) {
  // The pager sums every 200th byte from the page's end down, above offset 0.
  for (int i = pageSize - 200; i > 0; i -= 200) {
    if (i >= kPageCountOffset && i < kAdoptedFieldsEnd) return false;
  }
  return true;
}

AdoptionVfs::AdoptionVfs() {
  state_.base = sqlite3_vfs_find(nullptr);
  if (state_.base == nullptr || state_.base->iVersion < 2) return;
  static std::atomic<unsigned> made{0};
  name_ = "fgload-adopt-" + std::to_string(made++);
  vfs_.iVersion = 2;
  vfs_.szOsFile = static_cast<int>(File::realOffset()) + state_.base->szOsFile;
  vfs_.mxPathname = state_.base->mxPathname;
  vfs_.zName = name_.c_str();
  vfs_.pAppData = &state_;
  vfs_.xOpen = openFile;
  vfs_.xDelete = deleteFile;
  vfs_.xAccess = vfsAccess;
  vfs_.xFullPathname = fullPathname;
  vfs_.xRandomness = randomness;
  vfs_.xSleep = vfsSleep;
  vfs_.xCurrentTime = currentTime;
  vfs_.xGetLastError = lastError;
  vfs_.xCurrentTimeInt64 = currentTimeInt64;
  registered_ = sqlite3_vfs_register(&vfs_, 0) == SQLITE_OK;
}

AdoptionVfs::~AdoptionVfs() {
  if (registered_) sqlite3_vfs_unregister(&vfs_);
}

void AdoptionVfs::arm(std::uint32_t committedPages, int pageSize, FreeListHead committedFree,
                      FreeListHead adoptedFree) {
  state_.committedPages = committedPages;
  state_.committedFree = committedFree;
  state_.adoptedFree = adoptedFree;
  state_.pageSize = pageSize;
  state_.pageOneRecord = -1;
  state_.patches = 0;
  state_.armed = true;
}

}  // namespace fgload::index_build
