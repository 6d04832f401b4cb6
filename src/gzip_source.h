// The input as the reader reads it: a gzip stream decompressed on the fly,
// anything else byte for byte. Both run on the reader's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "pair_reader.h"

namespace fgload {

// One inflate state for gzip streams, ended with its owner.
class InflateStream {
 public:
  InflateStream();
  ~InflateStream();
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
  z_stream& get() { return stream_; }
  // Set when zlib could not start the stream.
  const Error& initError() const { return initError_; }

 private:
  z_stream stream_{};
  Error initError_;
};

// Decompresses the gzip stream in `file`: one member or several back to back.
// `leading` holds the file's first bytes, already read from `file` (and
// `fileEnded` whether that read reached its end). Reads of the file go
// through a 64 KiB buffer; a read returns at most `capacity` bytes, so memory
// stays bounded however far the data inflates. A damaged or truncated stream,
// or bytes after the last member that start no new one, are a read error
// "read PATH: what zlib found". `*file` must outlive this source.
class GzipSource : public ByteSource {
 public:
  GzipSource(ByteSource& file, std::string_view leading, bool fileEnded);
  ReadResult read(char* into, std::size_t capacity) override;
  const std::string& name() const override { return file_.name(); }
  std::int64_t fileBytesConsumed() const override { return consumed_; }

 private:
  Error refill();
  Error readError(std::string_view what) const;

  ByteSource& file_;
  InflateStream inflate_;
  std::vector<unsigned char> in_;
  bool fileEnded_;
  bool memberEnded_ = false;
  bool finished_ = false;     // the end or an error was reported
  std::int64_t consumed_ = 0;  // the file's bytes inflate has taken
};

// Recognises a gzip stream by its first two bytes (1f 8b), never by the
// file's name, and decompresses it; any other input is handed on exactly as
// `file` reads it, the first read included (it lands in the caller's buffer
// and is only looked at). `*file` must outlive this source.
class GzipOrPlainSource : public ByteSource {
 public:
  explicit GzipOrPlainSource(ByteSource& file) : file_(file) {}
  ReadResult read(char* into, std::size_t capacity) override;
  const std::string& name() const override { return file_.name(); }
  std::int64_t fileBytesConsumed() const override { return gzip_ ? gzip_->fileBytesConsumed() : -1; }

 private:
  ByteSource& file_;
  bool decided_ = false;
  std::optional<GzipSource> gzip_;
  // The first bytes of plain input, when the first read had no room for
  // both, and how that read ended.
  std::string held_;
  bool heldEnd_ = false;
  Error heldError_;
};

}  // namespace fgload
