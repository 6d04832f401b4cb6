// Error texts for failed system calls: "OP PATH: description".
#pragma once

#include <string>
#include <string_view>

namespace fgload {

// The system's description of `errno` in lower case ("no such file or
// directory"), or "errno N" for a number without one.
std::string describeErrno(int errnum);

// "OP PATH: description", with the path exactly as the user wrote it.
std::string pathError(std::string_view op, std::string_view path, int errnum);

}  // namespace fgload
