#include "input/byte_source.h"

#include <unistd.h>

#include <cerrno>

#include "control_bytes.h"
#include "sys_error.h"

namespace fgload {

FdSource::FdSource(int fd, std::string_view path) : fd_(fd), name_(escapeControlBytes(path)) {}

ReadResult FdSource::read(char* into, std::size_t capacity) {
  ReadResult result;
  for (;;) {
    ssize_t n = ::read(fd_, into, capacity);
    if (n > 0) {
      result.bytes = static_cast<std::size_t>(n);
    } else if (n == 0) {
      result.end = true;
    } else if (errno == EINTR) {
      continue;
    } else {
      result.error = "read " + name_ + ": " + describeErrno(errno);
    }
    return result;
  }
}

}  // namespace fgload
