// -cpuprofile: the file is created at once, stays empty while the process
// runs, and holds a profile that Go's pprof reads when main returns (or when
// the driver itself fails). The profile is read back by `go tool pprof -raw`,
// a decoder written elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"

namespace {

// What `go tool pprof -raw` printed, or nothing when go is missing.
std::optional<std::string> pprofRaw(const e2e::TempDir& home, const std::string& profile) {
  if (std::system("command -v go >/dev/null 2>&1") != 0) return std::nullopt;
  // Its own cache and home, no toolchain download, no symbolization: the
  // profile must carry its function names.
  const std::string command = "env HOME=" + home.path() + " GOCACHE=" + home.path() + "/gocache GOTOOLCHAIN=local" +
                              " GOFLAGS= go tool pprof -symbolize=none -raw " + profile + " 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (pclose(pipe) != 0) ADD_FAILURE() << command << "\n" << out;
  }
  return out;
}

struct RawProfile {
  std::string header;  // up to "Samples:"
  std::string sampleTypes;
  long samples = 0;
  bool valuesMatchPeriod = true;  // every cpu value is samples x 10 ms
  std::set<std::string> functions;
  // Each sample's stack as function names, leaf first, and its count.
  std::vector<std::pair<std::vector<std::string>, long>> stacks;
};

// The -raw text: header lines, "Samples:", the types line, "COUNT NANOS:
// LOCATIONS" lines, then "Locations" with "ID: ADDRESS M=N FUNCTION ..." lines.
RawProfile parseRaw(const std::string& text) {
  RawProfile raw;
  std::vector<std::pair<std::vector<long>, long>> stackIds;
  std::map<long, std::string> functionAt;  // location id -> function name
  std::istringstream lines(text);
  std::string line;
  enum { Header, Types, Samples, Locations, Rest } part = Header;
  while (std::getline(lines, line)) {
    if (line == "Samples:") {
      part = Types;
    } else if (line == "Locations") {
      part = Locations;
    } else if (line == "Mappings") {
      part = Rest;
    } else if (part == Header) {
      raw.header += line + "\n";
    } else if (part == Types) {
      raw.sampleTypes = line;
      part = Samples;
    } else if (part == Samples) {
      long count = 0;
      long long nanos = 0;
      if (std::sscanf(line.c_str(), "%ld %lld:", &count, &nanos) == 2) {
        raw.samples += count;
        if (nanos != count * 10'000'000LL) raw.valuesMatchPeriod = false;
        std::istringstream ids(line.substr(line.find(':') + 1));
        std::vector<long> stack;
        for (long id; ids >> id;) stack.push_back(id);
        stackIds.emplace_back(stack, count);
      }
    } else if (part == Locations) {
      // "ID: 0xADDRESS M=MAPPING FUNCTION :LINE s=START"
      std::size_t name = line.find(": 0x");
      if (name == std::string::npos) continue;
      name = line.find(' ', name + 2);
      if (line.compare(name, 3, " M=") == 0) name = line.find(' ', name + 1);
      const std::size_t end = line.rfind(" :");
      if (name != std::string::npos && end != std::string::npos && end > name) {
        raw.functions.insert(line.substr(name + 1, end - name - 1));
        functionAt[std::atol(line.c_str())] = line.substr(name + 1, end - name - 1);
      }
    }
  }
  for (const auto& [ids, count] : stackIds) {
    std::vector<std::string> names;
    for (long id : ids) names.push_back(functionAt[id]);
    raw.stacks.emplace_back(names, count);
  }
  return raw;
}

bool anyFunctionStartsWith(const RawProfile& raw, const std::string& prefix) {
  for (const std::string& name : raw.functions) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// SQLite's exported functions, or its unexported code named after the file.
bool isSqliteFrame(const std::string& name) {
  return name.rfind("sqlite3", 0) == 0 || name.rfind("[libsqlite3", 0) == 0;
}

// A second or more of CPU for the loader: distinct pairs over a few
// thousand users.
std::string busyInput(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += std::to_string(1 + i % 5000) + '\t' + std::to_string(i * 7 + 3) + '\n';
  return text;
}

double childCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// "YYYY/MM/DD HH:MM:SS", every field zero-padded and in range.
bool startsWithLocalTime(const std::string& text) {
  const std::string shape = "dddd/dd/dd dd:dd:dd";
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  int year, month, day, hour, minute, second;
  std::sscanf(text.c_str(), "%d/%d/%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60;
}

bool isEmptyFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && info.st_size == 0;
}

// Runs the process on the first core it may use: the process-wide timer
// fires at most once a kernel tick, so threads busy side by side (the index
// builds' sorts, the page writer) would take CPU time it cannot sample.
void onOneCore() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (!CPU_ISSET(core, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    sched_setaffinity(0, sizeof(one), &one);
    return;
  }
}

TEST(CpuProfile, ProfileOfAWholeLoad) {
  e2e::TempDir dir;
  // A fast machine loads the first input in too little CPU time to count its
  // samples against: a larger one then.
  double cpu = 0;
  for (int lines = 300'000; cpu * 100 < 30 && lines <= 4'800'000; lines *= 4) {
    dir.write("in.tsv", busyInput(lines));
    ::unlink(dir.file("in.tsv.fg.db").c_str());
    const double cpuBefore = childCpuSeconds();
    auto result = e2e::run({.args = {"-cpuprofile", "cpu.pb.gz", "in.tsv"}, .cwd = dir.path(), .inChild = onOneCore});
    cpu = childCpuSeconds() - cpuBefore;
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(e2e::withoutSummary(result.err), "");
    EXPECT_EQ(e2e::Db(dir.file("in.tsv.fg.db")).scalar("SELECT count(*) FROM followers"), std::to_string(lines));
  }

  auto text = pprofRaw(dir, dir.file("cpu.pb.gz"));
  if (!text) GTEST_SKIP() << "go is not installed: cannot read the profile back";
  const RawProfile raw = parseRaw(*text);
  EXPECT_NE(raw.header.find("PeriodType: cpu nanoseconds\n"), std::string::npos) << *text;
  EXPECT_NE(raw.header.find("Period: 10000000\n"), std::string::npos) << *text;
  EXPECT_EQ(raw.sampleTypes, "samples/count cpu/nanoseconds");
  EXPECT_TRUE(raw.valuesMatchPeriod) << *text;
  // 100 samples per CPU second. The process-wide timer fires at most once
  // per kernel tick, so busy threads beyond the first can lose some; the
  // run's first and last moments are not sampled.
  const double expected = cpu * 100;
  ASSERT_GE(expected, 30) << "the run used too little CPU to judge the sample count";
  EXPECT_GE(raw.samples, expected * 0.5) << "CPU seconds: " << cpu;
  EXPECT_LE(raw.samples, expected * 1.2 + 5) << "CPU seconds: " << cpu;
  EXPECT_TRUE(anyFunctionStartsWith(raw, "fgload::")) << *text;
  EXPECT_TRUE(anyFunctionStartsWith(raw, "sqlite3")) << *text;
  // Our file-local functions are named too: few stacks pass through code of
  // ours that is lumped as the binary's file.
  long unnamed = 0;
  for (const auto& [names, count] : raw.stacks) {
    if (std::find(names.begin(), names.end(), "[fgload]") != names.end()) unnamed += count;
  }
  EXPECT_LE(unnamed * 10, raw.samples) << *text;
}

// SQLite and libc keep no frame pointers: a sample taken inside SQLite
// reaches the writer's own function only if the walk crosses SQLite's
// frames to the return address into our code. Nearly every such sample does.
TEST(CpuProfile, StacksInSqliteWalkUpToTheWriter) {
  e2e::TempDir dir;
  dir.write("in.tsv", busyInput(300'000));
  // Every index in place: no index builds, whose sorter threads run SQLite
  // with no frame of ours to reach.
  e2e::Db(dir.file("in.tsv.fg.db"), true)
      .exec(
          "CREATE TABLE followers (user int, follower int);"
          "CREATE INDEX followers_user ON followers(user);"
          "CREATE INDEX followers_follower ON followers(follower);"
          "CREATE UNIQUE INDEX followers_unique ON followers(user, follower);");
  auto result = e2e::run({.args = {"-cpuprofile", "cpu.pb.gz", "in.tsv"}, .cwd = dir.path()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  auto text = pprofRaw(dir, dir.file("cpu.pb.gz"));
  if (!text) GTEST_SKIP() << "go is not installed: cannot read the profile back";

  long inSqlite = 0;
  long reachWriter = 0;
  for (const auto& [names, count] : parseRaw(*text).stacks) {
    if (names.empty() || !isSqliteFrame(names.front())) continue;
    inSqlite += count;
    if (std::any_of(names.begin(), names.end(),
                    [](const std::string& name) { return name.rfind("fgload::writePairs(", 0) == 0; })) {
      reachWriter += count;
    }
  }
  ASSERT_GE(inSqlite, 10) << "too few samples in SQLite to judge the walk:\n" << *text;
  EXPECT_GE(reachWriter, 1) << *text;
  EXPECT_GE(reachWriter * 2, inSqlite) << "most stacks end inside SQLite:\n" << *text;
}

TEST(CpuProfile, WithoutTheOptionNoFileIsCreated) {
  e2e::TempDir dir;
  dir.write("in.tsv", "1\t2\n");
  ASSERT_EQ(e2e::run({.args = {"in.tsv"}, .cwd = dir.path()}).exitCode, 0);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"in.tsv", "in.tsv.fg.db"}));
}

TEST(CpuProfile, UncreatableFileLogsAndExitsBeforeTheInputIsOpened) {
  e2e::TempDir dir;
  // The input is missing too: had it been looked at, the exit would be 2.
  auto result = e2e::run({.args = {"-cpuprofile", "nodir/cpu.pb.gz", "missing.tsv"}, .cwd = dir.path()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(startsWithLocalTime(result.err)) << result.err;
  EXPECT_EQ(result.err.substr(std::min<std::size_t>(result.err.size(), 19)),
            " open nodir/cpu.pb.gz: no such file or directory\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CpuProfile, DriverFailureStillCompletesTheProfile) {
  e2e::TempDir dir;
  auto result = e2e::run({.args = {"-cpuprofile", "cpu.pb.gz", "missing.tsv"}, .cwd = dir.path()});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err.rfind("panic: open missing.tsv: no such file or directory\n", 0), 0u) << result.err;
  EXPECT_EQ(result.out, "");
  const std::string profile = e2e::readFile(dir.file("cpu.pb.gz"));
  ASSERT_GE(profile.size(), 2u);
  EXPECT_EQ(profile.substr(0, 2), "\x1f\x8b");  // gzip

  auto text = pprofRaw(dir, dir.file("cpu.pb.gz"));
  if (!text) GTEST_SKIP() << "go is not installed: cannot read the profile back";
  const RawProfile raw = parseRaw(*text);
  EXPECT_NE(raw.header.find("Period: 10000000\n"), std::string::npos) << *text;
  EXPECT_EQ(raw.sampleTypes, "samples/count cpu/nanoseconds");
}

// A fifo as input holds the run open, with the profile file created and
// still empty. Starts fgload on one and writes two lines; returns the fifo's
// write end, left open.
int startHeldRun(const e2e::TempDir& dir, std::optional<e2e::Running>& running) {
  EXPECT_EQ(mkfifo(dir.file("in.tsv").c_str(), 0644), 0);
  running.emplace(e2e::RunSpec{.args = {"-cpuprofile", "cpu.pb.gz", "in.tsv"}, .cwd = dir.path()});
  // Without a reader a non-blocking open fails: retry until fgload opens it,
  // rather than hang if it never does.
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 1000; ++tries) {
    fd = ::open(dir.file("in.tsv").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) usleep(10'000);
  }
  EXPECT_GE(fd, 0) << "fgload did not open its input";
  const std::string lines = "1\t2\n3\t4\n";
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }
  return fd;
}

TEST(CpuProfileHeldRun, EmptyWhileRunningCompleteAtTheEnd) {
  e2e::TempDir dir;
  std::optional<e2e::Running> running;
  const int fd = startHeldRun(dir, running);
  EXPECT_TRUE(isEmptyFile(dir.file("cpu.pb.gz")));
  ::close(fd);
  auto result = running->wait();
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(e2e::readFile(dir.file("cpu.pb.gz")).substr(0, 2), "\x1f\x8b");
}

TEST(CpuProfileHeldRun, SignalOrOtherThreadsFailureLeavesItEmpty) {
  for (bool writerFails : {false, true}) {
    SCOPED_TRACE(writerFails ? "the writer fails" : "terminated");
    e2e::TempDir dir;
    // A directory where the database should be: the writer cannot open it.
    if (writerFails) std::filesystem::create_directory(dir.file("in.tsv.fg.db"));
    std::optional<e2e::Running> running;
    const int fd = startHeldRun(dir, running);
    if (!writerFails) running->kill(SIGTERM);
    auto result = running->wait();
    ::close(fd);
    if (writerFails) {
      EXPECT_EQ(result.exitCode, 2);
      EXPECT_EQ(result.err.rfind("panic: unable to open database file ./in.tsv.fg.db: is a directory\n", 0), 0u)
          << result.err;
    } else {
      EXPECT_EQ(result.signal, SIGTERM);
    }
    EXPECT_TRUE(isEmptyFile(dir.file("cpu.pb.gz")));
  }
}

}  // namespace
