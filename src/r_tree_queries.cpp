// Glue for the questions the R layer asks about a tree and combinations on
// it, answered by the core's own logic: subtree bounds, whether combinations
// are valid or nested, and the binary scores from counts.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "r_argument_decoding.h"
#include "r_combination_labels.h"
#include "r_core_inputs.h"
#include "r_host.h"
#include "core/score_functions.h"
#include "core/solution.h"
#include "core/tree_structure.h"

using namespace mirvane;

//' Last node of each node's subtree
//'
//' @param depth Integer vector of node depths (1 for a top-level node), in
//'   the tree's pre-order.
//' @return Integer vector: the 0-based last node of each node's subtree.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::IntegerVector tree_upper_bounds(SEXP depth) {
  const tree_structure tree = r_tree_from_depths(depth);
  return Rcpp::IntegerVector(tree.upper_bound.begin(), tree.upper_bound.end());
}

//' Whether combinations are valid or nested on a tree
//'
//' @param combinations List of combinations as 0-based node indices.
//' @param depth Integer vector of node depths, as for [tree_upper_bounds()].
//' @return `combinations_valid()`: for each combination, whether the search
//'   engines accept it (non-empty, every node in the tree, distinct, none in
//'   the subtree of another). `combinations_nested()`: for each combination
//'   (nodes in the tree, repeats ignored), whether it holds a node together
//'   with one of its ancestors.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::LogicalVector combinations_valid(SEXP combinations, SEXP depth) {
  const Rcpp::List list = read_list(combinations);
  const tree_structure tree = r_tree_from_depths(depth);
  Rcpp::LogicalVector out(list.size());
  for (R_xlen_t k = 0; k < list.size(); ++k) {
    std::vector<int> nodes = read_int_values(list[k]);
    out[k] = !nodes.empty() && Solution(std::move(nodes)).is_valid(tree);
  }
  return out;
}

//' @rdname combinations_valid
// [[Rcpp::export]]
Rcpp::LogicalVector combinations_nested(SEXP combinations, SEXP depth) {
  const Rcpp::List list = read_list(combinations);
  const tree_structure tree = r_tree_from_depths(depth);
  const std::vector<std::vector<int>> nodes = read_tree_combinations(list, tree, "combinations");
  Rcpp::LogicalVector out(list.size());
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    std::vector<int> distinct = nodes[k];
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    out[k] = holds_ancestor_pair(distinct, tree);
  }
  return out;
}

//' The binary scores from counts
//'
//' @param takers,events Takers of each combination and the events among them
//'   (non-negative whole numbers, `events <= takers`, recycled to the longer).
//' @param n_rows,n_events Rows and events of the table.
//' @param score_type "hypergeometric" or "relative_risk".
//' @return The score of each combination, as the searches compute it.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::NumericVector count_scores(SEXP takers, SEXP events, SEXP n_rows, SEXP n_events,
                                 SEXP score_type) {
  const std::vector<double> t = read_double_values(takers), e = read_double_values(events);
  const double n = read_single_double(n_rows);
  const double k = read_single_double(n_events);
  const ScoreType type = with_r_errors([&] { return parse_score_type(read_single_string(score_type)); });
  const auto count = [](double v) { return std::isfinite(v) && v >= 0 && v == std::floor(v) && v < 9e15; };
  if (!count(n) || !count(k) || k > n) {
    Rcpp::stop("n_rows and n_events must be whole numbers with 0 <= n_events <= n_rows.");
  }
  const std::size_t m = t.empty() || e.empty() ? 0 : std::max(t.size(), e.size());
  Rcpp::NumericVector out(static_cast<R_xlen_t>(m));
  for (std::size_t i = 0; i < m; ++i) {
    const double ti = t[i % t.size()], ei = e[i % e.size()];
    if (!count(ti) || !count(ei) || ei > ti || ti > n || ei > k) {
      Rcpp::stop("takers and events must be whole numbers with events <= takers <= n_rows.");
    }
    out[i] = with_r_errors([&] {
      return score_from_counts(type, static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(k),
                               static_cast<std::uint64_t>(ti), static_cast<std::uint64_t>(ei))
          .score;
    });
  }
  return out;
}

namespace {

// Whether every string of `names` is ASCII and none is NA: then joining them
// byte by byte gives what paste() gives.
bool plain_ascii(SEXP names) {
  for (R_xlen_t i = 0; i < Rf_xlength(names); ++i) {
    const SEXP s = STRING_ELT(names, i);
    if (s == NA_STRING) return false;
    for (const char* c = CHAR(s); *c != '\0'; ++c) {
      if (static_cast<unsigned char>(*c) >= 128) return false;
    }
  }
  return true;
}

}  // namespace

//' Labels of combinations of one size, built in one pass
//'
//' @param node_matrix Integer matrix, one combination per column (0-based nodes).
//' @param n_nodes Number of nodes of the tree.
//' @param names Node names (character, in node order) or NULL.
//' @return For each column, its nodes' names joined by " + " when `names` is
//'   given and every node of the column is a node of the tree, else the node
//'   indices joined by ", " (NA as "NA"); NULL when `names` holds NA or a
//'   non-ASCII string (the caller then pastes in R, which knows encodings).
//'   Beyond 65,536 columns the labels are made as R reads them (an ALTREP
//'   string vector that is saved as plain strings).
//' @keywords internal
// [[Rcpp::export]]
SEXP node_matrix_labels(SEXP node_matrix, SEXP n_nodes, SEXP names) {
  if (TYPEOF(node_matrix) != INTSXP || !Rf_isMatrix(node_matrix)) {
    Rcpp::stop("node_matrix must be an integer matrix.");
  }
  const int n = read_single_int(n_nodes);
  const bool named = !Rf_isNull(names);
  if (named && (TYPEOF(names) != STRSXP || Rf_xlength(names) != n)) {
    Rcpp::stop("names must hold one string per node.");
  }
  if (named && !plain_ascii(names)) return R_NilValue;
  // Long matrices (the every-pair tables of the permutation tests) get their
  // labels as they are read.
  constexpr R_xlen_t kDeferFrom = 1 << 16;
  return combination_labels_of_matrix(node_matrix, n, names, kDeferFrom);
}
