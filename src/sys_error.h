// Error texts for failed system calls: "OP PATH: description".
#pragma once

#include <string>
#include <string_view>

namespace fgload {

// The system's description of `errno` in lower case ("no such file or
// directory"), or "errno N" for a number without one.
std::string describeErrno(int errnum);

// "OP PATH: description", with the path as the user wrote it, its control
// bytes shown as \xNN (escapeControlBytes), so that the text stays one line
// of plain text on a terminal.
std::string pathError(std::string_view op, std::string_view path, int errnum);

}  // namespace fgload
