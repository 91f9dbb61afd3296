// R entry point for the tree-based dissimilarity of a list of combinations.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_ga_seeds.h"
#include "r_host.h"
#include "core/genetic_algorithm.h"
#include "core/patient_data.h"
#include "core/tree_structure.h"

using namespace mirvane;

namespace {

// The engine only turns the list into validated combinations; the table it is
// built on does not affect the distances.
template <typename T>
Rcpp::NumericMatrix list_dissimilarity(const Rcpp::List& cocktail_list,
                                       const Rcpp::DataFrame& patient_data, SEXP node_column,
                                       SEXP target_column, const tree_structure& tree,
                                       const GAParams& params) {
  const PatientData<T> data =
      r_patient_data<T>(patient_data, node_column, target_column, tree, R_NilValue, /*scored=*/false);
  RHost host;
  return with_r_errors([&] {
    const GeneticAlgorithm<T> engine(
        data, params, r_seed_population(cocktail_list, tree, params, host), nullptr, host);
    const std::size_t n = engine.get_population().size();
    if (n > static_cast<std::size_t>(INT_MAX)) Rcpp::stop("Too many combinations for a matrix.");
    Rcpp::NumericMatrix result(static_cast<int>(n), static_cast<int>(n));
    // Symmetric, so row-major and R's column-major storage agree.
    const std::vector<double> distance = engine.population_dissimilarity();
    std::copy(distance.begin(), distance.end(), result.begin());
    return result;
  });
}

}  // namespace

namespace {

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
  if (detect_target_type(patient_data, target_column)) {
    return list_dissimilarity<double>(cocktail_list, patient_data, node_column, target_column,
                                      drug_tree, params);
  }
  return list_dissimilarity<int>(cocktail_list, patient_data, node_column, target_column,
                                 drug_tree, params);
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
