// Where a name leads once its symbolic links are followed, as SQLite
// resolves a database's name before it names the journal after it.
#pragma once

#include <filesystem>

namespace fgload {

// The file that opening `path` with O_CREAT would create or open: symbolic
// links in its last part followed (a dangling one too), its directory
// resolved. Empty when the directory cannot be resolved.
std::filesystem::path whereCreated(std::filesystem::path path);

}  // namespace fgload
