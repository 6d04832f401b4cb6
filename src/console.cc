#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "fail_fast.h"
#include "signal_watch.h"
#include "sys_error.h"
#include "write_all.h"

namespace fgload {

Error openStandardDescriptors() {
  // In order from 0: an open takes the lowest free descriptor, so it fills
  // the closed one. Held for the life of the process, as inherited ones are.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR) < 0) return pathError("open", "/dev/null", errno);
  }
  return std::nullopt;
}

void writeOut(std::string_view text) {
  if (writeAll(STDOUT_FILENO, text)) return;
  if (errno == EPIPE) {
    if (atDefaultAction(SIGPIPE)) dieBySignal(SIGPIPE);
    return;
  }
  // A full disk or a failing device: the run goes on, its output does not.
  // Said once, or every status line would say it again.
  static std::atomic<bool> said{false};
  const int failure = errno;
  if (!said.exchange(true)) {
    writeErr("warning: write standard output: " + describeErrno(failure) +
             " (the status lines and messages from here on are lost)\n");
  }
}

void writeErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace fgload
