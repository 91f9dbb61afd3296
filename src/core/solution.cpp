/*
 * Keeps a combination as a sorted node list, so that equality, the hash and the duplicate check do
 * not depend on the order given. Subtree tests rest on the tree's numbering: a node's subtree is
 * the index range from itself to its upper bound. TreeLinks lists the children once when bounds
 * and depths agree, and determine_vertex reads those lists or else scans the range. The hash is
 * computed on first request, while a score has to be set before it is read or compared.
 */
#include "core/solution.h"

#include <algorithm>
#include <sstream>

#include "core/error.h"

namespace mirvane {

Solution::Solution(std::vector<int> nodes_in) : nodes(std::move(nodes_in)) {
  if (nodes.empty()) fail("Cannot create a solution from an empty vector");
  std::sort(nodes.begin(), nodes.end());
}

Solution::Solution(std::initializer_list<int> nodes_in)
    : Solution(std::vector<int>(nodes_in)) {}

bool Solution::contains(int node) const {
  return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

double Solution::get_score() const {
  if (!score_computed) fail("Score not computed.");
  return score;
}

std::uint64_t Solution::get_hash() const {
  if (!hash_computed) {
    hash = compute_hash_internal();
    hash_computed = true;
  }
  return hash;
}

std::uint64_t Solution::compute_hash_internal() const {
  // Starts from the size, and each step mixes in the hash so far, so the result depends on the
  // order of the nodes and relies on the constructor's sort.
  std::uint64_t h = nodes.size();
  for (int x : nodes) {
    const std::uint64_t value = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
    h ^= value + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

bool Solution::is_valid(const tree_structure& tree) const {
  if (nodes.empty()) return false;
  // Has to come before the ancestor check, which indexes upper_bound with the nodes.
  for (int x : nodes) {
    if (!tree.contains_node(x)) return false;
  }
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    if (nodes[i] == nodes[i - 1]) return false;
  }
  return !holds_ancestor_pair(nodes, tree);
}

bool holds_ancestor_pair(const std::vector<int>& nodes, const tree_structure& tree) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (std::size_t j = i + 1; j < nodes.size(); ++j) {
      const int a = nodes[i];
      const int b = nodes[j];
      // Only the smaller index can be the ancestor. With upper_bound[2] = 5, nodes 2 and 4 clash
      // while 2 and 6 do not.
      if (a <= b ? tree.upper_bound[a] >= b : tree.upper_bound[b] >= a) return true;
    }
  }
  return false;
}

void Solution::print(Host& host) const {
  // A default-formatted stream gives the console's number format (6 significant digits).
  std::ostringstream out;
  out << "Solution(nodes=[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out << ", ";
    out << nodes[i];
  }
  out << "], score=";
  if (score_computed) {
    out << score;
  } else {
    out << "NOT_COMPUTED";
  }
  out << ", hash=";
  // Printing does not fill the hash cache; it shows only what is already there.
  if (hash_computed) {
    out << hash;
  } else {
    out << "NOT_COMPUTED";
  }
  out << ")\n";
  host.print(out.str());
}

bool operator==(const Solution& a, const Solution& b) { return a.get_nodes() == b.get_nodes(); }

bool operator<(const Solution& a, const Solution& b) {
  if (!a.is_score_computed() || !b.is_score_computed()) {
    fail("Cannot compare solutions without computed scores");
  }
  return a.get_score() < b.get_score();
}

bool operator>(const Solution& a, const Solution& b) { return b < a; }

// Operators below index the tree's vectors with the receiver's nodes; a
// combination built by hand may hold nodes that the tree does not have.
static void require_nodes_in_tree(const std::vector<int>& nodes, const tree_structure& tree) {
  for (int x : nodes) {
    if (!tree.contains_node(x)) {
      fail(format("The solution holds node %d, which is not a node of the tree (nodes 0 to %d).",
                  x, static_cast<int>(tree.size()) - 1));
    }
  }
}

namespace {

// Whether every upper bound is the end of its node's subtree as the depths
// draw it (the last following node deeper than it).
bool bounds_follow_depths(const tree_structure& tree) {
  const std::size_t n = tree.size();
  std::vector<std::size_t> open;
  // The extra step v == n closes the nodes still open at the end. With depths 1, 2, 2, node 1
  // closes at v = 2 and must have bound 1; nodes 2 and 0 close at v = 3 and must have bound 2.
  for (std::size_t v = 0; v <= n; ++v) {
    while (!open.empty() && (v == n || tree.depth[open.back()] >= tree.depth[v])) {
      if (tree.upper_bound[open.back()] != static_cast<int>(v) - 1) return false;
      open.pop_back();
    }
    if (v < n) open.push_back(v);
  }
  return true;
}

}  // namespace

std::vector<int> internal_nodes_of(const tree_structure& tree) {
  std::vector<int> internal;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    // A leaf's upper bound is its own index.
    if (tree.upper_bound[i] != static_cast<int>(i)) internal.push_back(static_cast<int>(i));
  }
  return internal;
}

TreeLinks::TreeLinks(const tree_structure& tree) : internal(internal_nodes_of(tree)) {
  const std::size_t n = tree.size();
  // child_offset stays empty here, which is what has_children reports; internal is already filled
  // and remains usable.
  if (!bounds_follow_depths(tree)) return;
  // Then a node's children are the nodes whose father it is: count, then fill
  // in index order so that every list comes out ascending.
  child_offset.assign(n + 1, 0);
  for (std::size_t c = 0; c < n; ++c) {
    const int f = tree.father[c];
    if (f >= 0) child_offset[static_cast<std::size_t>(f) + 1] += 1;
  }
  for (std::size_t v = 0; v < n; ++v) child_offset[v + 1] += child_offset[v];
  child.resize(child_offset[n]);
  // Write cursors, copied so that child_offset keeps the starts. Fathers -1, 0, 0, 1 give offsets
  // 0, 2, 3, 3, 3 and children 1, 2, 3.
  std::vector<std::size_t> next(child_offset.begin(), child_offset.end() - 1);
  for (std::size_t c = 0; c < n; ++c) {
    const int f = tree.father[c];
    if (f >= 0) child[next[static_cast<std::size_t>(f)]++] = static_cast<int>(c);
  }
}

std::vector<std::pair<int, int>> Solution::determine_vertex(const tree_structure& tree) const {
  require_nodes_in_tree(nodes, tree);
  std::vector<std::pair<int, int>> moves;
  for (int u : nodes) {
    const int d = tree.depth[u];
    // Nodes at depth 1 get no move up, even if they have a father.
    if (d > 1 && tree.father[u] >= 0) moves.emplace_back(u, tree.father[u]);
    for (int c = u + 1; c <= tree.upper_bound[u]; ++c) {
      // The range holds the whole subtree, so the depth test keeps the children and skips deeper
      // descendants.
      if (tree.depth[c] == d + 1) moves.emplace_back(u, c);
    }
  }
  return moves;
}

std::vector<std::pair<int, int>> Solution::determine_vertex(const tree_structure& tree,
                                                            const TreeLinks& links) const {
  if (!links.has_children()) return determine_vertex(tree);
  // children_begin indexes child_offset without a check, so the nodes are tested first.
  require_nodes_in_tree(nodes, tree);
  std::vector<std::pair<int, int>> moves;
  for (int u : nodes) {
    if (tree.depth[u] > 1 && tree.father[u] >= 0) moves.emplace_back(u, tree.father[u]);
    for (const int* c = links.children_begin(u); c != links.children_end(u); ++c) {
      moves.emplace_back(u, *c);
    }
  }
  return moves;
}

}  // namespace mirvane
