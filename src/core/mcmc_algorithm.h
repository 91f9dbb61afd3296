// Metropolis-Hastings search over combinations of a fixed size, with recorders
// for the best states, score histograms and an importance-weighted estimate of
// the score distribution under a uniform choice of observed combinations.
#pragma once

#include <Rcpp.h>

#include <cstddef>
#include <cstdint>
#include <queue>
#include <utility>
#include <vector>

#include "core/patient_data.h"
#include "core/pwp_score_context.h"
#include "core/random_draws.h"
#include "core/score_functions.h"
#include "core/solution.h"

namespace mirvane {

struct MCMCParams {
  std::uint64_t epochs = 10000;
  double temperature = 1.0;
  std::uint64_t n_results = 10;
  std::uint64_t cocktail_size = 3;
  double prob_type1 = 0.5;
  std::uint64_t beta = 5;
  double max_score = 100.0;
  ScoreType score_type = HYPERGEOMETRIC;
  bool verbose = false;
  std::int32_t seed = -1;
  std::uint64_t burn_in = 0;
  bool trace = false;
};

// Weighted score histogram. Weights are kept relative to the smallest weighting
// score seen (`shift`), so every weight stays in (0, 1].
struct UniformReference {
  std::vector<double> weights;
  double shift = 0.0;
  double weight_sum = 0.0;
  double weight_square_sum = 0.0;
  std::uint64_t n_samples = 0;

  void add(std::size_t bin, double y, double temperature);
  // list(distribution = <data frame>, n_samples, weight_ess)
  Rcpp::List as_list(double max_score) const;
};

struct MCMCResults {
  std::vector<std::uint64_t> score_distribution;
  std::vector<std::uint64_t> score_distribution_filtered;
  std::vector<double> outstanding_scores;
  UniformReference uniform_reference;
  UniformReference uniform_reference_filtered;
  std::vector<double> trace_scores;
  std::vector<std::uint64_t> trace_covered;
  std::vector<std::vector<int>> trace_solutions;
  bool exact = false;
  std::vector<std::vector<int>> top_solutions;
  std::vector<double> top_scores;
  std::vector<std::vector<int>> top_solutions_filtered;
  std::vector<double> top_scores_filtered;
  std::uint64_t total_iterations = 0;
  std::uint64_t accepted_moves = 0;
  std::uint64_t rejected_moves = 0;
  std::uint64_t proposals_not_in_population = 0;
  std::uint64_t type1_moves = 0;
  std::uint64_t type2_moves = 0;
  std::uint64_t type1_accepted = 0;
  std::uint64_t type2_accepted = 0;
  std::uint64_t type1_in_population = 0;
  std::uint64_t type2_in_population = 0;
  std::uint64_t cocktail_size = 0;
};

template <typename T>
class MCMCAlgorithm {
 public:
  using Move = std::pair<int, int>;
  using ScoredNodes = std::pair<double, std::vector<int>>;

  // Orders a pair before another when its score is greater, so a priority
  // queue keeps the smallest score on top.
  struct SolutionComparator {
    bool operator()(const ScoredNodes& a, const ScoredNodes& b) const {
      return a.first > b.first;
    }
  };
  using TopHeap = std::priority_queue<ScoredNodes, std::vector<ScoredNodes>, SolutionComparator>;

  MCMCAlgorithm(const PatientData<T>& data, const MCMCParams& params,
                const PWPScoreContext* pwp_context);

  MCMCResults run();
  MCMCResults true_size2_distribution();
  const MCMCResults& get_results() const { return results; }

  Solution initial_solution();
  Solution propose_type1_mutation();
  std::vector<Move> local_moves(const Solution& s) const;
  bool is_in_population(const Solution& s) const;
  ScoreResult compute_score(const Solution& s) const;
  double capped_score(double x) const;
  double compute_acceptance_probability_type1(double current, double proposed) const;
  double compute_acceptance_probability_type2(double current, double proposed,
                                              std::uint64_t n_forward,
                                              std::uint64_t n_reverse) const;
  void update_top_solutions(const Solution& solution, double x, int covered);
  void update_score_distribution(double x, std::uint64_t covered, bool flat);
  void finalize_results();

 private:
  void print_statistics() const;

  const PatientData<T>* data;
  const PWPScoreContext* pwp_context;
  MCMCParams params;
  Engine rng;
  MCMCResults results;
  TopHeap top_heap;
  TopHeap filtered_top_heap;
  double top_min = 0.0;
  double filtered_top_min = 0.0;
};

// The named list every MCMC entry point returns.
Rcpp::List mcmc_output(const MCMCResults& results, const MCMCParams& params);

extern template class MCMCAlgorithm<int>;
extern template class MCMCAlgorithm<double>;

}  // namespace mirvane
