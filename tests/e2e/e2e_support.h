// Running the built fgload as a user would, and reading what it left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "read_db.h"
#include "temp_dir.h"

namespace e2e {

// The fgload binary under test and the committed test data.
std::string binaryPath();
std::string testDataPath(const std::string& name);

// A fresh directory, removed with everything in it at the end of the test.
using TempDir = fgtest::TempDir;

std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
// The size in bytes, or -1 when there is no such file.
long long fileSize(const std::string& path);

struct RunSpec {
  std::vector<std::string> args;  // after the program name
  std::string cwd;                // where fgload runs
  std::string program;            // argv[0]; the binary path when empty
  std::string stdinPath = "/dev/null";
  std::optional<uid_t> uid;       // run as this user (with its group), e.g. nobody
  std::function<void()> inChild;  // runs in the child just before exec (rlimits, signal dispositions)
  // A program that runs fgload (a tracer), by absolute path, and its options
  // before fgload's path; fgload is run itself when empty.
  std::vector<std::string> under;
};

struct RunResult {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;     // the signal that ended it, 0 otherwise
  std::string out;
  std::string err;
};

// A started fgload; stdout and stderr go to files that can be read while it runs.
class Running {
 public:
  explicit Running(const RunSpec& request);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  pid_t pid() const { return pid_; }
  std::string outSoFar() const;
  std::string errSoFar() const;
  // Waits until standard output holds `text`; false if the process ended or time ran out first.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout);
  // The same for standard error.
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout);
  void kill(int sig);
  RunResult wait();

 private:
  bool waitFor(const std::string& stream, const std::string& text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  bool reaped_ = false;
  TempDir io_;
};

RunResult run(const RunSpec& request);

// The uid of an unprivileged user, for permission tests when running as root.
std::optional<uid_t> unprivilegedUid();

// The lines of `out`; those that are "Wrong line:" messages.
std::vector<std::string> splitLines(const std::string& out);
std::vector<std::string> wrongLines(const std::string& out);

// The last status line of a run's standard output, read back.
struct FinalStatus {
  std::string line;
  long long current = -1;
  long long total = -1;
  std::string percent;
  long long lines = -1;
};
FinalStatus finalStatus(const std::string& out);

// `err` without the summary (and its warning) that ends every completed run.
std::string withoutSummary(const std::string& err);

// Loads `input` into the existing database at `dbPath` the plain way, for
// comparison: one transaction, each line of exactly one tab (a carriage
// return before its newline dropped) bound as two texts to a row-by-row
// INSERT OR IGNORE.
void loadRowByRow(const std::string& dbPath, const std::string& input);

// Leaves `dbPath` as a writer killed in the middle of a transaction leaves it:
// pages of the transaction written into the file, and a hot journal beside it
// that alone can roll the file back.
void killWriterMidTransaction(const std::string& dbPath);

// Read access to a database that fgload wrote.
using Db = fgtest::ReadDb;

}  // namespace e2e
