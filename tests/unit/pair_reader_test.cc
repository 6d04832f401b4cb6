#include "input/pair_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "chunked_source.h"

namespace fgload {
namespace {

TEST(ScanLinesCounting, SplitsOneLinePerCall) {
  struct Case {
    std::string data;
    bool atEOF;
    std::size_t advance;
    bool hasLine;
    std::string line;
  };
  const Case cases[] = {
      {"", true, 0, false, ""},   // input finished
      {"", false, 0, false, ""},  // nothing yet
      {"12\t34\nnext", false, 6, true, "12\t34"},
      {"12\t34\r\nnext", false, 7, true, "12\t34"},  // CR before LF dropped, still counted
      {"a\r\r\n", false, 4, true, "a\r"},            // only one CR is dropped
      {"\n", false, 1, true, ""},                    // empty line
      {"partial", false, 0, false, ""},              // more data needed
      {"last", true, 4, true, "last"},               // last line without newline
      {"last\r", true, 5, true, "last"},
      {"\r", true, 1, true, ""},
      {"a\rb\n", false, 4, true, "a\rb"},  // CR inside a line stays
  };
  for (const Case& c : cases) {
    Counter pos{100};
    SplitResult got = scanLinesCounting(c.data, c.atEOF, pos);
    EXPECT_EQ(got.advance, c.advance) << "data: " << c.data;
    EXPECT_EQ(got.hasLine, c.hasLine) << "data: " << c.data;
    if (c.hasLine) {
      EXPECT_EQ(got.line, c.line) << "data: " << c.data;
    }
    EXPECT_EQ(pos.load(), 100 + static_cast<std::int64_t>(c.advance)) << "data: " << c.data;
  }
}

struct Scanned {
  std::vector<std::string> lines;
  LineScanner::Stop stop;
  std::int64_t pos;
  bool unterminated;
};

Scanned scanAll(const std::string& bytes, std::size_t chunk, bool failAtEnd = false) {
  ChunkedSource source(bytes, {chunk}, failAtEnd);
  Counter pos{0};
  LineScanner scanner(source, pos);
  Scanned result;
  std::string_view line;
  while (scanner.next(line)) result.lines.emplace_back(line);
  result.stop = scanner.stop();
  result.pos = pos.load();
  result.unterminated = scanner.lastLineUnterminated();
  return result;
}

TEST(LineScanner, YieldsTheSameLinesWhateverTheReadSizes) {
  const std::string input = "1\t2\r\n\n3\t4\nno tab\nlast\r";
  const std::vector<std::string> expected = {"1\t2", "", "3\t4", "no tab", "last"};
  for (std::size_t chunk : {1, 2, 3, 7, 4096, 100000}) {
    Scanned got = scanAll(input, chunk);
    EXPECT_EQ(got.lines, expected) << "chunk " << chunk;
    EXPECT_EQ(got.stop, LineScanner::Stop::End) << "chunk " << chunk;
    EXPECT_EQ(got.pos, static_cast<std::int64_t>(input.size())) << "chunk " << chunk;
  }
}

// What the data ended in: a last line without a newline (a pipe cut mid-line
// looks so) or a whole one.
TEST(LineScanner, TellsALastLineWithoutANewline) {
  const struct {
    std::string input;
    bool unterminated;
  } cases[] = {
      {"1\t2\n3\t4", true},    {"1\t2\n3\t4\r", true},  // the CR is dropped, but no newline came
      {"1\t2\n\r", true},      {"x", true},
      {"1\t2\n3\t4\n", false}, {"1\t2\r\n", false},
      {"\n", false},           {"", false},
  };
  // A decoding source may hand on its last bytes with the end.
  class EndsWithItsBytes : public ByteSource {
   public:
    explicit EndsWithItsBytes(std::string bytes) : bytes_(std::move(bytes)) {}
    ReadResult read(char* into, std::size_t capacity) override {
      const std::size_t n = bytes_.copy(into, capacity);
      bytes_.erase(0, n);
      return {.bytes = n, .end = bytes_.empty(), .error = std::nullopt};
    }
    const std::string& name() const override { return name_; }

   private:
    std::string bytes_;
    std::string name_ = "ends";
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1, 3, 4096}) {
      Scanned got = scanAll(c.input, chunk);
      EXPECT_EQ(got.stop, LineScanner::Stop::End);
      EXPECT_EQ(got.unterminated, c.unterminated) << "input: " << c.input << ", chunk " << chunk;
    }
    EndsWithItsBytes source(c.input);
    Counter pos{0};
    LineScanner scanner(source, pos);
    std::string_view line;
    while (scanner.next(line)) {
    }
    EXPECT_EQ(scanner.lastLineUnterminated(), c.unterminated) << "input: " << c.input << ", with the end";
  }
}

TEST(UnterminatedLineWarning, NamesTheFileAndTheLine) {
  EXPECT_EQ(unterminatedLineWarning("/dev/stdin", 41),
            "warning: read /dev/stdin: the last line (line 41) had no newline (was the input cut short?)\n");
}

TEST(LineScanner, AcceptsLinesUpToTheLimitAndStopsAtLongerOnes) {
  const std::string longest(kMaxLineLength, 'x');
  struct Case {
    std::string name;
    std::string input;
    std::size_t lines;
    LineScanner::Stop stop;
  };
  const Case cases[] = {
      {"longest line with newline", "a\n" + longest + "\nb\n", 3, LineScanner::Stop::End},
      {"longest last line", "a\n" + longest, 2, LineScanner::Stop::End},
      {"longest line with CRLF: the CR is not stored", "a\n" + longest + "\r\nb\n", 3, LineScanner::Stop::End},
      {"longest last line with a CR", "a\n" + longest + "\r", 2, LineScanner::Stop::End},
      {"one byte too many", "a\n" + longest + "x\nb\n", 1, LineScanner::Stop::TooLong},
      {"one byte too many with CRLF", "a\n" + longest + "x\r\nb\n", 1, LineScanner::Stop::TooLong},
      {"two CRs: one is stored", "a\n" + longest + "\r\r\nb\n", 1, LineScanner::Stop::TooLong},
      {"too long at the end of the file", "a\n" + longest + "x", 1, LineScanner::Stop::TooLong},
      {"too long at the end of the file with a CR", "a\n" + longest + "x\r", 1, LineScanner::Stop::TooLong},
  };
  for (const Case& c : cases) {
    Scanned got = scanAll(c.input, 4096);
    EXPECT_EQ(got.lines.size(), c.lines) << c.name;
    EXPECT_EQ(got.stop, c.stop) << c.name;
    if (c.stop == LineScanner::Stop::End) {
      EXPECT_EQ(got.lines[1], longest) << c.name;
    } else {
      EXPECT_EQ(got.pos, 2) << c.name << ": only the lines cut are counted";
    }
  }
}

TEST(LineScanner, CutsBufferedBytesIntoLinesBeforeReportingAReadError) {
  Scanned got = scanAll("1\t2\npartial", 5, /*failAtEnd=*/true);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"1\t2", "partial"}));
  EXPECT_EQ(got.stop, LineScanner::Stop::ReadError);
  EXPECT_EQ(got.pos, 11);
}

// Gives `first` on its first read; the second blocks, as a quiet pipe
// does, until release() (or ten seconds, so that a broken reader makes the
// test fail rather than hang), then ends the data.
class StallingSource : public ByteSource {
 public:
  explicit StallingSource(std::string first) : first_(std::move(first)) {}
  ReadResult read(char* into, std::size_t capacity) override {
    ReadResult result;
    if (reads_++ == 0) {
      result.bytes = first_.copy(into, capacity);
    } else {
      released_.wait_for(std::chrono::seconds(10));
      result.end = true;
    }
    return result;
  }
  const std::string& name() const override { return name_; }
  void release() { release_.set_value(); }

 private:
  std::string first_;
  int reads_ = 0;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::string name_ = "stalling";
};

TEST(QueuePairs, PairsReadBeforeABlockingReadReachTheQueue) {
  StallingSource source("1\t2\n3\t4\n");
  Counter pos{0};
  Counter counter{0};
  PairQueue users(1000);
  std::thread reader([&] {
    EXPECT_FALSE(queuePairs(source, pos, counter, users, [](std::string_view) {}));
    users.close();
  });
  PairBatch got;
  EXPECT_EQ(users.takeUntil(got, Clock::now() + std::chrono::seconds(5)), PairQueue::TakeResult::Got)
      << "the pairs read so far wait behind the blocked read";
  std::vector<std::string> pairs;
  for (std::size_t i = 0; i < got.size(); ++i) {
    pairs.push_back(std::string(got[i].user) + "|" + std::string(got[i].follower));
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{"1|2", "3|4"}));
  source.release();
  reader.join();
  EXPECT_EQ(counter.load(), 2);
}

TEST(SplitPair, AcceptsExactlyOneTab) {
  struct Case {
    std::string line;
    bool isPair;
    std::string user;
    std::string follower;
  };
  const Case cases[] = {
      {"12\t34", true, "12", "34"}, {"\t", true, "", ""}, {" a b \t c", true, " a b ", " c"},
      {"42", false, "", ""},        {"", false, "", ""},  {"1\t2\t3", false, "", ""},
      {"\t\t", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string_view user;
    std::string_view follower;
    EXPECT_EQ(splitPair(c.line, user, follower), c.isPair) << c.line;
    if (c.isPair) {
      EXPECT_EQ(user, c.user) << c.line;
      EXPECT_EQ(follower, c.follower) << c.line;
    }
  }
}

TEST(WrongLineMessage, ShowsTheLineBetweenSpacesAndItsLength) {
  EXPECT_EQ(wrongLineMessage(""), "Wrong line:   0\n");
  EXPECT_EQ(wrongLineMessage("42"), "Wrong line:  42 2\n");
  EXPECT_EQ(wrongLineMessage("1\t2\t3"), "Wrong line:  1\t2\t3 5\n");
}

// Control characters would act on the terminal: they are shown as \xNN,
// the length stays that of the line as read.
TEST(WrongLineMessage, EscapesControlCharacters) {
  struct Case {
    std::string line;
    std::string shown;
  };
  const Case cases[] = {
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {"cr\rin the middle", "cr\\x0Din the middle"},
      {"\x01\x1f\x7f", "\\x01\\x1F\\x7F"},
      {"tab\tstays\t", "tab\tstays\t"},
      {" ~\x80\xff\xc3\xa9", " ~\x80\xff\xc3\xa9"},  // printable ASCII and bytes from 0x80 stay
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrongLineMessage(c.line), "Wrong line:  " + c.shown + " " + std::to_string(c.line.size()) + "\n")
        << c.shown;
  }
}

// The byte-order mark goes only at the very start of the file; the bytes
// it took are still counted.
TEST(QueuePairs, DropsAByteOrderMarkAtTheStartOnly) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> pairs;  // "user|follower"
    std::vector<std::string> wrong;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"before the first user", bom + "1\t2\n3\t4\n", {"1|2", "3|4"}, {}},
      {"on the second line", "1\t2\n" + bom + "3\t4\n", {"1|2", bom + "3|4"}, {}},
      {"twice at the start", bom + bom + "1\t2\n", {bom + "1|2"}, {}},
      {"alone on the first line", bom + "\n1\t2\n", {"1|2"}, {""}},
      {"the first line malformed", bom + "x\n", {}, {"x"}},
      {"only part of one",
       "\xEF\xBB"
       "1\t2\n",
       {"\xEF\xBB"
        "1|2"},
       {}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {1, 2, 4096}) {
      SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk));
      ChunkedSource source(c.input, {chunk});
      Counter pos{0};
      Counter counter{0};
      PairQueue users(1000);
      static std::vector<std::string> wrong;
      wrong.clear();
      EXPECT_EQ(queuePairs(source, pos, counter, users, [](std::string_view line) { wrong.emplace_back(line); }),
                std::nullopt);
      users.close();
      std::vector<std::string> pairs;
      PairBatch batch;
      while (users.take(batch) == PairQueue::TakeResult::Got) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
          pairs.push_back(std::string(batch[i].user) + "|" + std::string(batch[i].follower));
        }
      }
      EXPECT_EQ(pairs, c.pairs);
      EXPECT_EQ(wrong, c.wrong);
      EXPECT_EQ(pos.load(), static_cast<std::int64_t>(c.input.size()));
    }
  }
}

}  // namespace
}  // namespace fgload
