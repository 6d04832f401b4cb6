// Where a run's database lies: "./<base name of the input>.fg.db".
#pragma once

#include <string>
#include <string_view>

namespace fgload {

// The last element of a slash-separated path, trailing slashes ignored; "/"
// for a path of slashes only, "." for an empty one.
std::string baseName(std::string_view path);

// "./<base name>.fg.db": always in the current directory, used as a plain
// file name (never as a URI).
std::string databasePath(std::string_view filename);

}  // namespace fgload
