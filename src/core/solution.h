// A combination of tree nodes (kept ascending, duplicates kept) with a cached
// score and a cached hash. The operators that draw, mutate and cross
// combinations are in core/solution_operators.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/host.h"
#include "core/tree_structure.h"

namespace mirvane {

// The tree's shape as the move operators need it, built once per tree: each
// node's direct children (ascending) and the internal nodes (ascending).
// Children are the nodes one level down inside a node's upper-bound range;
// when a tree's given upper bounds disagree with its depths the lists are
// not built (`has_children` false) and the moves scan that range instead.
class TreeLinks {
 public:
  explicit TreeLinks(const tree_structure& tree);
  bool has_children() const { return !child_offset.empty(); }
  const int* children_begin(int node) const {
    return child.data() + child_offset[static_cast<std::size_t>(node)];
  }
  const int* children_end(int node) const {
    return child.data() + child_offset[static_cast<std::size_t>(node) + 1];
  }
  const std::vector<int>& internal_nodes() const { return internal; }

 private:
  std::vector<std::size_t> child_offset;  // n + 1, or empty
  std::vector<int> child;
  std::vector<int> internal;
};

class Solution {
 public:
  explicit Solution(std::vector<int> nodes);
  Solution(std::initializer_list<int> nodes);

  const std::vector<int>& get_nodes() const { return nodes; }
  std::size_t size() const { return nodes.size(); }
  bool empty() const { return nodes.empty(); }
  bool contains(int node) const;

  void set_score(double value) {
    score = value;
    score_computed = true;
  }
  double get_score() const;
  bool is_score_computed() const { return score_computed; }
  void invalidate_score() { score_computed = false; }

  std::uint64_t get_hash() const;
  void invalidate_hash() { hash_computed = false; }
  void invalidate() {
    score_computed = false;
    hash_computed = false;
  }
  std::uint64_t compute_hash_internal() const;

  bool is_valid(const tree_structure& tree) const;
  // Writes "Solution(nodes=[...], score=..., hash=...)" and a newline.
  void print(Host& host) const;

  // One-step tree moves (u, v): u in the combination, v its father or a child.
  std::vector<std::pair<int, int>> determine_vertex(const tree_structure& tree) const;
  // The same moves in the same order, children read from `links` (built
  // from the same tree).
  std::vector<std::pair<int, int>> determine_vertex(const tree_structure& tree,
                                                    const TreeLinks& links) const;

 private:
  std::vector<int> nodes;
  double score = 0.0;
  bool score_computed = false;
  mutable std::uint64_t hash = 0;
  mutable bool hash_computed = false;
};

// Equality compares the nodes; the order compares the scores (both must be
// computed), as the searches rank their combinations.
bool operator==(const Solution& a, const Solution& b);
bool operator<(const Solution& a, const Solution& b);
bool operator>(const Solution& a, const Solution& b);

struct SolutionHash {
  std::size_t operator()(const Solution& s) const {
    return static_cast<std::size_t>(s.get_hash());
  }
};

// Whether `nodes` (each in the tree, in any order) hold a node together with
// one of its descendants, or a node twice.
bool holds_ancestor_pair(const std::vector<int>& nodes, const tree_structure& tree);

// The nodes with a subtree below them, ascending.
std::vector<int> internal_nodes_of(const tree_structure& tree);

}  // namespace mirvane
