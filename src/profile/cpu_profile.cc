#include "cpu_profile.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

#include "own_symbols.h"
#include "pprof_encoder.h"
#include "stack_sampler.h"
#include "sys_error.h"

namespace fgload {

namespace {

constexpr std::int64_t kPeriodNanos = 10'000'000;

struct Recording {
  int fd = -1;
  std::string path;
  std::int64_t startedWallNanos = 0;
  std::chrono::steady_clock::time_point started;
};

std::mutex runMutex;
std::optional<Recording> current;  // under runMutex

// The executable mappings of this process, from /proc/self/maps.
std::vector<pprof::Mapping> readMappings() {
  std::vector<pprof::Mapping> mappings;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    if (perms.size() < 3 || perms[2] != 'x') continue;
    pprof::Mapping mapping;
    mapping.id = mappings.size() + 1;
    mapping.memoryStart = std::strtoull(range.c_str(), nullptr, 16);
    mapping.memoryLimit = std::strtoull(range.c_str() + range.find('-') + 1, nullptr, 16);
    mapping.fileOffset = std::strtoull(offset.c_str(), nullptr, 16);
    mapping.filename = path;
    mapping.hasFunctions = true;
    mappings.push_back(mapping);
  }
  return mappings;
}

std::string demangle(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(symbol, nullptr, nullptr, &status),
                                                       &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(symbol);
}

// "[libname.so]": the name given to the unnamed code of one file.
std::string fileLabel(const pprof::Mapping* mapping) {
  std::string label = "[";
  if (mapping == nullptr || mapping->filename.empty()) {
    label += "unknown";
  } else {
    label += mapping->filename.substr(mapping->filename.rfind('/') + 1);
  }
  label += ']';
  return label;
}

// Turns raw addresses into the profile's locations and functions. Our own
// functions are named from the executable's symbol table when they are not
// exported; other addresses without an exported symbol are named after their
// file, so that each file still shows as one entry.
class Symbolizer {
 public:
  explicit Symbolizer(pprof::Profile& profile) : profile_(profile) { profile_.mappings = readMappings(); }

  std::uint64_t locationFor(std::uintptr_t address) {
    auto [it, added] = locations_.try_emplace(address, profile_.locations.size() + 1);
    if (!added) return it->second;
    pprof::Location location;
    location.id = it->second;
    location.address = address;
    const pprof::Mapping* mapping = mappingOf(address);
    location.mappingId = mapping != nullptr ? mapping->id : 0;
    Dl_info info{};
    const char* own = nullptr;
    if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
      location.functionId = functionFor(demangle(info.dli_sname), info.dli_sname);
    } else if ((own = ownSymbols_.find(address)) != nullptr) {
      location.functionId = functionFor(demangle(own), own);
    } else {
      const std::string name = fileLabel(mapping);
      location.functionId = functionFor(name, name);
    }
    profile_.locations.push_back(location);
    return location.id;
  }

  // A location for samples that carry no stack of their own.
  std::uint64_t syntheticLocation(const std::string& name) {
    pprof::Location location;
    location.id = profile_.locations.size() + 1;
    location.functionId = functionFor(name, name);
    profile_.locations.push_back(location);
    return location.id;
  }

 private:
  const pprof::Mapping* mappingOf(std::uintptr_t address) const {
    for (const pprof::Mapping& mapping : profile_.mappings) {
      if (address >= mapping.memoryStart && address < mapping.memoryLimit) return &mapping;
    }
    return nullptr;
  }

  std::uint64_t functionFor(const std::string& name, const std::string& systemName) {
    auto [it, added] = functions_.try_emplace(name, profile_.functions.size() + 1);
    if (added) profile_.functions.push_back({it->second, name, systemName});
    return it->second;
  }

  pprof::Profile& profile_;
  const OwnSymbols ownSymbols_;
  std::unordered_map<std::uintptr_t, std::uint64_t> locations_;
  std::unordered_map<std::string, std::uint64_t> functions_;
};

pprof::Profile buildProfile(const SampledStacks& sampled, const Recording& run) {
  pprof::Profile profile;
  profile.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  profile.periodType = {"cpu", "nanoseconds"};
  profile.period = kPeriodNanos;
  profile.timeNanos = run.startedWallNanos;
  profile.durationNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - run.started).count();

  Symbolizer symbolizer(profile);
  // Two slots may hold the same stack (claimed at once by two threads).
  std::map<std::vector<std::uint64_t>, std::uint64_t> counts;
  for (const StackCount& stack : sampled.stacks) {
    std::vector<std::uint64_t> locationIds;
    locationIds.reserve(stack.frames.size());
    for (std::uintptr_t address : stack.frames) locationIds.push_back(symbolizer.locationFor(address));
    counts[locationIds] += stack.count;
  }
  if (sampled.overflow > 0) counts[{symbolizer.syntheticLocation("[stack table full]")}] += sampled.overflow;
  for (const auto& [locationIds, count] : counts) {
    const auto samples = static_cast<std::int64_t>(count);
    profile.samples.push_back({locationIds, {samples, samples * kPeriodNanos}});
  }
  return profile;
}

Error writeAll(const Recording& run, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(run.fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return pathError("write", run.path, errno);
    if (written == 0) return pathError("write", run.path, EIO);
    done += static_cast<std::size_t>(written);
  }
  return std::nullopt;
}

}  // namespace

void startCpuProfile(int fd, std::string path) {
  std::lock_guard lock(runMutex);
  if (current) return;
  Recording run;
  run.fd = fd;
  run.path = std::move(path);
  run.startedWallNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  run.started = std::chrono::steady_clock::now();
  // A failed start still leaves a valid profile, without samples, at the end.
  startStackSampling();
  current = run;
}

Error stopCpuProfile() {
  std::lock_guard lock(runMutex);
  if (!current) return std::nullopt;
  const SampledStacks sampled = stopStackSampling();
  const Recording run = *current;
  current.reset();
  std::string compressed;
  if (Error err = pprof::gzipCompress(pprof::encodeProfile(buildProfile(sampled, run)), compressed)) {
    return "write " + run.path + ": " + *err;
  }
  return writeAll(run, compressed);
}

}  // namespace fgload
