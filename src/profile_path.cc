#include "profile_path.h"

#include <sys/stat.h>

#include <filesystem>

#include "resolved_path.h"

namespace fgload {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a profile opened at `profile` would be the file `other`: the same
// file when both exist, the same name once resolved when neither does yet.
bool namesFile(const std::string& profile, const std::string& other) {
  struct stat profileInfo {};
  struct stat otherInfo {};
  const bool profileExists = ::stat(profile.c_str(), &profileInfo) == 0;
  const bool otherExists = ::stat(other.c_str(), &otherInfo) == 0;
  if (profileExists || otherExists) return profileExists && otherExists && sameFile(profileInfo, otherInfo);
  const std::filesystem::path created = whereCreated(profile);
  return !created.empty() && created == whereCreated(other);
}

// SQLite names them after the database's resolved path, so that they lie
// beside a linked database's target.
struct SideFile {
  const char* suffix;
  const char* clash;
};
constexpr SideFile kSideFiles[] = {
    {"-journal", "is the database's journal"},
    {"-wal", "is the database's write-ahead log"},
    {"-shm", "is the database's shared-memory index"},
};

// What the profile cannot be written into whole: a pipe with no reader
// takes a little of it and loses it (a directory is left to open's error).
const char* notAFile(const struct stat& info) {
  if (S_ISFIFO(info.st_mode)) return "is a named pipe, not a regular file";
  if (S_ISSOCK(info.st_mode)) return "is a socket, not a regular file";
  if (S_ISBLK(info.st_mode)) return "is a block device, not a regular file";
  return nullptr;
}

}  // namespace

std::string profileClash(const std::string& profile, const std::string& input, const std::string& database) {
  struct stat profileInfo {};
  struct stat other {};
  if (::stat(profile.c_str(), &profileInfo) == 0) {
    if (const char* kind = notAFile(profileInfo)) return kind;
  }
  if (::stat(profile.c_str(), &profileInfo) == 0 && ::stat(input.c_str(), &other) == 0 &&
      sameFile(profileInfo, other)) {
    return "is the input file";
  }
  if (namesFile(profile, database)) return "is the database file";
  const std::filesystem::path resolved = whereCreated(database);
  const std::string base = resolved.empty() ? database : resolved.string();
  for (const SideFile& side : kSideFiles) {
    if (namesFile(profile, base + side.suffix)) return side.clash;
  }
  return "";
}

}  // namespace fgload
