#include "resolved_path.h"

namespace fgload {

std::filesystem::path whereCreated(std::filesystem::path path) {
  std::error_code failed;
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(std::filesystem::symlink_status(path, failed)); ++hops) {
    std::filesystem::path target = std::filesystem::read_symlink(path, failed);
    if (failed) return {};
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  std::filesystem::path directory =
      std::filesystem::canonical(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(), failed);
  if (failed) return {};
  return directory / path.filename();
}

}  // namespace fgload
