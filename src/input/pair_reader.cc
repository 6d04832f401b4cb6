#include "input/pair_reader.h"

#include <cstring>

#include "console.h"
#include "control_bytes.h"
#include "fail_fast.h"

namespace fgload {

namespace {

// The split itself, inlined into the scanner's loop: returned through the
// stack, its result cost the loop a stall on every line.
[[gnu::always_inline]] inline SplitResult splitCounting(std::string_view data, bool atEOF, Counter& pos) {
  SplitResult result;
  if (const void* nl = std::memchr(data.data(), '\n', data.size())) {
    std::size_t i = static_cast<std::size_t>(static_cast<const char*>(nl) - data.data());
    result.advance = i + 1;
    result.hasLine = true;
    result.line = data.substr(0, i);
  } else if (atEOF && !data.empty()) {
    result.advance = data.size();
    result.hasLine = true;
    result.line = data;
  }
  if (result.hasLine && !result.line.empty() && result.line.back() == '\r') result.line.remove_suffix(1);
  // The reader is the only writer of pos: a plain store is enough.
  pos.store(pos.load(std::memory_order_relaxed) + static_cast<std::int64_t>(result.advance), std::memory_order_relaxed);
  return result;
}

}  // namespace

SplitResult scanLinesCounting(std::string_view data, bool atEOF, Counter& pos) {
  return splitCounting(data, atEOF, pos);
}

LineScanner::LineScanner(ByteSource& source, Counter& pos) : source_(source), pos_(pos) {}

bool LineScanner::next(std::string_view& line) {
  if (stop_ != Stop::None) return false;
  for (;;) {
    if (end_ > start_ || sourceDone_) {
      std::string_view data(buffer_.data() + start_, end_ - start_);
      SplitResult split = splitCounting(data, sourceDone_, *splitCounts_);
      start_ += split.advance;
      if (split.hasLine && split.line.size() > kMaxLineLength) {
        // Refused, not cut: its bytes are not counted either.
        splitCounts_->store(splitCounts_->load(std::memory_order_relaxed) - static_cast<std::int64_t>(split.advance),
                            std::memory_order_relaxed);
        // The line comes before any read error that ended the data.
        readError_.reset();
        stop_ = Stop::TooLong;
        return false;
      }
      if (split.hasLine) {
        line = split.line;
        unterminated_ = sourceDone_ && start_ == end_ && buffer_[start_ - 1] != '\n';
        return true;
      }
    }
    if (sourceDone_) {
      stop_ = readError_ ? Stop::ReadError : Stop::End;
      return false;
    }
    // Make room: move the partial line to the front, or grow the buffer.
    if (start_ > 0 && (end_ == buffer_.size() || start_ > buffer_.size() / 2)) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buffer_.size()) {
      // Full without a newline: the line, its CR and LF cannot all fit.
      if (!buffer_.empty()) {
        stop_ = Stop::TooLong;
        return false;
      }
      buffer_.resize(kLineBuffer);
    }
    ReadResult got = source_.read(buffer_.data() + end_, buffer_.size() - end_);
    end_ += got.bytes;
    // A decoding source counts the file's bytes: pos runs ahead of the lines
    // by one buffer at most, and ends at the file's size exactly.
    if (std::int64_t consumed = source_.fileBytesConsumed(); consumed >= 0) {
      splitCounts_ = &decodedBytes_;
      pos_.store(consumed, std::memory_order_relaxed);
    }
    if (got.error) readError_ = std::move(got.error);
    if (got.end || readError_) sourceDone_ = true;
  }
}

bool splitPair(std::string_view line, std::string_view& user, std::string_view& follower) {
  // Lines are short: one pass over the bytes beats two calls of memchr.
  std::size_t tab = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\t') continue;
    if (tab != std::string_view::npos) return false;
    tab = i;
  }
  if (tab == std::string_view::npos) return false;
  user = line.substr(0, tab);
  follower = line.substr(tab + 1);
  return true;
}

std::string wrongLineMessage(std::string_view line) {
  std::string message = "Wrong line:  ";
  // The line may carry any bytes: none may act on the terminal.
  message += escapeControlBytes(line);
  message += ' ';
  message += std::to_string(line.size());
  message += '\n';
  return message;
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Hands the pending batch to the queue before the scanner reads, since the
// read may block.
class FlushBeforeRead : public ByteSource {
 public:
  FlushBeforeRead(ByteSource& inner, PairBatch& batch, PairQueue& users)
      : inner_(inner), batch_(batch), users_(users) {}
  ReadResult read(char* into, std::size_t capacity) override {
    users_.put(batch_);
    return inner_.read(into, capacity);
  }
  const std::string& name() const override { return inner_.name(); }
  std::int64_t fileBytesConsumed() const override { return inner_.fileBytesConsumed(); }

 private:
  ByteSource& inner_;
  PairBatch& batch_;
  PairQueue& users_;
};

void printWrongLine(std::string_view line) { writeOut(wrongLineMessage(line)); }

}  // namespace

Error queuePairs(ByteSource& file, Counter& pos, Counter& counter, PairQueue& users,
                 void (*wrongLine)(std::string_view line), bool* lastLineUnterminated, bool* tabbedWrongLine) {
  PairBatch batch;
  FlushBeforeRead source(file, batch, users);
  LineScanner scanner(source, pos);
  std::string_view line;
  std::int64_t lines = 0;
  bool tabbed = false;
  while (scanner.next(line)) {
    // Editors may save UTF-8 with a byte-order mark; it is not part of the
    // first user. pos has counted it already.
    if (lines == 0 && line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
    // The reader is the only writer of counter: a plain store is enough.
    counter.store(++lines, std::memory_order_relaxed);
    std::string_view user;
    std::string_view follower;
    if (splitPair(line, user, follower)) {
      batch.add(user, follower);
      if (batch.size() == kBatchPairs) users.put(batch);
    } else {
      tabbed = tabbed || line.find('\t') != std::string_view::npos;
      wrongLine(line);
    }
  }
  users.put(batch);
  if (tabbedWrongLine != nullptr) *tabbedWrongLine = tabbed;

  if (scanner.stop() == LineScanner::Stop::ReadError) return scanner.readError();
  if (scanner.stop() == LineScanner::Stop::TooLong) {
    std::string text = "read " + file.name() + ": line " + std::to_string(lines + 1) + " is longer than " +
                       std::to_string(kMaxLineLength) + " bytes";
    // Damaged compressed data can decode into a long run of garbage.
    if (file.fileBytesConsumed() >= 0) text += " (the input is compressed: it may be damaged)";
    return text;
  }
  if (lastLineUnterminated != nullptr) *lastLineUnterminated = scanner.lastLineUnterminated();
  return std::nullopt;
}

std::string unterminatedLineWarning(std::string_view name, std::int64_t line) {
  return "warning: read " + std::string(name) + ": the last line (line " + std::to_string(line) +
         ") had no newline (was the input cut short?)\n";
}

std::string shrinkWarning(std::string_view name, std::int64_t read, std::int64_t total) {
  if (read >= total) return "";
  return "warning: read " + std::string(name) + ": the file held " + std::to_string(total) +
         " bytes at the start, only " + std::to_string(read) + " were read (it shrank while being read)\n";
}

void readPairs(Latch& wg, ByteSource& file, Counter& pos, Counter& counter, PairQueue& users, bool sized,
               bool& tabbedWrongLine) {
  CountDown countDown{wg};

  // Stopping early would drop the rest of the file without a word.
  bool unterminated = false;
  checkErr(queuePairs(file, pos, counter, users, printWrongLine, &unterminated, &tabbedWrongLine));
  const bool decoded = file.fileBytesConsumed() >= 0;
  if (unterminated && !sized && !decoded) writeErr(unterminatedLineWarning(file.name(), counter.load()));
  users.close();
  writeOut("Done with file\n");
}

}  // namespace fgload
