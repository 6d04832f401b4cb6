// Standard output and standard error, unbuffered: each message goes out in
// one write, so lines from different threads never mix.
#pragma once

#include <string_view>

namespace fgload {

// Writes `text` to standard output. A reader that has gone ends the process
// through the fail-fast path, by SIGPIPE, unless SIGPIPE was inherited ignored.
void writeOut(std::string_view text);

// Writes `text` to standard error; failures are ignored.
void writeErr(std::string_view text);

}  // namespace fgload
