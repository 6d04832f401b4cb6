// Where SQLite writes its temporary files, and the index builder its spilled
// sort runs: the first writable directory SQLite looks at. Beneath both the
// store's handles and its error texts, which name it.
#pragma once

#include <string>

namespace fgload {

std::string temporaryDirectory();

}  // namespace fgload
