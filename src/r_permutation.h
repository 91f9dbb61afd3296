// Glue: the permutation test of every observed pair, from a table's index, as
// the list pair_permutation_test() returns.
#pragma once

#include <Rcpp.h>

#include <cstddef>
#include <string>

#include "core/host.h"
#include "core/mcmc_algorithm.h"
#include "core/permutation_test.h"
#include "core/row_index.h"
#include "core/score_functions.h"

// The score of the pair permutation test: "hypergeometric" or
// "relative_risk", others refused with an R error.
mirvane::ScoreType pair_test_score(const std::string& score_name);

// Raises core errors as exceptions: call it inside with_r_errors().
Rcpp::List pair_test_result(const mirvane::RowIndex& index, mirvane::ScoreType type,
                            std::size_t permutations, int seed, mirvane::Host& host);

// The settings of the exact pair distribution with its permutation test,
// decoded in argument order and checked.
struct PairTestArguments {
  mirvane::MCMCParams params;  // cocktail size, beta and the binary score set
  bool cap_at_largest = false;
  std::size_t permutations = 0;
  int seed = -1;
  bool verbose = false;
};
PairTestArguments read_pair_test_arguments(SEXP beta, SEXP max_score, SEXP score_type,
                                           SEXP permutations, SEXP seed, SEXP verbose);

// The exact distribution of every pair's score (`params` as for the sampler's
// enumeration) and the permutation test of the pairs, from one count: the
// list(distribution, test) of mcmc_output() and pair_test_list(). Raises core
// errors as exceptions: call it inside with_r_errors().
Rcpp::List pair_distribution_and_test(const mirvane::RowIndex& index, std::size_t tree_nodes,
                                      mirvane::MCMCParams params, bool cap_at_largest,
                                      std::size_t permutations, int seed, mirvane::Host& host);

// The list of a finished test of `pairs`: every pair best first, the permuted
// maxima and each pair's nodes.
Rcpp::List pair_test_list(const mirvane::PairCounts& pairs,
                          const mirvane::PairPermutationTest& test);
