#include "profile_path.h"

#include <filesystem>
#include <sys/stat.h>

namespace fgload {

namespace {

// The file that opening `path` with O_CREAT would create or open: symbolic
// links in its last part followed (a dangling one too), its directory
// resolved. Empty when the directory cannot be resolved.
std::filesystem::path whereCreated(std::filesystem::path path) {
  std::error_code failed;
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(std::filesystem::symlink_status(path, failed)); ++hops) {
    std::filesystem::path target = std::filesystem::read_symlink(path, failed);
    if (failed) return {};
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  std::filesystem::path directory = std::filesystem::canonical(
      path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(), failed);
  if (failed) return {};
  return directory / path.filename();
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string profileClash(const std::string& profile, const std::string& input, const std::string& database) {
  struct stat profileInfo {};
  struct stat other {};
  const bool profileExists = ::stat(profile.c_str(), &profileInfo) == 0;
  if (profileExists && ::stat(input.c_str(), &other) == 0 && sameFile(profileInfo, other)) return "is the input file";
  if (::stat(database.c_str(), &other) == 0) {
    if (profileExists && sameFile(profileInfo, other)) return "is the database file";
  } else if (!profileExists) {
    // Neither exists yet: the same name once resolved would be one file.
    const std::filesystem::path created = whereCreated(profile);
    if (!created.empty() && created == whereCreated(database)) return "is the database file";
  }
  return "";
}

}  // namespace fgload
