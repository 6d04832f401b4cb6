// floor: the bare SQLite work of a load, with nothing of ours around it.
//
//   floor INPUT DATABASE
//
// Reads INPUT whole and splits it into pairs before the clock starts, then
// runs plain row-by-row SQL on one thread: the loader's open flags, busy
// timeout, table and indexes (store/), but all of the schema before the first
// pair, the journal in memory, one INSERT OR IGNORE a row with text bindings,
// SQLite's default page cache, and a COMMIT every 30 seconds. A baseline
// plainer than the loader, which keeps its journal on disk, binds integers and
// inserts many rows a step. Prints one line of key=value results. Its peak RSS is reported
// both whole and less the resident memory that the held input took, so that
// it compares with a loader that holds one line at a time.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"
#include "store/schema.h"
#include "store/write_policy.h"

namespace {

using fgload::kInsert;
using Clock = std::chrono::steady_clock;

// The floor's schema in its order, every index before the first pair.
constexpr const char* kSchema[] = {
    "PRAGMA journal_mode=MEMORY;", fgload::kCreateTable,        fgload::kUserIndex.create,
    fgload::kFollowerIndex.create, fgload::kUniqueIndex.create,
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "floor: %s\n", what.c_str());
  std::exit(1);
}

struct CloseFd {
  int fd;
  ~CloseFd() { ::close(fd); }
};

// One pair as offsets into the held file: user at `at`, follower after the tab.
struct PairRef {
  std::uint64_t at;
  std::uint32_t userSize;
  std::uint32_t followerSize;
};

std::string readWhole(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(std::string("open ") + path + ": " + std::strerror(errno));
  CloseFd closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail(std::string("stat ") + path + ": " + std::strerror(errno));
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(std::string("read ") + path + ": " + std::strerror(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  return text;
}

// The loader's rule: lines end at a newline, one carriage return before it is
// dropped, and only lines with exactly one tab are pairs.
std::vector<PairRef> splitPairs(std::string_view text) {
  // Reserved up front: a growing vector would leave its old copies in the RSS.
  std::vector<PairRef> pairs;
  pairs.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t tab = line.find('\t');
    if (tab != std::string_view::npos && line.find('\t', tab + 1) == std::string_view::npos) {
      pairs.push_back({start, static_cast<std::uint32_t>(tab), static_cast<std::uint32_t>(line.size() - tab - 1)});
    }
    start = next;
  }
  return pairs;
}

long residentKib() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

void check(const fgload::Error& err, const char* what) {
  if (err) fail(std::string(what) + ": " + *err);
}

int bindText(sqlite3_stmt* stmt, int index, std::string_view text) {
  // A null pointer would bind NULL; an empty field must stay empty text.
  const char* bytes = text.data() != nullptr ? text.data() : "";
  return sqlite3_bind_text(stmt, index, bytes, static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Resets the prepared insert, binds the pair's fields as text and steps it.
void insertPair(sqlite3* db, sqlite3_stmt* insert, std::string_view user, std::string_view follower) {
  sqlite3_reset(insert);
  int rc = bindText(insert, 1, user);
  if (rc == SQLITE_OK) rc = bindText(insert, 2, follower);
  if (rc == SQLITE_OK) rc = sqlite3_step(insert);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW && rc != SQLITE_OK) fail(std::string("insert: ") + sqlite3_errmsg(db));
}

void load(const char* path, std::string_view text, const std::vector<PairRef>& pairs) {
  fgload::Database db;
  check(fgload::openDatabase(path, db), "open");
  const fgload::SqliteSite site{path};
  for (const char* statement : kSchema) check(fgload::execute(db.get(), statement, site), statement);
  fgload::Statement insert;
  check(fgload::prepare(db.get(), kInsert, insert, site), kInsert);

  check(fgload::execute(db.get(), "BEGIN", site), "BEGIN");
  Clock::time_point commitDue = Clock::now() + fgload::WritePolicy{}.commitPeriod;
  for (const PairRef& pair : pairs) {
    if (Clock::now() >= commitDue) {
      check(fgload::execute(db.get(), "COMMIT", site), "COMMIT");
      check(fgload::execute(db.get(), "BEGIN", site), "BEGIN");
      commitDue += fgload::WritePolicy{}.commitPeriod;
    }
    std::string_view user(text.data() + pair.at, pair.userSize);
    std::string_view follower(text.data() + pair.at + pair.userSize + 1, pair.followerSize);
    insertPair(db.get(), insert.get(), user, follower);
  }
  check(fgload::execute(db.get(), "COMMIT", site), "COMMIT");
  insert.reset();
  db.reset();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: floor INPUT DATABASE\n", stderr);
    return 2;
  }
  const long residentBefore = residentKib();
  const std::string text = readWhole(argv[1]);
  const std::vector<PairRef> pairs = splitPairs(text);
  const long inputKib = residentKib() - residentBefore;

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const Clock::time_point started = Clock::now();
  load(argv[2], text, pairs);
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);

  // ru_maxrss is in KiB on Linux. The input stays resident to the end, so the
  // peak less the input is what the SQL work itself needed.
  std::printf(
      "pairs=%zu wall_s=%.3f user_s=%.3f sys_s=%.3f peak_rss_kib=%ld input_rss_kib=%ld "
      "peak_rss_less_input_kib=%ld\n",
      pairs.size(), wall, seconds(after.ru_utime) - seconds(before.ru_utime),
      seconds(after.ru_stime) - seconds(before.ru_stime), after.ru_maxrss, inputKib, after.ru_maxrss - inputKib);
  return 0;
}
