// Scoring of combinations listed by the caller.
#include <Rcpp.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_given_combinations.h"
#include "r_host.h"
#include "core/combination_scores.h"
#include "core/patient_data.h"
#include "core/score_functions.h"
#include "core/solution.h"
#include "core/tree_structure.h"

using namespace mirvane;

// Reads each element as 1-based tree rows and turns it into a combination of
// 0-based nodes; everything is checked before any patient table is built.
std::vector<Solution> read_tree_row_combinations(const Rcpp::List& cocktail_list,
                                                 const tree_structure& tree) {
  const int n_nodes = static_cast<int>(tree.size());
  std::vector<Solution> solutions;
  solutions.reserve(static_cast<std::size_t>(cocktail_list.size()));
  for (R_xlen_t i = 0; i < cocktail_list.size(); ++i) {
    std::vector<int> nodes = read_node_indices(cocktail_list[i], 1);
    for (int node : nodes) {
      if (!tree.contains_node(node)) {
        Rcpp::stop("cocktail_list[[%i]] contains an invalid tree row; indices must lie between "
                   "1 and %i.",
                   static_cast<int>(i + 1), n_nodes);
      }
    }
    solutions.push_back(with_r_errors([&] { return Solution(std::move(nodes)); }));
  }
  return solutions;
}

std::vector<Solution> read_node_combinations(const Rcpp::List& combinations,
                                             const tree_structure& tree, const char* argument) {
  std::vector<std::vector<int>> nodes = read_tree_combinations(combinations, tree, argument);
  std::vector<Solution> solutions;
  solutions.reserve(nodes.size());
  for (std::vector<int>& combination : nodes) {
    solutions.push_back(with_r_errors([&] { return Solution(std::move(combination)); }));
  }
  return solutions;
}

namespace {

// The glue's side of the scoring: each result lands in its slot of the R
// vectors as the core hands it over.
template <typename T>
void score_all(const PatientData<T>& data, ScoreType score_type,
               const std::vector<Solution>& solutions, Rcpp::NumericVector& scores,
               Rcpp::NumericVector& takers, Rcpp::List* distributions) {
  RHost host;
  with_r_errors([&] {
    score_combinations(data, score_type, solutions, host,
                       [&](std::size_t i, ScoreStatsResult& result) {
                         scores[i] = result.score;
                         takers[i] = static_cast<double>(result.n_takers);
                         if (distributions != nullptr) {
                           (*distributions)[i] =
                               Rcpp::NumericVector(result.values.begin(), result.values.end());
                         }
                       });
  });
}

}  // namespace

namespace {

// The scoring routines' steps, from their arguments as R gave them: tree,
// target type, score type, ids, then the combinations (`decode` reads them
// against the tree) and the table.
template <typename Decode>
Rcpp::List score_listed(SEXP combinations, SEXP patient_data, SEXP node_column,
                        SEXP target_column, SEXP tree, SEXP depth_column, SEXP id_column,
                        SEXP upper_bound_column, SEXP name_column, SEXP score_type,
                        Decode decode) {
  const Rcpp::List combination_list = read_list(combinations);
  const Rcpp::DataFrame patient_frame = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_frame = read_data_frame(tree);
  const std::string score_name = read_single_string(score_type);
  const tree_structure tree_model =
      r_tree_from_frame(tree_frame, depth_column, upper_bound_column, name_column);
  const bool continuous = detect_target_type(patient_frame, target_column);
  const ScoreType type = with_r_errors([&] { return parse_score_type(score_name); });
  if (continuous && Rf_isNull(id_column)) {
    Rcpp::stop("id_column is required for continuous-outcome scores.");
  }
  const std::vector<Solution> solutions = decode(combination_list, tree_model);

  if (continuous) {
    const PatientData<double> data =
        r_patient_data<double>(patient_frame, node_column, target_column, tree_model, id_column);
    return score_solutions(combination_list, solutions, data, type);
  }
  const PatientData<int> data =
      r_patient_data<int>(patient_frame, node_column, target_column, tree_model, R_NilValue);
  return score_solutions(combination_list, solutions, data, type);
}

}  // namespace

template <typename T>
Rcpp::List score_solutions(const Rcpp::List& cocktail_list, const std::vector<Solution>& solutions,
                           const PatientData<T>& data, ScoreType type) {
  const bool continuous = std::is_same<T, double>::value;
  const R_xlen_t n = static_cast<R_xlen_t>(solutions.size());
  Rcpp::NumericVector scores(n);
  Rcpp::NumericVector takers(n);
  Rcpp::List distributions;
  if (continuous) distributions = Rcpp::List(n);
  score_all(data, type, solutions, scores, takers, continuous ? &distributions : nullptr);
  return Rcpp::List::create(Rcpp::Named("solutions") = cocktail_list,
                            Rcpp::Named("scores") = scores,
                            Rcpp::Named("number of takers") = takers,
                            Rcpp::Named("QT_diff_distribution") = distributions);
}

template Rcpp::List score_solutions<int>(const Rcpp::List&, const std::vector<Solution>&,
                                         const PatientData<int>&, ScoreType);
template Rcpp::List score_solutions<double>(const Rcpp::List&, const std::vector<Solution>&,
                                            const PatientData<double>&, ScoreType);

// [[Rcpp::export]]
Rcpp::List compute_score(SEXP cocktail_list, SEXP patient_data, SEXP node_column,
                         SEXP target_column, SEXP tree, SEXP depth_column, SEXP id_column,
                         SEXP upper_bound_column, SEXP name_column, SEXP score_type) {
  return score_listed(cocktail_list, patient_data, node_column, target_column, tree, depth_column,
                      id_column, upper_bound_column, name_column, score_type,
                      read_tree_row_combinations);
}

//' Scores of listed combinations of 0-based nodes
//'
//' The scoring of compute_score() for combinations given as 0-based node
//' indices, read by the package's combination decoder.
//'
//' @param combinations A list of integer vectors of 0-based node indices.
//' @param patient_data,node_column,target_column,tree,depth_column,id_column,name_column,score_type
//'   As for compute_score().
//' @return The list compute_score() returns (its "solutions" are
//'   `combinations`).
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List score_node_combinations(SEXP combinations, SEXP patient_data, SEXP node_column,
                                   SEXP target_column, SEXP tree, SEXP depth_column,
                                   SEXP id_column, SEXP name_column, SEXP score_type) {
  return score_listed(combinations, patient_data, node_column, target_column, tree, depth_column,
                      id_column, R_NilValue, name_column, score_type,
                      [](const Rcpp::List& list, const tree_structure& t) {
                        return read_node_combinations(list, t, "combinations");
                      });
}
