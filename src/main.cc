// fgload: loads a file of "user<TAB>follower" lines into ./<base name>.fg.db.
//
// The threads, what each owns, and what they share:
//
//   driver    this thread: the command line, the input descriptor, the CPU
//             profile, `total` and `started`; starts the others, waits on
//             `wg`, then stops the reporter through `stopMetrics`/`doneChan`.
//   signals   started first (signal_watch): owns every signal that would end
//             the process; on one, runs the fail hook and dies by it.
//   reporter  owns the status-line state (progress.cc); reads `pos` and
//             `counter`; woken by `timer`.
//   reader    owns the line buffer and the decoder; writes `pos` (bytes of
//             the file consumed) and `counter` (lines); puts pairs on `users`.
//   writer    owns the database connection; takes pairs from `users`;
//             commits on `commitTimer` and on its memory budget.
//   sorters   up to 8, SQLite's own, during an index build on the writer's
//             connection (fewer with few cores or few descriptors).
//   builder   during a build by the index builder (store/index_build/), on
//             the writer's thread: its own connection to the file, and one
//             thread per core for a while to read, sort and encode pages
//             (onThreads), each owning its share of the entries or pages.
//
// Each of ours is started through startThread: one that cannot start stops
// the run with a panic. The builder's are not: one that cannot start has its
// share run on the thread that asked, so a limit on threads costs time, not
// the run.
//
// `users` (the pair queue), `wg`, the tickers and the rendezvous signals are
// safe across threads; `pos` and `counter` are atomics with one writer. Any
// thread may stop the process through checkErr/failFast (fail_fast.h), which
// first rolls back the writer's open transaction. The profiler's SIGPROF
// handler runs on every thread.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "cpu_profile.h"
#include "fail_fast.h"
#include "input/byte_source.h"
#include "input/decoding_source.h"
#include "input/pair_reader.h"
#include "malloc_arenas.h"
#include "options.h"
#include "profile_path.h"
#include "progress.h"
#include "run_summary.h"
#include "shared_types.h"
#include "signal_watch.h"
#include "store/writer.h"
#include "sys_error.h"
#include "thread_start.h"

using namespace fgload;

namespace {

constexpr auto kStatusPeriod = std::chrono::seconds(1);

// The one log line: "YYYY/MM/DD HH:MM:SS text", local time.
void logLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  writeErr(stamp + text + "\n");
}

// Profiling for the life of main: the file is created at once, the profile
// written into it by finish() at the end of a normal run (or when the driver
// itself fails).
class ProfileRun {
 public:
  ProfileRun(const std::string& path, const std::string& input) {
    if (path.empty()) return;
    if (std::string clash = profileClash(path, input, databasePath(input)); !clash.empty()) {
      logLine("open " + path + ": " + clash);
      ::_exit(1);
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      logLine(pathError("open", path, errno));
      ::_exit(1);
    }
    startCpuProfile(fd, path);
    // Its error is not reported: the failure report follows.
    setOwnThreadFailHook([](void*) { stopCpuProfile(); }, nullptr);
    running_ = true;
  }
  ~ProfileRun() {
    if (running_) stopCpuProfile();
  }
  ProfileRun(const ProfileRun&) = delete;
  ProfileRun& operator=(const ProfileRun&) = delete;

  // Writes the profile; the error when it could not be written completely.
  Error finish() {
    if (!running_) return std::nullopt;
    running_ = false;
    return stopCpuProfile();
  }

 private:
  bool running_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  limitMallocArenas();
  // Else the first file opened would take a closed standard descriptor, and
  // messages meant for the terminal would be written into it.
  checkErr(openStandardDescriptors());
  const std::string program = argc > 0 ? argv[0] : "fgload";
  ParseOutcome parsed = parseOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.kind == ParseOutcome::Kind::Invalid) writeErr(parsed.errorLine + "\n");
  if (parsed.kind == ParseOutcome::Kind::Ok && parsed.options.positional.empty()) {
    writeErr("missing input path\n");
    parsed.kind = ParseOutcome::Kind::Invalid;
  }
  if (parsed.kind == ParseOutcome::Kind::Ok) {
    // The database would be a hidden "./.fg.db".
    if (std::string problem = inputPathError(parsed.options.positional[0]); !problem.empty()) {
      writeErr(problem + "\n");
      parsed.kind = ParseOutcome::Kind::Invalid;
    }
  }
  if (parsed.kind != ParseOutcome::Kind::Ok) {
    writeErr(usageText(program));
    return 2;
  }
  // Before anything else is printed, so that the user sees it first.
  if (std::string extra = extraArgumentsLine(parsed.options.positional); !extra.empty()) writeErr(extra + "\n");

  const std::string filename = parsed.options.positional[0];
  // First, so that every thread started later inherits the blocked signals.
  startSignalWatcher();
  pthread_setname_np(pthread_self(), "driver");
  ProfileRun profile(parsed.options.cpuprofile, filename);

  Counter pos{0};  // bytes of the input file consumed
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) failFast(pathError("open", filename, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) failFast(pathError("stat", filename, errno));
  const std::int64_t total = info.st_size;
  WriteSettings writing;
  if (Error unfit = fitAddressSpace(writing.policy, addressSpaceLimit())) failFast(*unfit);
  configureSqliteFor(filename, total, writing.policy);
  const Clock::time_point started = Clock::now();

  PairQueue users(kQueueCapacity);  // the pairs, reader to writer
  Latch wg;
  Counter counter{0};  // lines read, good or not
  Ticker timer(kStatusPeriod);
  Rendezvous<bool> doneChan;
  Rendezvous<bool> stopMetrics;
  std::thread reporter =
      startThread("reporter", [&] { reportProgress(timer, counter, pos, total, started, stopMetrics, doneChan); });

  FdSource file(fd, filename);
  DecodingSource input(file);
  wg.add(1);
  const bool sized = S_ISREG(info.st_mode);
  bool tabbedWrongLine = false;  // read once the reader has been joined
  std::thread reader =
      startThread("reader", [&] { readPairs(wg, input, pos, counter, users, sized, tabbedWrongLine); });

  Ticker commitTimer(writing.policy.commitPeriod);
  struct StopOnReturn {
    Ticker& ticker;
    ~StopOnReturn() { ticker.stop(); }
  } stopCommitTimer{commitTimer};
  wg.add(1);
  WriteStats written;  // read once the writer has been joined
  std::thread writer = startThread("writer", [&] { written = writePairs(filename, wg, users, commitTimer, writing); });

  wg.wait();
  if (std::string shrunk = shrinkWarning(input.name(), pos.load(), total); !shrunk.empty()) writeErr(shrunk);
  writeOut("Stopping timer\n");
  timer.stop();
  stopMetrics.send(true);
  doneChan.receive();
  reader.join();
  writer.join();
  reporter.join();
  writeErr(runSummary(counter.load(), written.pairs, written.rowsStored, tabbedWrongLine));
  // The last thing a run does: the database is committed and closed by now.
  if (Error err = profile.finish()) {
    logLine(*err);
    return 1;
  }
  return 0;
}
