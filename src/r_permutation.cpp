// Glue for the permutation test of observed pairs: reads the tables, builds
// the index, the closures and the pair counts, and returns every pair with
// its score and adjusted p-values.
#include <Rcpp.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "r_permutation.h"
#include "core/machine_memory.h"
#include "core/mcmc_algorithm.h"
#include "core/permutation_test.h"
#include "core/row_index.h"
#include "core/score_functions.h"
#include "core/tree_structure.h"
#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_host.h"
#include "r_mcmc_output.h"

using namespace mirvane;

ScoreType pair_test_score(const std::string& score_name) {
  const ScoreType type = with_r_errors([&] { return parse_score_type(score_name); });
  if (type != HYPERGEOMETRIC && type != RELATIVE_RISK) {
    Rcpp::stop("The permutation test supports only the binary scores (\"hypergeometric\" and "
               "\"relative_risk\") for now.");
  }
  return type;
}

PairTestArguments read_pair_test_arguments(SEXP beta, SEXP max_score, SEXP score_type,
                                           SEXP permutations, SEXP seed, SEXP verbose) {
  PairTestArguments a;
  const double beta_value = read_single_double(beta);
  a.cap_at_largest = read_pair_cap(max_score, a.params);
  const std::string score_name = read_single_string(score_type);
  const double permutation_count = read_single_double(permutations);
  a.seed = read_draw_seed(seed);
  a.verbose = read_single_bool(verbose);
  if (!(beta_value >= 0 && beta_value <= 1.8e19)) Rcpp::stop("beta must be a non-negative count.");
  a.params.score_type = pair_test_score(score_name);
  check_whole_number(permutation_count, "permutations", 1, 1e8, "1 and 1e8");
  a.params.cocktail_size = 2;
  a.params.beta = static_cast<std::uint64_t>(beta_value);
  a.permutations = static_cast<std::size_t>(permutation_count);
  return a;
}

namespace {

// Counts every observed pair of the table `index` indexes, once its outcome
// has events and some row takes two classes, and returns f(closures, pairs).
template <typename F>
Rcpp::List with_counted_pairs(const RowIndex& index, Host& host, F&& f) {
  if (index.n_events() == 0) fail("The outcome has no events: there is nothing to test.");
  const RowClosures closures(index, host);
  const PairCounts pairs = count_pairs(index, closures, host);
  if (pairs.first.empty()) fail("No row takes two classes: there is no observed pair to test.");
  if (pairs.first.size() > static_cast<std::size_t>(INT_MAX)) {
    fail("Too many observed pairs for one data frame.");
  }
  return f(closures, pairs);
}

}  // namespace

Rcpp::List pair_test_result(const RowIndex& index, ScoreType type, std::size_t permutations,
                            int seed, Host& host) {
  return with_counted_pairs(index, host, [&](const RowClosures& closures, const PairCounts& pairs) {
    const PairPermutationTest test =
        permute_pairs(pairs, closures, index.n_events(), type, permutations, seed, host);
    return pair_test_list(pairs, test);
  });
}

Rcpp::List pair_distribution_and_test(const RowIndex& index, std::size_t tree_nodes,
                                      MCMCParams params, bool cap_at_largest,
                                      std::size_t permutations, int seed, Host& host) {
  return with_counted_pairs(index, host, [&](const RowClosures& closures, const PairCounts& pairs) {
    const MCMCResults results = pair_count_distribution(
        params, tree_nodes, closures.n_rows(), index.n_events(), pairs, host, cap_at_largest);
    const PairPermutationTest test = permute_pairs(pairs, closures, index.n_events(),
                                                   params.score_type, permutations, seed, host);
    return Rcpp::List::create(Rcpp::Named("distribution") = mcmc_output(results, params),
                              Rcpp::Named("test") = pair_test_list(pairs, test));
  });
}

Rcpp::List pair_test_list(const PairCounts& pairs, const PairPermutationTest& test) {
  // Every column best pair first. The pairs are read in ranking order, which
  // wanders over millions of them: each one's values are fetched a few pairs
  // ahead, and no R allocation interrupts that pass.
  const std::size_t m = pairs.first.size();
  Rcpp::IntegerVector first(m), second(m);
  Rcpp::NumericVector takers(m), events(m), score(m), p_adjusted(m), p_stepdown(m);
  constexpr std::size_t kAhead = 16;
  for (std::size_t k = 0; k < m; ++k) {
    if (k + kAhead < m) {
      const std::size_t j = test.ranking[k + kAhead];
      __builtin_prefetch(&pairs.first[j]);
      __builtin_prefetch(&pairs.second[j]);
      __builtin_prefetch(&pairs.takers[j]);
      __builtin_prefetch(&pairs.events[j]);
      __builtin_prefetch(&test.score[j]);
      __builtin_prefetch(&test.p_adjusted[j]);
      __builtin_prefetch(&test.p_stepdown[j]);
    }
    const std::size_t i = test.ranking[k];
    first[k] = pairs.first[i];
    second[k] = pairs.second[i];
    takers[k] = static_cast<double>(pairs.takers[i]);
    events[k] = static_cast<double>(pairs.events[i]);
    score[k] = test.score[i];
    p_adjusted[k] = test.p_adjusted[i];
    p_stepdown[k] = test.p_stepdown[i];
  }
  // "nodes", the list column R would otherwise build one pair at a time:
  // millions of two-node vectors, allocated through R directly since the
  // list protects each one as soon as it is stored.
  Rcpp::List nodes(m);
  SEXP node_list = nodes;
  const int* first_node = INTEGER(first);
  const int* second_node = INTEGER(second);
  for (std::size_t k = 0; k < m; ++k) {
    SEXP pair = Rf_allocVector(INTSXP, 2);
    SET_VECTOR_ELT(node_list, static_cast<R_xlen_t>(k), pair);
    INTEGER(pair)[0] = first_node[k];
    INTEGER(pair)[1] = second_node[k];
  }
  const Rcpp::List out = compact_data_frame(Rcpp::List::create(
      Rcpp::Named("first") = first, Rcpp::Named("second") = second,
      Rcpp::Named("takers") = takers, Rcpp::Named("events") = events,
      Rcpp::Named("score") = score, Rcpp::Named("p_adjusted") = p_adjusted,
      Rcpp::Named("p_stepdown") = p_stepdown));
  return Rcpp::List::create(
      Rcpp::Named("pairs") = out,
      Rcpp::Named("null_max") = Rcpp::NumericVector(test.null_max.begin(), test.null_max.end()),
      Rcpp::Named("nodes") = nodes);
}

//' Permutation test of every observed pair of nodes
//'
//' @inheritParams index_takers
//' @param score_type "hypergeometric" or "relative_risk".
//' @param permutations Number of permutations of the outcome (at least 1).
//' @param seed Seed of the permutation draws (negative: a random seed).
//' @param verbose Whether a progress bar may be drawn. The option
//'   "mirvane.threads" caps the threads that count the permutations.
//' @return A list: "pairs", a data frame of every observed pair, highest
//'   score first (ties in the order of first then second node), with "first"
//'   and "second" (0-based nodes), "takers", "events", "score", "p_adjusted"
//'   and "p_stepdown"; "null_max", the largest pair score of each
//'   permutation; and "nodes", each pair's two nodes as an integer vector, in
//'   the order of "pairs".
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List pair_permutation_test(SEXP patient_data, SEXP node_column, SEXP target_column,
                                 SEXP tree, SEXP depth_column, SEXP upper_bound_column,
                                 SEXP name_column, SEXP score_type, SEXP permutations, SEXP seed,
                                 SEXP verbose) {
  // Every argument through the package's decoders, in argument order.
  const Rcpp::DataFrame patient_frame = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_frame = read_data_frame(tree);
  const std::string score_name = read_single_string(score_type);
  const double permutation_count = read_single_double(permutations);
  const int seed_value = read_draw_seed(seed);
  const bool show_progress = read_single_bool(verbose);
  const ScoreType type = pair_test_score(score_name);
  check_whole_number(permutation_count, "permutations", 1, 1e8, "1 and 1e8");
  const tree_structure t = r_tree_from_frame(tree_frame, depth_column, upper_bound_column, name_column);
  RHost host(-1, show_progress);
  return with_r_patient_data(
      patient_frame, node_column, target_column, t, R_NilValue, [&](const auto& data) {
        return with_r_errors([&] {
          return pair_test_result(data.row_index(host), type,
                                  static_cast<std::size_t>(permutation_count), seed_value, host);
        });
      });
}

//' Exact pair distribution and permutation test of a data frame, from one
//' count of its pairs
//'
//' The results of pair_distribution_of_frame() and pair_permutation_test()
//' on the same table, with the table read, indexed and its pairs counted
//' once.
//'
//' @inheritParams pair_distribution_of_frame
//' @param permutations,seed,verbose As for pair_permutation_test();
//'   `score_type` must be "hypergeometric" or "relative_risk".
//' @return A list: "distribution", the list of pair_distribution_of_frame(),
//'   and "test", the list of pair_permutation_test().
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List pair_distribution_test_of_frame(SEXP patient_data, SEXP node_column,
                                           SEXP target_column, SEXP tree, SEXP depth_column,
                                           SEXP upper_bound_column, SEXP name_column,
                                           SEXP id_column, SEXP beta, SEXP max_score,
                                           SEXP score_type, SEXP permutations, SEXP seed,
                                           SEXP verbose) {
  const Rcpp::DataFrame patient_frame = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_frame = read_data_frame(tree);
  const PairTestArguments a =
      read_pair_test_arguments(beta, max_score, score_type, permutations, seed, verbose);
  if (patient_frame.nrows() == 0) Rcpp::stop("patient_data cannot be empty");
  if (tree_frame.nrows() == 0) Rcpp::stop("tree_depth cannot be empty");
  const tree_structure t = r_tree_from_frame(tree_frame, depth_column, upper_bound_column, name_column);
  RHost host(-1, a.verbose);
  return with_r_patient_data(
      patient_frame, node_column, target_column, t, id_column, [&](const auto& data) {
        return with_r_errors([&] {
          return pair_distribution_and_test(data.row_index(host), t.size(), a.params,
                                            a.cap_at_largest, a.permutations, a.seed, host);
        });
      });
}
