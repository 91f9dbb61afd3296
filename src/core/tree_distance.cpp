/*
 * Turns nodes into root-ward paths of equal length and scores pairs of combinations by matching
 * those paths level by level. Padding lines the paths up, so one index means the same tree depth
 * in each path and a shared ancestor shows as equal values there. The paths of a whole population
 * are built once, then each pair reads its two slices through the offsets. The matrix functions
 * visit each pair once and mirror the result.
 */
#include "core/tree_distance.h"

#include <algorithm>
#include <array>

#include "core/error.h"
#include "core/interrupt_pacer.h"

namespace mirvane {

std::vector<int> ancestor_path(const tree_structure& tree, int x) {
  const int d = tree.max_depth;
  std::vector<int> path;
  path.reserve(static_cast<std::size_t>(d) + 1);
  // With max_depth 3, a node x at depth 2 with father f gives x, x, f, -1: two copies, one
  // ancestor and the root, so max_depth + 1 entries.
  path.insert(path.end(), static_cast<std::size_t>(d - tree.depth[x] + 1), x);
  for (int a = tree.father[x]; a >= 0; a = tree.father[a]) path.push_back(a);
  path.push_back(-1);
  return path;
}

AncestorPaths ancestor_paths(const tree_structure& tree, const std::vector<Solution>& population) {
  AncestorPaths result;
  result.offsets.reserve(population.size());
  for (const Solution& member : population) {
    // No closing offset is stored, so the last member ends at paths.size(). Members of 2, 0 and 1
    // nodes give offsets 0, 2, 2.
    result.offsets.push_back(static_cast<int>(result.paths.size()));
    for (int x : member.get_nodes()) {
      // Members are valid combinations; a stray index must not read outside the tree.
      if (!tree.contains_node(x)) fail(format("Node %d is outside the tree.", x));
      result.paths.push_back(ancestor_path(tree, x));
    }
  }
  return result;
}

namespace {

// Number of leading repeats of a path's first value (max_depth - depth + 1).
int repeat_count(const std::vector<int>& path) {
  int count = 1;
  while (static_cast<std::size_t>(count) < path.size() && path[count] == path[0]) ++count;
  return count;
}

}  // namespace

double normalized_distance(std::uint64_t i, std::uint64_t j,
                           const std::vector<std::vector<int>>& paths,
                           const std::vector<int>& offsets, int max_depth) {
  const std::size_t a_first = static_cast<std::size_t>(offsets[i]);
  // Needs i < j: offsets[i + 1] then exists, while j may be the last member and has its end worked
  // out separately.
  const std::size_t a_last = static_cast<std::size_t>(offsets[i + 1]);
  const std::size_t b_first = static_cast<std::size_t>(offsets[j]);
  const std::size_t b_last =
      j + 1 < offsets.size() ? static_cast<std::size_t>(offsets[j + 1]) : paths.size();
  const std::size_t na = a_last - a_first;
  const std::size_t nb = b_last - b_first;
  const double half = max_depth / 2.0;
  // Cost if no node found a partner, at half of max_depth per node. Two nodes meeting only at the
  // root cost at most max_depth, the same as leaving both unmatched, which keeps the ratio within
  // 1.
  const double total = static_cast<double>(na + nb) * half;
  if (nb == 0) return static_cast<double>(na) * half / total;

  // Liveness flags of A's paths followed by B's; a stack buffer for the usual
  // small combinations avoids an allocation per pair.
  std::array<unsigned char, 64> small;
  std::vector<unsigned char> large;
  unsigned char* alive_a;
  if (na + nb <= small.size()) {
    alive_a = small.data();
  } else {
    large.resize(na + nb);
    alive_a = large.data();
  }
  unsigned char* alive_b = alive_a + na;
  std::fill(alive_a, alive_a + na + nb, 1);
  // Matches of the current level are removed from A only after the level.
  std::vector<unsigned char> marked_large;
  std::array<unsigned char, 64> marked_small;
  unsigned char* marked;
  if (na <= marked_small.size()) {
    marked = marked_small.data();
  } else {
    marked_large.resize(na);
    marked = marked_large.data();
  }

  std::size_t left_a = na;
  std::size_t left_b = nb;
  double cost = 0.0;
  std::size_t unmatched = 0;
  for (int level = 0;; ++level) {
    if (left_b == 0) {
      unmatched = left_a;
      break;
    }
    // Every path ends with the root at level max_depth, so one side is used up
    // by then; the bound only keeps malformed paths from being read past.
    if (level > max_depth) {
      unmatched = left_a + left_b;
      break;
    }
    std::fill(marked, marked + na, 0);
    // Both sides are scanned from the last node back, and the first live partner is taken.
    // Candidates sharing an ancestor at this level can differ in depth and so in cost, so changing
    // the scan order can change the distance.
    for (std::size_t ai = na; ai-- > 0 && left_b > 0;) {
      if (!alive_a[ai]) continue;
      const std::vector<int>& pa = paths[a_first + ai];
      for (std::size_t bi = nb; bi-- > 0;) {
        if (!alive_b[bi]) continue;
        const std::vector<int>& pb = paths[b_first + bi];
        if (pa[level] != pb[level]) continue;
        // Counts steps from the shallower node up to the shared ancestor, by taking off its
        // padding. With max_depth 3, siblings at depth 2 meet at level 2 with 2 repeats each and
        // cost 2 - 2 + 1 = 1. Level 0 means the same node and is free; the formula would go
        // negative there for padded nodes.
        if (level > 0) cost += level - std::min(repeat_count(pa), repeat_count(pb)) + 1;
        alive_b[bi] = 0;
        --left_b;
        marked[ai] = 1;
        break;
      }
    }
    for (std::size_t ai = 0; ai < na; ++ai) {
      if (marked[ai]) {
        alive_a[ai] = 0;
        --left_a;
      }
    }
    if (left_a == 0) {
      unmatched = left_b;
      break;
    }
  }
  // Two siblings at depth 3 of a tree with max_depth 3 cost 1 out of a total of 2 * 1.5 = 3, so
  // their distance is 1/3.
  return (cost + static_cast<double>(unmatched) * half) / total;
}

std::vector<double> pairwise_distances(const AncestorPaths& paths, std::size_t n, int max_depth,
                                       Host& host) {
  std::vector<double> m(n * n, 0.0);
  InterruptPacer pacer(host, std::uint64_t{1} << 16);
  // Written as i + 1 < n because n - 1 would wrap around for n = 0.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    pacer.add(n - i - 1);
    for (std::size_t j = i + 1; j < n; ++j) {
      const double d = normalized_distance(i, j, paths.paths, paths.offsets, max_depth);
      m[i * n + j] = d;
      m[j * n + i] = d;
    }
  }
  return m;
}

std::vector<double> combination_distances(const tree_structure& tree,
                                          const std::vector<Solution>& combinations, Host& host) {
  const AncestorPaths paths = ancestor_paths(tree, combinations);
  if (combinations.empty()) return {};
  return pairwise_distances(paths, combinations.size(), tree.max_depth, host);
}

}  // namespace mirvane
