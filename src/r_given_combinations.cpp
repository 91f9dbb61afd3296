// Scoring of combinations listed by the caller.
#include <Rcpp.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <exception>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_given_combinations.h"
#include "r_host.h"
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

namespace {

// Combinations are scored in blocks; a block runs in parallel when it is long
// enough to pay for a team. Each combination fills its own slot and errors are
// raised after the block, in list order, so results and messages never depend
// on the team size.
template <typename T>
void score_all(const PatientData<T>& data, ScoreType score_type,
               const std::vector<Solution>& solutions, Rcpp::NumericVector& scores,
               Rcpp::NumericVector& takers, Rcpp::List* distributions) {
  RHost host;
  // The index and rank table are built here, on the main thread, before any
  // scoring thread reads them.
  with_r_errors([&] {
    data.row_index(host);
    if (score_type != HYPERGEOMETRIC && score_type != RELATIVE_RISK) data.rank_table();
  });
  // A residuals or bootstrap score is a large task on its own; the others are
  // cheap, so only long blocks of them are split across threads.
  const bool heavy = score_type == RESIDUALS || score_type == BOOTSTRAP;
  const std::size_t kBlock = score_type == BOOTSTRAP ? 8 : heavy ? 64 : 256;
  const std::size_t kParallelBlock = heavy ? 2 : 32;
#ifdef _OPENMP
  const int team = host.thread_limit() > 0 ? host.thread_limit() : omp_get_max_threads();
#endif
  std::vector<ScoreStatsResult> results(std::min(kBlock, solutions.size()));
  std::vector<std::string> errors(results.size());
  for (std::size_t start = 0; start < solutions.size(); start += kBlock) {
    host.check_interrupt();
    const std::size_t length = std::min(kBlock, solutions.size() - start);
    std::fill(errors.begin(), errors.end(), std::string());
    const long long n_block = static_cast<long long>(length);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (length >= kParallelBlock && team > 1)
#endif
    for (long long b = 0; b < n_block; ++b) {
      const std::size_t i = static_cast<std::size_t>(b);
      try {
        results[i] = given_combination_score(data, score_type, solutions[start + i]);
      } catch (const std::exception& e) {
        errors[i] = e.what();
        if (errors[i].empty()) errors[i] = "Scoring failed.";
      }
    }
    for (std::size_t i = 0; i < length; ++i) {
      if (!errors[i].empty()) throw Rcpp::exception(errors[i].c_str());
      scores[start + i] = results[i].score;
      takers[start + i] = static_cast<double>(results[i].n_takers);
      if (distributions != nullptr) {
        (*distributions)[start + i] =
            Rcpp::NumericVector(results[i].values.begin(), results[i].values.end());
      }
    }
  }
}

}  // namespace

namespace {

Rcpp::List compute_score_impl(Rcpp::List cocktail_list, Rcpp::DataFrame patient_data,
                              SEXP node_column, SEXP target_column, Rcpp::DataFrame tree,
                              SEXP depth_column, SEXP id_column, SEXP upper_bound_column,
                              SEXP name_column, std::string score_type) {
  const tree_structure tree_model =
      r_tree_from_frame(tree, depth_column, upper_bound_column, name_column);
  const bool continuous = detect_target_type(patient_data, target_column);
  const ScoreType type = with_r_errors([&] { return parse_score_type(score_type); });
  if (continuous && Rf_isNull(id_column)) {
    Rcpp::stop("id_column is required for continuous-outcome scores.");
  }
  const std::vector<Solution> solutions = read_tree_row_combinations(cocktail_list, tree_model);

  if (continuous) {
    const PatientData<double> data =
        r_patient_data<double>(patient_data, node_column, target_column, tree_model, id_column);
    return score_solutions(cocktail_list, solutions, data, type);
  }
  const PatientData<int> data =
      r_patient_data<int>(patient_data, node_column, target_column, tree_model, R_NilValue);
  return score_solutions(cocktail_list, solutions, data, type);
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
  const Rcpp::List cocktail_list_value = read_list(cocktail_list);
  const Rcpp::DataFrame patient_data_value = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_value = read_data_frame(tree);
  const std::string score_type_value = read_single_string(score_type);
  return compute_score_impl(cocktail_list_value, patient_data_value, node_column, target_column,
                            tree_value, depth_column, id_column, upper_bound_column, name_column,
                            score_type_value);
}
