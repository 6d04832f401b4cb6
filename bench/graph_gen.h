// A seeded synthetic follower graph: the input the benchmark loads.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace fgbench {

struct GraphShape {
  std::uint64_t pairs = 1'000'000;    // two-field lines, duplicates included
  std::uint64_t seed = 1;
  std::uint64_t maxId = 60'000'000;   // ids are drawn from 1..maxId
  double duplicateShare = 0.03;       // share of pairs that repeat an earlier one
  std::uint64_t malformedEvery = 5000;  // one extra malformed line per this many pairs
};

// Makes the graph as TSV text and hands it to `sink` in chunks of about a
// megabyte. Users come in runs of their followers, the run lengths drawn from
// a power law (most users have a handful of followers, a few have tens of
// thousands); followers are uniform over the ids. The same shape gives the
// same bytes: the generator is our own and no standard-library distribution
// (whose output may differ between library versions) is used.
void generateGraph(const GraphShape& shape, const std::function<void(std::string_view)>& sink);

}  // namespace fgbench
