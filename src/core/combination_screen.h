// Screen of combinations one node larger than given base combinations: every
// extension b + {c} that some row takes, with its taker and event counts.
// The takers of b + {c} are exactly the rows taking b whose closure holds c,
// so one pass over b's takers and their closures counts every extension of b
// at once. Starting from the empty base this lists the single nodes; from the
// single nodes, every observed pair; from the best pairs, their triples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/host.h"
#include "core/row_index.h"

namespace mirvane {

// One row per extension: bases[base] + {node}, its takers and events.
struct ScreenExtensions {
  std::vector<std::uint32_t> base;
  std::vector<int> node;
  std::vector<std::uint64_t> takers;
  std::vector<std::uint64_t> events;
  std::size_t size() const { return node.size(); }
};

// Extensions of each base (nodes ascending and distinct, each in the tree) by
// a node c that is not in it and neither an ancestor nor a descendant of any
// of its nodes, taken by at least `min_takers` rows (at least 1). Each
// distinct combination is listed once, from the first base (in list order)
// that yields it; rows are ordered by base, then node. A long screen runs in
// parallel over bases with at most host.thread_limit() threads (0: the
// runtime's default); the result is the same for any team. Polls the host
// between blocks of bases.
ScreenExtensions screen_extensions(const RowIndex& index, const RowClosures& closures,
                                   const TreeBounds& tree,
                                   const std::vector<std::vector<int>>& bases,
                                   std::uint64_t min_takers, Host& host);

}  // namespace mirvane
