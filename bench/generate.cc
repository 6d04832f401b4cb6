// generate: writes a seeded synthetic follower graph as TSV.
//
//   generate [--pairs N] [--seed S] [--grouped] OUTPUT
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "graph_gen.h"

namespace {

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

int usage() {
  std::fputs("usage: generate [--pairs N] [--seed S] [--grouped] OUTPUT\n", stderr);
  return 2;
}

bool parseCount(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  value = parsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fgbench::GraphShape shape;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--pairs" || arg == "--seed") && i + 1 < argc) {
      if (!parseCount(argv[++i], arg == "--pairs" ? shape.pairs : shape.seed)) return usage();
    } else if (arg == "--grouped") {
      shape.order = fgbench::GraphOrder::Grouped;
    } else if (!arg.empty() && arg[0] != '-' && output.empty()) {
      output = arg;
    } else {
      return usage();
    }
  }
  if (output.empty()) return usage();

  std::unique_ptr<std::FILE, CloseFile> file(std::fopen(output.c_str(), "wb"));
  if (!file) {
    std::fprintf(stderr, "generate: %s: %s\n", output.c_str(), std::strerror(errno));
    return 1;
  }
  bool failed = false;
  fgbench::generateGraph(shape, [&](std::string_view chunk) {
    if (!failed && std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) failed = true;
  });
  if (failed || std::fclose(file.release()) != 0) {
    std::fprintf(stderr, "generate: writing %s: %s\n", output.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}
