#include "core/tree_structure.h"

#include <algorithm>
#include <limits>

#include "core/error.h"

namespace mirvane {

tree_structure::tree_structure(std::vector<int> depths,
                               std::optional<std::vector<int>> upper_bounds,
                               std::optional<std::vector<std::string>> node_names)
    : depth(std::move(depths)) {
  if (depth.empty()) fail("No value in depth vector, the given vector is wrong");
  check_depth();
  max_depth = *std::max_element(depth.begin(), depth.end());
  if (upper_bounds) {
    upper_bound = std::move(*upper_bounds);
    check_upper_bounds();
  } else {
    initialize_upper_bound();
  }
  if (node_names) add_names(std::move(*node_names));
  compute_father();
}

void tree_structure::check_depths(const std::vector<int>& depths) {
  int previous = 0;
  for (int d : depths) {
    if (d <= 0) fail("Tree depths must be positive integers.");
    if (d > previous && d != previous + 1) {
      fail("The son of a node must be in the next depth of the tree.");
    }
    previous = d;
  }
}

bool tree_structure::check_depth() const {
  check_depths(depth);
  return true;
}

// Subtrees are contiguous in pre-order: a node's subtree closes just before the
// next node that is not deeper than it. A stack of open nodes finds those points.
void tree_structure::initialize_upper_bound() {
  const int n = static_cast<int>(depth.size());
  upper_bound.assign(n, 0);
  std::vector<int> open;
  open.reserve(static_cast<std::size_t>(max_depth) + 1);
  for (int i = 0; i < n; ++i) {
    while (!open.empty() && depth[open.back()] >= depth[i]) {
      upper_bound[open.back()] = i - 1;
      open.pop_back();
    }
    open.push_back(i);
  }
  for (int node : open) upper_bound[node] = n - 1;
}

void tree_structure::compute_father() {
  if (father_computed) return;
  std::vector<int> last(static_cast<std::size_t>(max_depth) + 1, -1);
  father.assign(depth.size(), -1);
  for (std::size_t i = 0; i < depth.size(); ++i) {
    father[i] = last[depth[i] - 1];
    last[depth[i]] = static_cast<int>(i);
  }
  father_computed = true;
}

// Given upper bounds are trusted for their values, but every later subtree
// walk indexes the tree's vectors up to these bounds, so each must stay within
// [own index, last node].
void tree_structure::check_upper_bounds() const {
  const int n = static_cast<int>(depth.size());
  if (upper_bound.size() != depth.size()) {
    fail("The upper-bound column must hold one value per node of the tree.");
  }
  for (int i = 0; i < n; ++i) {
    const int bound = upper_bound[i];
    // The smallest int is R's NA; it is below every index anyway.
    if (bound == std::numeric_limits<int>::min() || bound < i || bound >= n) {
      fail(format("Invalid upper bound for tree row %d: each upper bound must be a 0-based node "
                  "index between the row's own index and %d.",
                  i + 1, n - 1));
    }
  }
}

void tree_structure::add_names(std::vector<std::string> new_names) {
  if (new_names.size() != depth.size()) {
    fail("There must be as many name nodes as there are nodes in the tree.");
  }
  names = std::move(new_names);
  has_names = true;
}

const std::vector<std::string>& tree_structure::get_names() const {
  if (!has_names) fail("Tree has no name column.");
  return names;
}

}  // namespace mirvane
