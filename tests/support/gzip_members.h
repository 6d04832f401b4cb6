// Gzip files made for the tests with zlib's deflate.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pack_pieces.h"

namespace fgload {

// `content` as gzip members, one per piece between the `cuts` (offsets into
// `content`, in any order). A zlib failure throws: the test or fuzz run fails.
inline std::string gzip(std::string_view content, std::vector<std::size_t> cuts = {},
                        int level = Z_DEFAULT_COMPRESSION) {
  return packPieces(content, std::move(cuts), [level](std::string_view piece) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
    std::string member(deflateBound(&z, piece.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    z.next_out = reinterpret_cast<Bytef*>(member.data());
    z.avail_out = static_cast<uInt>(member.size());
    const int result = deflate(&z, Z_FINISH);
    deflateEnd(&z);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish the member");
    member.resize(z.total_out);
    return member;
  });
}

}  // namespace fgload
