// The reader alone: line scanning, the field split and the hand-over of each
// pair through the pair queue to a consumer thread, in bytes per second; and
// the same on the graph gzipped, in decompressed bytes per second, with the
// decompression alone of gzip, zstd, xz and bzip2 beside it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "compressors.h"
#include "graph_gen.h"
#include "gzip_members.h"
#include "input/byte_source.h"
#include "input/decoding_source.h"
#include "input/pair_reader.h"
#include "shared_types.h"

namespace {

constexpr std::uint64_t kPairs = 1'000'000;

const std::string& graphText() {
  static const std::string text = [] {
    std::string made;
    fgbench::GraphShape shape;
    shape.pairs = kPairs;
    fgbench::generateGraph(shape, [&](std::string_view chunk) { made.append(chunk); });
    return made;
  }();
  return text;
}

// The graph as gzip publishes it: one member at the default level.
const std::string& gzippedGraph() {
  static const std::string packed = fgload::gzip(graphText());
  return packed;
}

// The graph as each tool writes it at its default level, one member.
enum class Packing { Gzip, Zstd, Xz, Bzip2 };

template <Packing kPacking>
const std::string& packedGraph() {
  static const std::string packed = [] {
    switch (kPacking) {
      case Packing::Gzip:
        return gzippedGraph();
      case Packing::Zstd:
        return fgload::zstd(graphText());
      case Packing::Xz:
        return fgload::xz(graphText());
      case Packing::Bzip2:
        return fgload::bzip2(graphText());
    }
    std::abort();
  }();
  return packed;
}

// The graph in a file of its own, read once so that it sits in the page cache.
class CachedFile {
 public:
  CachedFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/reader_bench_XXXXXX";
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) std::abort();
    ::unlink(path_.c_str());
    const std::string& text = graphText();
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  ~CachedFile() { ::close(fd_); }
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Serves bytes from memory, as read() would from the page cache but without
// the system call.
class MemorySource : public fgload::ByteSource {
 public:
  explicit MemorySource(std::string_view text) : rest_(text) {}
  fgload::ReadResult read(char* into, std::size_t capacity) override {
    fgload::ReadResult result;
    result.bytes = std::min(capacity, rest_.size());
    if (result.bytes == 0) result.end = true;
    std::memcpy(into, rest_.data(), result.bytes);
    rest_.remove_prefix(result.bytes);
    return result;
  }
  const std::string& name() const override { return name_; }

 private:
  std::string_view rest_;
  std::string name_ = "memory";
};

void ignoreWrongLine(std::string_view) {}

// The reader's own loop, feeding a consumer thread through the pair queue.
std::int64_t readThroughQueue(fgload::ByteSource& source) {
  fgload::Counter pos{0};
  fgload::Counter counter{0};
  fgload::PairQueue users(fgload::kQueueCapacity);
  std::size_t taken = 0;
  std::thread consumer([&] {
    fgload::PairBatch batch;
    while (users.take(batch) == fgload::PairQueue::TakeResult::Got) {
      for (std::size_t i = 0; i < batch.size(); ++i) benchmark::DoNotOptimize(batch[i].follower.data());
      taken += batch.size();
    }
  });
  fgload::queuePairs(source, pos, counter, users, ignoreWrongLine);
  users.close();
  consumer.join();
  benchmark::DoNotOptimize(taken);
  return pos.load();
}

// Scanning and splitting alone, for comparison.
std::int64_t scanAndSplit(fgload::ByteSource& source) {
  fgload::Counter pos{0};
  fgload::LineScanner scanner(source, pos);
  std::string_view line;
  while (scanner.next(line)) {
    std::string_view user;
    std::string_view follower;
    benchmark::DoNotOptimize(fgload::splitPair(line, user, follower));
  }
  return pos.load();
}

template <bool kThroughQueue>
std::int64_t readAll(fgload::ByteSource& source) {
  return kThroughQueue ? readThroughQueue(source) : scanAndSplit(source);
}

template <bool kThroughQueue>
void BM_ReaderFromMemory(benchmark::State& state) {
  const std::string& text = graphText();
  for (auto _ : state) {
    MemorySource source(text);
    if (readAll<kThroughQueue>(source) != static_cast<std::int64_t>(text.size())) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

template <bool kThroughQueue>
void BM_ReaderFromCachedFile(benchmark::State& state) {
  static CachedFile file;
  const std::string& text = graphText();
  for (auto _ : state) {
    ::lseek(file.fd(), 0, SEEK_SET);
    fgload::FdSource source(file.fd(), file.path());
    if (readAll<kThroughQueue>(source) != static_cast<std::int64_t>(text.size())) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

// From the gzipped graph in memory; bytes are decompressed bytes.
template <bool kThroughQueue>
void BM_ReaderFromGzip(benchmark::State& state) {
  const std::string& packed = gzippedGraph();
  for (auto _ : state) {
    MemorySource file(packed);
    fgload::DecodingSource source(file);
    if (readAll<kThroughQueue>(source) != static_cast<std::int64_t>(packed.size())) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(graphText().size()));
}

// Decompression alone, in the scanner's usual read size.
template <Packing kPacking>
void BM_DecompressOnly(benchmark::State& state) {
  const std::string& packed = packedGraph<kPacking>();
  std::vector<char> buffer(fgload::kLineBuffer);
  for (auto _ : state) {
    MemorySource file(packed);
    fgload::DecodingSource source(file);
    std::size_t expanded = 0;
    for (;;) {
      fgload::ReadResult got = source.read(buffer.data(), buffer.size());
      expanded += got.bytes;
      if (got.end || got.error) break;
    }
    if (expanded != graphText().size()) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(graphText().size()));
  state.counters["ratio"] = static_cast<double>(graphText().size()) / static_cast<double>(packed.size());
}

}  // namespace

BENCHMARK_TEMPLATE(BM_ReaderFromCachedFile, true)->Name("reader/file/through_queue")->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReaderFromCachedFile, false)->Name("reader/file/scan_split_only")->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReaderFromMemory, true)->Name("reader/memory/through_queue")->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReaderFromMemory, false)->Name("reader/memory/scan_split_only")->UseRealTime();
BENCHMARK_TEMPLATE(BM_DecompressOnly, Packing::Gzip)->Name("reader/gzip/decompress_only")->UseRealTime();
BENCHMARK_TEMPLATE(BM_DecompressOnly, Packing::Zstd)->Name("reader/zstd/decompress_only")->UseRealTime();
BENCHMARK_TEMPLATE(BM_DecompressOnly, Packing::Xz)->Name("reader/xz/decompress_only")->UseRealTime();
BENCHMARK_TEMPLATE(BM_DecompressOnly, Packing::Bzip2)->Name("reader/bzip2/decompress_only")->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReaderFromGzip, true)->Name("reader/gzip/through_queue")->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReaderFromGzip, false)->Name("reader/gzip/scan_split_only")->UseRealTime();

BENCHMARK_MAIN();
