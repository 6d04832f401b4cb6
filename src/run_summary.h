// The one line on standard error that ends a run: what was stored, what was
// skipped, what was wrong, so that a load that stored nothing is not silent.
#pragma once

#include <cstdint>
#include <string>

namespace fgload {

// "Summary: S pairs stored, D duplicates skipped, W wrong lines\n" for a run
// that read `lines` lines, of which `pairs` were pairs and `stored` of those
// were not stored already; before it, a warning when lines were read but
// none was a pair (a file separated by spaces, say, or by tabs with one more
// at the end of each line: `tabbedWrongLine`, some wrong line had tabs).
std::string runSummary(std::int64_t lines, std::int64_t pairs, std::int64_t stored, bool tabbedWrongLine = false);

}  // namespace fgload
