// The adoption of a written index: one ordinary SQLite transaction that
// takes the new pages and free list in (through the armed VFS) and adds the
// index's schema row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/index_build/build_session.h"
#include "store/index_build/database_header.h"
#include "store/index_build/free_list.h"
#include "store/schema.h"

namespace fgload::index_build {

// The file now `pages` long, its free list `freeList`, the index's root
// `root`; what went wrong, having adopted nothing, when it did not commit.
std::optional<std::string> adopt(BuildSession& session, const DatabaseHeader& header, std::uint32_t pages,
                                 FreeListHead freeList, const IndexSql& index, std::uint32_t root);

}  // namespace fgload::index_build
