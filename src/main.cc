// fgload: loads a file of "user<TAB>follower" lines into ./<base name>.fg.db.
//
// Four threads: this one (the driver), the reporter, the reader and the
// writer. The reader feeds the writer through the pair queue; the reporter
// samples the reader's counters once a second.
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "cpu_profile.h"
#include "fail_fast.h"
#include "follower_store.h"
#include "gzip_source.h"
#include "options.h"
#include "pair_reader.h"
#include "progress.h"
#include "shared_types.h"
#include "signal_watch.h"
#include "sys_error.h"

using namespace fgload;

namespace {

constexpr std::size_t kQueueCapacity = 1000;
constexpr auto kStatusPeriod = std::chrono::seconds(1);
constexpr auto kCommitPeriod = std::chrono::seconds(30);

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
// written into it when main returns (or when the driver itself fails).
class ProfileRun {
 public:
  explicit ProfileRun(const std::string& path) {
    if (path.empty()) return;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      logLine(pathError("open", path, errno));
      ::_exit(1);
    }
    startCpuProfile(fd);
    setOwnThreadFailHook([](void*) { stopCpuProfile(); }, nullptr);
    running_ = true;
  }
  ~ProfileRun() {
    if (running_) stopCpuProfile();
  }
  ProfileRun(const ProfileRun&) = delete;
  ProfileRun& operator=(const ProfileRun&) = delete;

 private:
  bool running_ = false;
};

template <typename Task>
std::thread startTask(const char* name, Task task) {
  return std::thread([name, task = std::move(task)]() mutable {
    pthread_setname_np(pthread_self(), name);
    task();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "fgload";
  ParseOutcome parsed = parseOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.kind == ParseOutcome::Kind::Error) writeErr(parsed.errorLine + "\n");
  if (parsed.kind == ParseOutcome::Kind::Ok && parsed.options.positional.empty()) {
    writeErr("missing input path\n");
    parsed.kind = ParseOutcome::Kind::Error;
  }
  if (parsed.kind != ParseOutcome::Kind::Ok) {
    writeErr(usageText(program));
    return 2;
  }

  // First, so that every thread started later inherits the blocked signals.
  startSignalWatcher();
  pthread_setname_np(pthread_self(), "driver");
  ProfileRun profile(parsed.options.cpuprofile);

  const std::string filename = parsed.options.positional[0];
  Counter pos{0};
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) checkErr(pathError("open", filename, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) checkErr(pathError("stat", filename, errno));
  const std::int64_t total = info.st_size;
  const Clock::time_point started = Clock::now();

  PairQueue users(kQueueCapacity);
  Latch wg;
  Counter counter{0};
  Ticker timer(kStatusPeriod);
  Rendezvous<bool> doneChan;
  Rendezvous<bool> stopMetrics;
  std::thread reporter = startTask("reporter", [&] {
    reportProgress(timer, counter, pos, total, started, stopMetrics, doneChan);
  });

  FdSource file(fd, filename);
  GzipOrPlainSource input(file);
  wg.add(1);
  std::thread reader = startTask("reader", [&] { readPairs(wg, input, pos, counter, users); });

  Ticker commitTimer(kCommitPeriod);
  struct StopOnReturn {
    Ticker& ticker;
    ~StopOnReturn() { ticker.stop(); }
  } stopCommitTimer{commitTimer};
  wg.add(1);
  std::thread writer = startTask("writer", [&] { writePairs(filename, wg, users, commitTimer); });

  wg.wait();
  writeOut("Stopping timer\n");
  timer.stop();
  stopMetrics.send(true);
  doneChan.receive();
  reader.join();
  writer.join();
  reporter.join();
  return 0;
}
