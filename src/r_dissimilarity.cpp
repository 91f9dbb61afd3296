// R entry points for the tree-based dissimilarity of a list of combinations.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_ga_seeds.h"
#include "r_host.h"
#include "core/genetic_algorithm.h"
#include "core/patient_data.h"
#include "core/solution.h"
#include "core/tree_distance.h"
#include "core/tree_structure.h"

using namespace mirvane;

namespace {

// The symmetric n x n matrix of the combinations' distances.
Rcpp::NumericMatrix distance_matrix(const tree_structure& tree,
                                    const std::vector<Solution>& combinations, Host& host) {
  const std::size_t n = combinations.size();
  if (n > static_cast<std::size_t>(INT_MAX)) Rcpp::stop("Too many combinations for a matrix.");
  const std::vector<double> distance =
      with_r_errors([&] { return combination_distances(tree, combinations, host); });
  Rcpp::NumericMatrix result(static_cast<int>(n), static_cast<int>(n));
  // Symmetric, so row-major and R's column-major storage agree.
  std::copy(distance.begin(), distance.end(), result.begin());
  return result;
}

Rcpp::NumericMatrix get_dissimilarity_of_list_impl(Rcpp::List cocktail_list,
                                                   Rcpp::DataFrame patient_data, SEXP node_column,
                                                   SEXP target_column, Rcpp::DataFrame tree,
                                                   SEXP depth_column, SEXP upper_bound_column,
                                                   SEXP name_column, std::string score_type) {
  (void)score_type;  // accepted for a uniform call signature; distances need no score
  const tree_structure drug_tree =
      r_tree_from_frame(tree, depth_column, upper_bound_column, name_column);
  GAParams params;
  params.population_size = static_cast<std::uint64_t>(cocktail_list.size());
  // The table is read (and refused like any other) but does not affect the
  // distances.
  with_r_patient_data(
      patient_data, node_column, target_column, drug_tree, R_NilValue,
      [](const auto& data) { return data.size(); }, /*scored=*/false);
  RHost host;
  // The list is read as a GA seed population: 1-based rows, invalid elements
  // skipped with a console line.
  const std::vector<Solution> combinations = with_r_errors(
      [&] { return r_seed_population(cocktail_list, drug_tree, params, host, 1); });
  return distance_matrix(drug_tree, combinations, host);
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix get_dissimilarity_of_list(SEXP cocktail_list, SEXP patient_data,
                                              SEXP node_column, SEXP target_column, SEXP tree,
                                              SEXP depth_column, SEXP upper_bound_column,
                                              SEXP name_column, SEXP score_type) {
  const Rcpp::List cocktail_list_value = read_list(cocktail_list);
  const Rcpp::DataFrame patient_data_value = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_value = read_data_frame(tree);
  const std::string score_type_value = read_single_string(score_type);
  return get_dissimilarity_of_list_impl(cocktail_list_value, patient_data_value, node_column,
                                        target_column, tree_value, depth_column, upper_bound_column,
                                        name_column, score_type_value);
}

//' Tree distances between combinations
//'
//' @param combinations List of combinations as 0-based node indices, each
//'   valid on the tree (distinct nodes, none with one of its ancestors).
//' @param tree,depth_column,upper_bound_column,name_column Tree data frame and its columns.
//' @return The symmetric matrix of distances in \[0, 1\], zero diagonal, one
//'   row and column per combination in list order, without names.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::NumericMatrix tree_distances(SEXP combinations, SEXP tree, SEXP depth_column,
                                   SEXP upper_bound_column, SEXP name_column) {
  const Rcpp::List list = read_list(combinations);
  const tree_structure t = r_tree_from_frame(tree, depth_column, upper_bound_column, name_column);
  std::vector<std::vector<int>> nodes = read_tree_combinations(list, t, "combinations");
  std::vector<Solution> solutions;
  solutions.reserve(nodes.size());
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    if (nodes[k].empty()) Rcpp::stop("combinations[[%d]] is empty.", static_cast<int>(k) + 1);
    Solution s(std::move(nodes[k]));
    if (!with_r_errors([&] { return s.is_valid(t); })) {
      Rcpp::stop("combinations[[%d]] repeats a node or holds a node with one of its ancestors.",
                 static_cast<int>(k) + 1);
    }
    solutions.push_back(std::move(s));
  }
  RHost host;
  return distance_matrix(t, solutions, host);
}
