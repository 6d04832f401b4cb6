#include "store/temporary_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace fgload {

std::string temporaryDirectory() {
  std::vector<std::string> candidates;
  for (const char* name : {"SQLITE_TMPDIR", "TMPDIR"}) {
    if (const char* dir = std::getenv(name); dir != nullptr) candidates.emplace_back(dir);
  }
  for (const char* dir : {"/var/tmp", "/usr/tmp", "/tmp"}) candidates.emplace_back(dir);
  for (const std::string& dir : candidates) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(dir.c_str(), W_OK | X_OK) == 0) {
      return dir;
    }
  }
  return ".";
}

}  // namespace fgload
