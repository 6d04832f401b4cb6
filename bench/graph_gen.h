// A seeded synthetic follower graph: the input the benchmark loads.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace fgbench {

// Random: users in runs at random ids, a user may come back (as a loader sees
// an unordered dump). Grouped: each user's followers in one run, users
// rising, as public follower crawls are published.
enum class GraphOrder { Random, Grouped };

struct GraphShape {
  std::uint64_t pairs = 1'000'000;  // two-field lines, duplicates included
  std::uint64_t seed = 1;
  std::uint64_t maxId = 60'000'000;     // ids are drawn from 1..maxId
  double duplicateShare = 0.03;         // share of pairs that repeat an earlier one
  std::uint64_t malformedEvery = 5000;  // one extra malformed line per this many pairs
  GraphOrder order = GraphOrder::Random;
};

// Makes the graph as TSV text and hands it to `sink` in chunks of about a
// megabyte. Users come in runs of their followers, the run lengths drawn from
// a power law (most users have a handful of followers, a few have tens of
// thousands); followers are uniform over the ids. The same shape gives the
// same bytes: the generator is our own and no standard-library distribution
// (whose output may differ between library versions) is used.
//
// Grouped order keeps the run lengths, the uniform followers and the shares
// of duplicates and malformed lines, but draws the users in rising order
// directly (gaps as a uniform sample of the ids would have, so about the same
// number of users spread over 1..maxId), and a duplicate repeats one of the
// current user's followers, so that a user's lines stay in one run. Memory
// stays bounded whatever the size: only the current user's recent followers
// are kept.
void generateGraph(const GraphShape& shape, const std::function<void(std::string_view)>& sink);

}  // namespace fgbench
