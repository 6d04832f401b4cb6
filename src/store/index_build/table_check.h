// What the build checks before it reads a page: that the file is no WAL
// database, and that the table is the loader's and the index not there yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "store/schema.h"

namespace fgload::index_build {

// Header bytes 18-19 of a WAL database: its pages may live in the log, and
// the build's VFS has no shared memory to open one with, so the build
// declines before its connection opens the file.
bool walDatabase(const std::string& path);

// Whether the table is the loader's: two columns, user and follower, both
// of integer affinity (a declared type containing INT), and `index` absent;
// sets the table's root page. What it is not, when it is not. It reads
// through a read-only connection of its own: a statement on the build's
// connection would drop the RESERVED lock taken by hand (BuildSession::lock).
std::optional<std::string> checkTable(const std::string& path, const IndexSql& index,
                                      std::chrono::milliseconds busyTimeout, std::uint32_t& root);

// Whether the table is the loader's own, as it creates it, with nothing that
// SQLite runs on an insert: no index and no trigger on it, which rows
// written as pages would pass by. What it is not, when it is not. Reads as
// checkTable does.
std::optional<std::string> checkPlainTable(const std::string& path, std::chrono::milliseconds busyTimeout);

}  // namespace fgload::index_build
