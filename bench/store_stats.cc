// store_stats: loads INPUT as fgload does (reader and writer on their own
// threads, the loader's settings), into ./<base name>.fg.db, and prints where
// the writer's time went:
//
//   store_stats INPUT
//
// wall_s, commits, early_commits, commit_s (the COMMIT write-outs, the only
// moments a SIGKILL can still damage the file), index_s (the builds of the
// indexes left for after a first load) and their shares of the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "fail_fast.h"
#include "input/byte_source.h"
#include "input/decoding_source.h"
#include "input/pair_reader.h"
#include "shared_types.h"
#include "store/writer.h"
#include "sys_error.h"

int main(int argc, char** argv) {
  using namespace fgload;
  if (argc != 2) {
    std::fputs("usage: store_stats INPUT\n", stderr);
    return 2;
  }
  const std::string filename = argv[1];
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) failFast(pathError("open", filename, errno));
  struct stat inputInfo {};
  configureSqliteFor(filename, ::fstat(fd, &inputInfo) == 0 ? inputInfo.st_size : 0);
  FdSource file(fd, filename);
  DecodingSource input(file);

  const Clock::time_point started = Clock::now();
  Counter pos{0};
  Counter counter{0};
  PairQueue users(kQueueCapacity);
  Latch wg;
  wg.add(2);
  bool tabbedWrongLine = false;
  std::thread reader([&] { readPairs(wg, input, pos, counter, users, true, tabbedWrongLine); });
  Ticker commitTimer(WritePolicy{}.commitPeriod);
  WriteStats stats = writePairs(filename, wg, users, commitTimer);
  reader.join();
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf(
      "wall_s=%.3f commits=%lld early_commits=%lld busy_commits=%lld commit_s=%.3f commit_share=%.4f "
      "index_s=%.3f index_share=%.4f\n",
      wall, static_cast<long long>(stats.commits), static_cast<long long>(stats.earlyCommits),
      static_cast<long long>(stats.busyCommits), stats.commitSeconds, stats.commitSeconds / wall, stats.indexSeconds,
      stats.indexSeconds / wall);
  return 0;
}
