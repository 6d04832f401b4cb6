// zstd, xz and bzip2 files made for the tests with their libraries, as
// gzip_members.h makes gzip.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pack_pieces.h"

namespace fgload {

// zstd frames, with their content checksum (as the zstd tool writes them).
inline std::string zstd(std::string_view content, std::vector<std::size_t> cuts = {}, int level = 3) {
  return packPieces(content, std::move(cuts), [level](std::string_view piece) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    std::string frame(ZSTD_compressBound(piece.size()), '\0');
    const std::size_t size = ZSTD_compress2(cctx, frame.data(), frame.size(), piece.data(), piece.size());
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(size)) throw std::runtime_error("ZSTD_compress2 failed");
    frame.resize(size);
    return frame;
  });
}

// xz streams, with a CRC-64 check (xz's default).
inline std::string xz(std::string_view content, std::vector<std::size_t> cuts = {}, std::uint32_t preset = 6) {
  return packPieces(content, std::move(cuts), [preset](std::string_view piece) {
    std::string stream(lzma_stream_buffer_bound(piece.size()), '\0');
    std::size_t size = 0;
    if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(piece.data()),
                                piece.size(), reinterpret_cast<std::uint8_t*>(stream.data()), &size,
                                stream.size()) != LZMA_OK) {
      throw std::runtime_error("lzma_easy_buffer_encode failed");
    }
    stream.resize(size);
    return stream;
  });
}

// bzip2 streams, one after another as pbzip2 or cat writes them.
inline std::string bzip2(std::string_view content, std::vector<std::size_t> cuts = {}, int blockSize = 9) {
  return packPieces(content, std::move(cuts), [blockSize](std::string_view piece) {
    unsigned size = static_cast<unsigned>(piece.size() + piece.size() / 100 + 600);
    std::string stream(size, '\0');
    if (BZ2_bzBuffToBuffCompress(stream.data(), &size, const_cast<char*>(piece.data()),
                                 static_cast<unsigned>(piece.size()), blockSize, 0, 0) != BZ_OK) {
      throw std::runtime_error("BZ2_bzBuffToBuffCompress failed");
    }
    stream.resize(size);
    return stream;
  });
}

}  // namespace fgload
