#include "graph_gen.h"

#include <algorithm>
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
constexpr std::size_t kRecent = 1 << 16;  // pairs a duplicate may repeat
constexpr double kTailExponent = 1.1;     // follower counts: P(k) ~ k^-(1 + this)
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

// A user's number of followers: the inverse of the power-law tail, cut off
// at kMostFollowers.
std::uint64_t drawRunLength(Random& random) {
  double drawn = std::floor(std::pow(1.0 - random.unit(), -1.0 / kTailExponent));
  return drawn >= static_cast<double>(kMostFollowers) ? kMostFollowers : static_cast<std::uint64_t>(drawn);
}

// After every `every` pairs, one malformed line: alternately a line without a
// tab and one with three fields.
template <typename Id>
void maybeMalformed(TextOut& out, std::uint64_t written, std::uint64_t every, Id& id) {
  if (every == 0 || written % every != 0) return;
  out.number(id());
  if ((written / every) % 2 == 0) {
    out.byte('\t');
    out.number(id());
    out.byte('\t');
    out.number(id());
  }
  out.endLine();
}

void writePair(TextOut& out, std::uint64_t user, std::uint64_t follower) {
  out.number(user);
  out.byte('\t');
  out.number(follower);
  out.endLine();
}

void generateRandomOrder(const GraphShape& shape, Random& random, TextOut& out) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> recent;
  recent.reserve(kRecent);
  auto id = [&] { return 1 + random.below(shape.maxId); };

  std::uint64_t written = 0;
  std::uint64_t user = 0;
  std::uint64_t runLeft = 0;
  while (written < shape.pairs) {
    if (runLeft == 0) {
      user = id();
      runLeft = drawRunLength(random);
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
    writePair(out, pair.first, pair.second);
    ++written;
    maybeMalformed(out, written, shape.malformedEvery, id);
  }
}

// The mean run length (the sum over k of P(run >= k) = k^-kTailExponent), so
// that grouped order spreads about as many users over the ids.
double meanRunLength() {
  double sum = 0;
  for (std::uint64_t k = 1; k <= kMostFollowers; ++k) sum += std::pow(static_cast<double>(k), -kTailExponent);
  return sum;
}

void generateGroupedOrder(const GraphShape& shape, Random& random, TextOut& out) {
  std::vector<std::uint64_t> followers;  // the current user's, a sample of at most kRecent
  followers.reserve(kRecent);
  auto id = [&] { return 1 + random.below(shape.maxId); };
  // Each id is a user with this chance; a gap between users is then geometric.
  const double users = static_cast<double>(shape.pairs) * (1.0 - shape.duplicateShare) / meanRunLength();
  const double userShare = std::min(1.0, users / static_cast<double>(shape.maxId));
  const double logMiss = userShare < 1.0 ? std::log1p(-userShare) : 0.0;

  std::uint64_t written = 0;
  std::uint64_t user = 0;
  auto emit = [&](std::uint64_t follower) {
    writePair(out, user, follower);
    ++written;
    maybeMalformed(out, written, shape.malformedEvery, id);
  };
  while (written < shape.pairs) {
    std::uint64_t gap = 1;
    if (userShare < 1.0) gap += static_cast<std::uint64_t>(std::floor(std::log1p(-random.unit()) / logMiss));
    user += gap;
    followers.clear();
    for (std::uint64_t runLeft = drawRunLength(random); runLeft > 0 && written < shape.pairs; --runLeft) {
      const std::uint64_t follower = id();
      if (followers.size() < kRecent) {
        followers.push_back(follower);
      } else {
        followers[random.below(kRecent)] = follower;
      }
      emit(follower);
      // Repeats follow a fresh pair: a geometric number of them keeps every
      // line a repeat with the duplicate share, as in random order.
      while (written < shape.pairs && random.unit() < shape.duplicateShare) {
        emit(followers[random.below(followers.size())]);
      }
    }
  }
}

}  // namespace

void generateGraph(const GraphShape& shape, const std::function<void(std::string_view)>& sink) {
  Random random(shape.seed);
  TextOut out(sink);
  if (shape.order == GraphOrder::Grouped) {
    generateGroupedOrder(shape, random, out);
  } else {
    generateRandomOrder(shape, random, out);
  }
}

}  // namespace fgbench
