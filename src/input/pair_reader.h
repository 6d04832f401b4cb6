// The reader task: cuts the input into lines, counts bytes and lines for the
// reporter, and queues the lines of exactly two tab-separated fields as pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "input/byte_source.h"
#include "shared_types.h"

namespace fgload {

// The longest line, as stored: without its newline and the carriage return
// before it.
inline constexpr std::size_t kMaxLineLength = 65535;
// The scanner's buffer holds the longest line with its CR and LF. Large reads
// from the start: a 17-byte line then costs a small share of a system call.
inline constexpr std::size_t kLineBuffer = kMaxLineLength + 2;

struct SplitResult {
  std::size_t advance = 0;
  bool hasLine = false;
  std::string_view line;  // points into the data given to the split
};

// The line split: a line ends at a newline, one carriage return before it is
// dropped; at the end of the data the rest is a last line. Adds `advance` to
// `pos` on every call, also when nothing is consumed.
SplitResult scanLinesCounting(std::string_view data, bool atEOF, Counter& pos);

// Cuts a byte source into lines through a buffer of kLineBuffer bytes. Lines are
// views into the buffer, valid until the next call of next(). `pos` counts
// the bytes cut into lines, or the file's bytes consumed when the source
// decodes the file.
class LineScanner {
 public:
  enum class Stop { None, End, ReadError, TooLong };

  LineScanner(ByteSource& source, Counter& pos);

  bool next(std::string_view& line);
  Stop stop() const { return stop_; }
  // Whether the line that next() gave last ended the data without a newline.
  bool lastLineUnterminated() const { return unterminated_; }
  const Error& readError() const { return readError_; }

 private:
  ByteSource& source_;
  Counter& pos_;
  Counter decodedBytes_{0};
  Counter* splitCounts_ = &pos_;  // where the splitter adds the bytes it consumes
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool sourceDone_ = false;  // end of data or read error: split with atEOF
  Stop stop_ = Stop::None;
  Error readError_;
  bool unterminated_ = false;
};

// The fields of a line when it has exactly two (one tab); false otherwise.
bool splitPair(std::string_view line, std::string_view& user, std::string_view& follower);

// "Wrong line: " a space, the line, a space, its length in bytes, a newline.
// Control characters in the line are shown as \xNN (escapeControlBytes); the
// length is that of the line as read.
std::string wrongLineMessage(std::string_view line);

// Pairs are handed to the queue in batches of at most this many, and before
// every read, so that a slow input (a pipe) does not hold pairs back. A
// batch thus holds at most the lines of one buffer (kLineBuffer bytes).
inline constexpr std::size_t kBatchPairs = 256;

// The reader's loop: reads `file` to its end or its first failure, queueing
// the pairs on `users` and passing every other line to `wrongLine`. Besides
// the full batches it puts here, FlushBeforeRead (pair_reader.cc) puts the
// batch so far before every read of `file`. A UTF-8 byte-order mark at the
// very start of the file is dropped. Returns the failure (a read error, an
// over-long line), if any. `lastLineUnterminated`, when given, is set to
// whether the data ended in a line without a newline; `tabbedWrongLine` to
// whether a line passed to `wrongLine` had a tab (more than one, then).
Error queuePairs(ByteSource& file, Counter& pos, Counter& counter, PairQueue& users,
                 void (*wrongLine)(std::string_view line), bool* lastLineUnterminated = nullptr,
                 bool* tabbedWrongLine = nullptr);

// The warning line for an input `name` whose last line, `line`, had no
// newline: it is read as it is, but the input may have been cut mid-line.
std::string unterminatedLineWarning(std::string_view name, std::int64_t line);

// After the whole file was read: a warning line when fewer bytes were read
// (`read`) than the file held at the start (`total`), as when it shrank
// meanwhile; empty otherwise.
std::string shrinkWarning(std::string_view name, std::int64_t read, std::int64_t total);

// The reader task: queuePairs with "Wrong line: " messages on standard
// output; then closes `users`, prints "Done with file" and counts `wg` down. A
// read error or an over-long line stops the process through checkErr.
// `sized`: the file has a size to be read whole (a regular file). Without one
// (a pipe: `head -c N file | fgload /dev/stdin`), plain input whose last line
// has no newline may have been cut mid-line, and a warning says so on
// standard error; a decoder has checked the end of its stream already.
// `tabbedWrongLine` is set when a wrong line had tabs (more than one), for
// the run's summary; it is read after `wg` has counted down.
void readPairs(Latch& wg, ByteSource& file, Counter& pos, Counter& counter, PairQueue& users, bool sized,
               bool& tabbedWrongLine);

}  // namespace fgload
