// The writer task: owns the SQLite database "./<base name>.fg.db" and inserts
// the queued pairs, skipping pairs already stored, in transactions committed
// on every tick of the commit ticker and at the end.
#pragma once

#include <string>
#include <string_view>

#include "shared_types.h"

namespace fgload {

// The last element of a slash-separated path, trailing slashes ignored; "/"
// for a path of slashes only, "." for an empty one.
std::string baseName(std::string_view path);

// "./<base name>.fg.db": always in the current directory, used as a plain
// file name (never as a URI).
std::string databasePath(std::string_view filename);

// Runs until `users` is closed and drained; counts `wg` down when it
// finishes. Every failure stops the process through checkErr, which first
// rolls back the open transaction.
void writePairs(const std::string& filename, Latch& wg, PairQueue& users, Ticker& commitTimer);

}  // namespace fgload
