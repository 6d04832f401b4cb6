#include "store/index_build/sorted_runs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "write_all.h"

namespace fgload::index_build {

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool SpillFile::open(const std::string& directory) {
  std::string pattern = directory + "/fgload_sort_XXXXXX";
  fd_ = ::mkstemp(pattern.data());
  if (fd_ < 0) return false;
  ::unlink(pattern.c_str());
  return true;
}

// Only appended to, so the descriptor's own offset is the file's end.
bool SpillFile::append(const void* bytes, std::size_t size) {
  if (!writeAll(fd_, {static_cast<const char*>(bytes), size})) return false;
  size_ += size;
  return true;
}

long long SpillFile::read(void* bytes, std::size_t size, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd_, static_cast<char*>(bytes) + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long long>(done);
}

}  // namespace fgload::index_build
