// The drug-class tree: nodes numbered 0 .. n-1 in pre-order, one depth each.
// Node a lies in the subtree of node c exactly when c <= a <= upper_bound[c].
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace mirvane {

class tree_structure {
 public:
  std::vector<int> depth;
  std::vector<int> upper_bound;
  std::vector<std::string> names;
  std::vector<int> father;
  bool father_computed = false;
  bool has_names = false;
  int max_depth = 0;

  // From depths in pre-order. Without `upper_bounds` they are derived from the
  // depths; given ones are kept as they are once each lies within its node's
  // possible range. `node_names`, when given, must hold one name per node.
  explicit tree_structure(std::vector<int> depths,
                          std::optional<std::vector<int>> upper_bounds = std::nullopt,
                          std::optional<std::vector<std::string>> node_names = std::nullopt);

  // The depth rules: positive depths, never rising by more than one level.
  static void check_depths(const std::vector<int>& depths);

  void compute_father();
  void initialize_upper_bound();
  bool check_depth() const;
  void add_names(std::vector<std::string> new_names);
  const std::vector<std::string>& get_names() const;

  std::size_t size() const { return depth.size(); }
  bool contains_node(long long node) const {
    return node >= 0 && node < static_cast<long long>(depth.size());
  }

 private:
  void check_upper_bounds() const;
};

}  // namespace mirvane
