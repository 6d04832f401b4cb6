// The VFS a build's own connection opens the database through, so that
// SQLite's pager takes pages written past the file's committed end into one
// ordinary transaction.
//
// It passes everything on to the VFS that was the default when it was made
// (the fault VFS of the tests, when installed), and changes bytes only while
// armed, during the adopting BEGIN IMMEDIATE:
// - reads of the main database show the header's page count (bytes 28..31)
//   as zero, so that SQLite takes the page count from the file's size, as the
//   file format allows, and rewrites the field in its first write of page 1;
//   and its free list (bytes 32..39) as the one the build leaves;
// - the journal is written with the page count and free list before the
//   build: its header's original size and bytes 28..39 of its copy of page 1
//   (bytes the journal's checksum does not sample). A rollback, or the next
//   opener after a crash, so puts back page 1 exactly and cuts the file to
//   its committed end.
// patches() says how many of the two journal writes were seen; the caller
// adopts only when both were.
//
// One build's connection at a time, on one thread. The VFS is registered
// for the object's life under a name of its own; close the connection first.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "store/index_build/free_list.h"

namespace fgload::index_build {

class AdoptionVfs {
 public:
  AdoptionVfs();
  ~AdoptionVfs();
  AdoptionVfs(const AdoptionVfs&) = delete;
  AdoptionVfs& operator=(const AdoptionVfs&) = delete;

  // Empty when SQLite refused to register it.
  const char* name() const { return registered_ ? name_.c_str() : nullptr; }

  // `committedPages` and `committedFree`: the header's page count and free
  // list before the build; `adoptedFree`: the free list it leaves.
  void arm(std::uint32_t committedPages, int pageSize, FreeListHead committedFree, FreeListHead adoptedFree);
  void disarm() { state_.armed = false; }
  int patches() const { return state_.patches; }

  // What the file methods look at; public for them, not for callers.
  struct State {
    bool armed = false;
    std::uint32_t committedPages = 0;
    FreeListHead committedFree;
    FreeListHead adoptedFree;
    int pageSize = 0;
    sqlite3_int64 pageOneRecord = -1;  // the journal offset of page 1's record
    int patches = 0;
    sqlite3_vfs* base = nullptr;
  };

 private:
  sqlite3_vfs vfs_{};
  State state_;
  std::string name_;
  bool registered_ = false;
};

// Whether the journal's checksum of a page of `pageSize` leaves bytes 28..39 out.
bool checksumSkipsAdoptedFields(int pageSize);

}  // namespace fgload::index_build
