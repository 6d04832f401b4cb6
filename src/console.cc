#include "console.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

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

std::string escapeControlBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size());
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 15];
    } else {
      text += c;
    }
  }
  return text;
}

void writeOut(std::string_view text) {
  if (writeAll(STDOUT_FILENO, text) || errno != EPIPE) return;
  if (atDefaultAction(SIGPIPE)) dieBySignal(SIGPIPE);
}

void writeErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace fgload
