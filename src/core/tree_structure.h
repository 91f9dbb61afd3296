// The drug-class tree: nodes numbered 0 .. n-1 in pre-order, one depth each.
// Node a lies in the subtree of node c exactly when c <= a <= upper_bound[c].
#pragma once

#include <Rcpp.h>

#include <cstddef>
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

  // From a depth vector; upper bounds are derived, no names.
  explicit tree_structure(const Rcpp::IntegerVector& depth);
  // From a tree data frame; `upper_bound_column` and `name_column` may be NULL.
  tree_structure(const Rcpp::DataFrame& tree, SEXP depth_column, SEXP upper_bound_column,
                 SEXP name_column);
  // From plain depths (core use, no R objects involved).
  explicit tree_structure(std::vector<int> depths);

  void compute_father();
  void initialize_upper_bound();
  bool check_depth() const;
  void add_names(const Rcpp::CharacterVector& new_names);
  const std::vector<std::string>& get_names() const;

  std::size_t size() const { return depth.size(); }
  bool contains_node(long long node) const {
    return node >= 0 && node < static_cast<long long>(depth.size());
  }
  // True when `node` is `ancestor` itself or one of its descendants.
  bool in_subtree(int ancestor, int node) const {
    return ancestor <= node && node <= upper_bound[ancestor];
  }

 private:
  void finish_from_depths();
  void check_upper_bounds() const;
};

}  // namespace mirvane
