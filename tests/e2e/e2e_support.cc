#include "e2e_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace e2e {

std::string binaryPath() { return FGLOAD_BINARY; }
std::string testDataPath(const std::string& name) { return std::string(FGLOAD_TEST_DATA) + "/" + name; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

long long fileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

Running::Running(const RunSpec& request) {
  std::string outPath = io_.file("stdout");
  std::string errPath = io_.file("stderr");
  std::vector<std::string> argvStrings = request.under;
  argvStrings.push_back(request.program.empty() || !request.under.empty() ? binaryPath() : request.program);
  argvStrings.insert(argvStrings.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string binary = request.under.empty() ? binaryPath() : request.under.front();
  // Looked up before fork: the child of a threaded parent may only make
  // async-signal-safe calls.
  gid_t gid = 0;
  if (request.uid) {
    passwd* user = getpwuid(*request.uid);
    gid = user ? user->pw_gid : *request.uid;
  }

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = open(request.stdinPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // A test runner may have blocked or ignored signals; start from defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) signal(sig, SIG_DFL);
    if (!request.cwd.empty() && chdir(request.cwd.c_str()) != 0) _exit(127);
    if (request.uid) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*request.uid) != 0) _exit(127);
    }
    if (request.inChild) request.inChild();
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
}

Running::~Running() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Running::outSoFar() const { return readFile(io_.file("stdout")); }
std::string Running::errSoFar() const { return readFile(io_.file("stderr")); }

bool Running::waitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor("stdout", text, timeout);
}

bool Running::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor("stderr", text, timeout);
}

bool Running::waitFor(const std::string& stream, const std::string& text, std::chrono::milliseconds timeout) {
  auto holds = [&] { return readFile(io_.file(stream)).find(text) != std::string::npos; };
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (holds()) return true;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      return holds();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Running::kill(int sig) { ::kill(pid_, sig); }

RunResult Running::wait() {
  RunResult result;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = readFile(io_.file("stdout"));
  result.err = readFile(io_.file("stderr"));
  return result;
}

RunResult run(const RunSpec& request) {
  Running running(request);
  return running.wait();
}

std::optional<uid_t> unprivilegedUid() {
  if (geteuid() != 0) return std::nullopt;
  if (passwd* user = getpwnam("nobody")) return user->pw_uid;
  return std::nullopt;
}

void loadRowByRow(const std::string& dbPath, const std::string& input) {
  ::sqlite3* raw = nullptr;
  if (::sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ::sqlite3_close(raw);
    throw std::runtime_error("cannot open " + dbPath);
  }
  ::sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  ::sqlite3_stmt* insert = nullptr;
  ::sqlite3_prepare_v2(raw, "INSERT OR IGNORE INTO followers VALUES (?, ?)", -1, &insert, nullptr);
  const std::string text = readFile(input);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (end < text.size() && !line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos) continue;
    ::sqlite3_reset(insert);
    ::sqlite3_bind_text(insert, 1, line.data(), static_cast<int>(tab), SQLITE_TRANSIENT);
    ::sqlite3_bind_text(insert, 2, line.data() + tab + 1, static_cast<int>(line.size() - tab - 1), SQLITE_TRANSIENT);
    if (::sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(::sqlite3_errmsg(raw));
  }
  ::sqlite3_finalize(insert);
  ::sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  ::sqlite3_close(raw);
}

void killWriterMidTransaction(const std::string& dbPath) {
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::sqlite3* db = nullptr;
    if (::sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) _exit(1);
    // A cache of ten pages spills the transaction into the file long before its end.
    const char* sql = "PRAGMA cache_size=10; BEGIN; DELETE FROM followers WHERE rowid % 2 = 0";
    _exit(::sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the killed writer failed first");
}

std::string withoutSummary(const std::string& err) {
  std::string kept;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string_view line(err.data() + start, end - start);
    if (!line.starts_with("Summary: ") && !line.starts_with("warning: no line had two tab-separated fields")) {
      kept += line;
    }
    start = end;
  }
  return kept;
}

std::vector<std::string> splitLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> wrongLines(const std::string& out) {
  std::vector<std::string> found;
  for (const std::string& line : splitLines(out)) {
    if (line.rfind("Wrong line:", 0) == 0) found.push_back(line);
  }
  return found;
}

FinalStatus finalStatus(const std::string& out) {
  FinalStatus status;
  std::vector<std::string> lines = splitLines(out);
  if (lines.empty()) return status;
  status.line = lines.back();
  char percent[16] = "";
  std::sscanf(lines.back().c_str(), "%lld/%lld Bytes (%15[^%]%%) %lld lines", &status.current, &status.total, percent,
              &status.lines);
  status.percent = percent;
  return status;
}

}  // namespace e2e
