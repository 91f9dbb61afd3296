#include "core/tree_structure.h"

#include <algorithm>

#include "r_argument_decoding.h"

namespace mirvane {

namespace {

SEXP select_tree_column(const Rcpp::DataFrame& tree, SEXP selector) {
  return select_column(tree, selector, "Columns must be index or name of column");
}

}  // namespace

tree_structure::tree_structure(std::vector<int> depths) : depth(std::move(depths)) {
  if (depth.empty()) Rcpp::stop("No value in depth vector, the given vector is wrong");
  finish_from_depths();
}

tree_structure::tree_structure(const Rcpp::IntegerVector& depths)
    : tree_structure(std::vector<int>(depths.begin(), depths.end())) {}

void tree_structure::finish_from_depths() {
  max_depth = *std::max_element(depth.begin(), depth.end());
  check_depth();
  initialize_upper_bound();
  compute_father();
}

tree_structure::tree_structure(const Rcpp::DataFrame& tree, SEXP depth_column,
                               SEXP upper_bound_column, SEXP name_column) {
  depth = read_int_values(select_tree_column(tree, depth_column));
  if (depth.empty()) Rcpp::stop("No value in depth vector, the given column index might be wrong");
  check_depth();
  max_depth = *std::max_element(depth.begin(), depth.end());
  if (Rf_isNull(upper_bound_column)) {
    initialize_upper_bound();
  } else {
    upper_bound = read_int_values(select_tree_column(tree, upper_bound_column));
    check_upper_bounds();
  }
  if (!Rf_isNull(name_column)) {
    // A well-formed data frame always has one name per node; add_names also
    // refuses the odd list with class "data.frame" whose columns differ in length.
    add_names(Rcpp::as<Rcpp::CharacterVector>(select_tree_column(tree, name_column)));
  }
  compute_father();
}

bool tree_structure::check_depth() const {
  int previous = 0;
  for (int d : depth) {
    if (d <= 0) Rcpp::stop("Tree depths must be positive integers.");
    if (d > previous && d != previous + 1) {
      Rcpp::stop("The son of a node must be in the next depth of the tree.");
    }
    previous = d;
  }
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

// A supplied upper-bound column is trusted for its values, but every later
// subtree walk indexes the tree's vectors up to these bounds, so each must stay
// within [own index, last node].
void tree_structure::check_upper_bounds() const {
  const int n = static_cast<int>(depth.size());
  if (upper_bound.size() != depth.size()) {
    Rcpp::stop("The upper-bound column must hold one value per node of the tree.");
  }
  for (int i = 0; i < n; ++i) {
    const int bound = upper_bound[i];
    if (bound == NA_INTEGER || bound < i || bound >= n) {
      Rcpp::stop(
          "Invalid upper bound for tree row %d: each upper bound must be a 0-based node "
          "index between the row's own index and %d.",
          i + 1, n - 1);
    }
  }
}

void tree_structure::add_names(const Rcpp::CharacterVector& new_names) {
  if (static_cast<std::size_t>(new_names.size()) != depth.size()) {
    Rcpp::stop("There must be as many name nodes as there are nodes in the tree.");
  }
  names.assign(new_names.begin(), new_names.end());
  has_names = true;
}

const std::vector<std::string>& tree_structure::get_names() const {
  if (!has_names) Rcpp::stop("Tree has no name column.");
  return names;
}

}  // namespace mirvane
