#include "store/database_path.h"

namespace fgload {

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string databasePath(std::string_view filename) { return "./" + baseName(filename) + ".fg.db"; }

}  // namespace fgload
