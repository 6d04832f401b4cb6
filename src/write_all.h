// One write loop for the descriptors every part writes to.
#pragma once

#include <string_view>

namespace fgload {

// Writes all of `text` to `fd`, again after an interrupted write; false when
// the descriptor cannot take more (EPIPE and the like, errno says which).
bool writeAll(int fd, std::string_view text);

}  // namespace fgload
