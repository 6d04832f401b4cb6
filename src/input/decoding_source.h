// The input as the reader reads it: gzip, zstd, xz and bzip2 decompressed on
// the fly, UTF-16 and UTF-32 text and SQLite databases refused, anything else
// byte for byte. All of it runs on the reader's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/byte_source.h"
#include "input/input_kind.h"
#include "input/stream_decoder.h"

namespace fgload {

// Decompresses the stream in `file` with `decoder`: one member or several
// back to back. `leading` holds the file's first bytes, already read from
// `file` (and `fileEnded` whether that read reached its end). Reads of the
// file go through a 64 KiB buffer; a read returns at most `capacity` bytes, so
// memory stays bounded however far the data expands. A damaged or truncated
// stream, or bytes after the last member that start no new one, are a read
// error "read PATH: what the library found". `*file` must outlive this source.
class DecompressingSource : public ByteSource {
 public:
  DecompressingSource(ByteSource& file, std::unique_ptr<StreamDecoder> decoder, std::string_view leading,
                      bool fileEnded);
  ReadResult read(char* into, std::size_t capacity) override;
  const std::string& name() const override { return file_.name(); }
  std::int64_t fileBytesConsumed() const override { return consumed_; }

 private:
  Error refill();
  Error readError(std::string_view what) const;

  ByteSource& file_;
  std::unique_ptr<StreamDecoder> decoder_;
  std::vector<unsigned char> in_;
  std::size_t inStart_ = 0;  // in_[inStart_, inEnd_) awaits the decoder
  std::size_t inEnd_ = 0;
  bool fileEnded_;
  bool memberEnded_ = false;
  std::int64_t memberOutput_ = 0;  // bytes handed on since the member began
  bool finished_ = false;          // the end or an error was reported
  std::int64_t consumed_ = 0;      // the file's bytes the decoder has taken
};

// Recognises the input by its first bytes (input_kind.h), never by the
// file's name: a compressed stream is decompressed, a refused kind (UTF-16
// or UTF-32 text, a database) is a read error on the first read, and any
// other input is handed on exactly as `file` reads it, the first read
// included (it lands in the caller's buffer and is only looked at). `*file`
// must outlive this source.
class DecodingSource : public ByteSource {
 public:
  explicit DecodingSource(ByteSource& file) : file_(file) {}
  ReadResult read(char* into, std::size_t capacity) override;
  const std::string& name() const override { return file_.name(); }
  std::int64_t fileBytesConsumed() const override { return decoded_ ? decoded_->fileBytesConsumed() : -1; }

 private:
  ByteSource& file_;
  bool decided_ = false;
  bool refused_ = false;  // the kind is refused: the error was reported
  std::optional<DecompressingSource> decoded_;
  // The first bytes of plain input, when the first read had no room for
  // them, and how that read ended.
  std::string held_;
  bool heldEnd_ = false;
  Error heldError_;
};

}  // namespace fgload
