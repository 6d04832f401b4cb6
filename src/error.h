// The one error value that helpers return and tasks examine.
#pragma once

#include <optional>
#include <string>

namespace fgload {

// Empty when the operation succeeded, else the error's text.
using Error = std::optional<std::string>;

}  // namespace fgload
