// Tree-based distance between combinations: every node is described by its
// ancestor path, and two combinations are compared by greedily matching their
// nodes at the deepest shared ancestor level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/host.h"
#include "core/solution.h"
#include "core/tree_structure.h"

namespace mirvane {

// Ancestor paths of all node occurrences of a population, member after member.
struct AncestorPaths {
  std::vector<std::vector<int>> paths;
  // Index in `paths` of each member's first path.
  std::vector<int> offsets;
};

// Path of node x, of length max_depth + 1: x repeated (max_depth - depth[x] + 1)
// times, then its ancestors from the father upward, then -1 (the virtual root).
std::vector<int> ancestor_path(const tree_structure& tree, int x);

// Paths of every member of `population`, nodes in stored order.
AncestorPaths ancestor_paths(const tree_structure& tree, const std::vector<Solution>& population);

// Distance in [0, 1] between members i < j described by `paths` and `offsets`.
double normalized_distance(std::uint64_t i, std::uint64_t j,
                           const std::vector<std::vector<int>>& paths,
                           const std::vector<int>& offsets, int max_depth);

// All pairwise distances of the n members, row-major n x n with a zero diagonal;
// entry (i, j) and (j, i) are both normalized_distance(min(i, j), max(i, j)).
// Polls the host as the quadratic number of pairs runs up.
std::vector<double> pairwise_distances(const AncestorPaths& paths, std::size_t n, int max_depth,
                                       Host& host);

// The pairwise distances of `combinations` (each valid on `tree`), row-major
// as pairwise_distances gives them; empty for no combination.
std::vector<double> combination_distances(const tree_structure& tree,
                                          const std::vector<Solution>& combinations, Host& host);

}  // namespace mirvane
