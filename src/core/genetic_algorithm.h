// Genetic algorithm over combinations of tree nodes: a fixed-size population
// evolved by elitism, tournaments, mutation and single-point crossover, with
// every raw score cached for the whole run.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/host.h"
#include "core/patient_data.h"
#include "core/random_draws.h"
#include "core/score_functions.h"
#include "core/solution.h"
#include "core/tree_distance.h"

namespace mirvane {

class PWPScoreContext;

struct GAParams {
  std::uint64_t population_size = 100;
  std::uint64_t epochs = 1000;
  double mutation_rate = 0.1;
  double prob_mutation_type1 = 0.5;
  double crossover_rate = 0.8;
  std::uint64_t elite_count = 10;
  std::uint64_t tournament_size = 3;
  double alpha = 1.0;
  ScoreType score_type = HYPERGEOMETRIC;
  bool diversity = false;
  bool verbose = false;
  std::int32_t seed = -1;

  // Checks made when an engine is built: prob_mutation_type1 in [0, 1], and a
  // population (with the diversity matrix) that fits in memory.
  void validate() const;
  // Checks made before the generation loop: somebody to select from and no
  // more elites than members.
  void validate_for_run() const;
};

// Fails unless `seed_count` seeds fit in a population of `population_size`.
void check_seed_count(std::uint64_t seed_count, std::uint64_t population_size);

struct GAResults {
  std::vector<std::vector<int>> final_population;
  std::vector<double> final_scores;
  std::uint64_t total_generations = 0;
  std::uint64_t cache_hits = 0;
  // Best and mean of the finite raw scores of each evaluated population:
  // entry g is generation g (0 the initial population), the last entry the
  // final population; NaN when a population has no finite score.
  std::vector<double> generation_best;
  std::vector<double> generation_mean;
};

template <typename T>
class GeneticAlgorithm {
 public:
  // `seeds` are valid combinations that enter the population first, in order
  // (at most population_size of them). The table, the context (if any) and the
  // host must outlive the object.
  GeneticAlgorithm(const PatientData<T>& data, const GAParams& params,
                   std::vector<Solution> seeds, const PWPScoreContext* pwp_context, Host& host);

  void initialize();
  GAResults run();

  void evaluate();
  void penalize();
  void keep_elite(std::vector<Solution>& next) const;
  void tournament_selection(std::vector<Solution>& next);
  void mutate(std::vector<Solution>& next);
  void crossover(std::vector<Solution>& next);
  void replace_population(std::vector<Solution>& next);
  GAResults extract_results() const;
  double compute_score(const Solution& solution) const;

  AncestorPaths dissimilarity_input_computation() const;
  // Tree distances between all members, n x n row-major (symmetric).
  std::vector<double> population_dissimilarity() const;

  const std::vector<Solution>& get_population() const { return population; }
  std::uint64_t get_cache_hits() const { return cache_hits; }
  std::size_t cache_size() const { return score_cache.size(); }

 private:
  const tree_structure& tree() const { return data.get_tree(); }
  void write_progress(std::uint64_t generation) const;
  void record_generation(GAResults& results) const;
  // Polls the host once enough members have been worked on since the last poll.
  void poll_after(std::uint64_t members, std::uint64_t done, std::uint64_t total);

  std::vector<Solution> population;
  std::unordered_map<Solution, double, SolutionHash> score_cache;
  const PatientData<T>& data;
  const PWPScoreContext* pwp_context;
  GAParams params;
  Host& host;
  // The tree's internal nodes for the crossover, listed once.
  TreeLinks links;
  Engine rng;
  std::uint64_t cache_hits = 0;
  std::uint64_t unpolled_work = 0;
};

}  // namespace mirvane
