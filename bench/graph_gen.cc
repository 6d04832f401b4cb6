#include "graph_gen.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace fgbench {

namespace {

// xoshiro256** seeded through splitmix64: fixed output for a fixed seed.
class Random {
 public:
  explicit Random(std::uint64_t seed) {
    for (auto& word : state_) {
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }

  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

  // Uniform in [0, bound), by multiply and shift.
  std::uint64_t below(std::uint64_t bound) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * bound) >> 64);
  }

  // Uniform in [0, 1) with 53 bits.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t state_[4];
};

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kRecent = 1 << 16;       // pairs a duplicate may repeat
constexpr double kTailExponent = 1.1;          // follower counts: P(k) ~ k^-(1 + this)
constexpr std::uint64_t kMostFollowers = 200'000;

class TextOut {
 public:
  explicit TextOut(const std::function<void(std::string_view)>& sink) : sink_(sink) { text_.reserve(kChunk + 64); }
  ~TextOut() { flush(); }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  void number(std::uint64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
  }
  void byte(char c) { text_ += c; }
  void endLine() {
    text_ += '\n';
    if (text_.size() >= kChunk) flush();
  }
  void flush() {
    if (!text_.empty()) sink_(text_);
    text_.clear();
  }

 private:
  const std::function<void(std::string_view)>& sink_;
  std::string text_;
};

}  // namespace

void generateGraph(const GraphShape& shape, const std::function<void(std::string_view)>& sink) {
  Random random(shape.seed);
  TextOut out(sink);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> recent;
  recent.reserve(kRecent);
  auto id = [&] { return 1 + random.below(shape.maxId); };

  std::uint64_t written = 0;
  std::uint64_t user = 0;
  std::uint64_t runLeft = 0;
  while (written < shape.pairs) {
    if (runLeft == 0) {
      user = id();
      // Inverse of the power-law tail, cut off at kMostFollowers.
      double drawn = std::floor(std::pow(1.0 - random.unit(), -1.0 / kTailExponent));
      runLeft = drawn >= static_cast<double>(kMostFollowers) ? kMostFollowers : static_cast<std::uint64_t>(drawn);
    }
    std::pair<std::uint64_t, std::uint64_t> pair;
    if (!recent.empty() && random.unit() < shape.duplicateShare) {
      pair = recent[random.below(recent.size())];
    } else {
      pair = {user, id()};
      --runLeft;
      if (recent.size() < kRecent) {
        recent.push_back(pair);
      } else {
        recent[random.below(kRecent)] = pair;
      }
    }
    out.number(pair.first);
    out.byte('\t');
    out.number(pair.second);
    out.endLine();
    ++written;

    if (shape.malformedEvery != 0 && written % shape.malformedEvery == 0) {
      // Alternately a line without a tab and one with three fields.
      out.number(id());
      if ((written / shape.malformedEvery) % 2 == 0) {
        out.byte('\t');
        out.number(id());
        out.byte('\t');
        out.number(id());
      }
      out.endLine();
    }
  }
}

}  // namespace fgbench
