// Genetic algorithm over combinations of tree nodes: a fixed-size population
// evolved by elitism, tournaments, mutation and single-point crossover, with
// every raw score cached for the whole run.
#pragma once

#include <Rcpp.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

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
};

struct GAResults {
  std::vector<std::vector<int>> final_population;
  std::vector<double> final_scores;
  std::uint64_t total_generations = 0;
  std::uint64_t cache_hits = 0;
};

template <typename T>
class GeneticAlgorithm {
 public:
  // `seed_population` is NULL or a list of combinations given as 1-based tree
  // rows; valid ones enter the population first, invalid ones are skipped with
  // a console line. The table (and the context, if any) must outlive the object.
  GeneticAlgorithm(const PatientData<T>& data, const GAParams& params,
                   const Rcpp::Nullable<Rcpp::List>& seed_population,
                   const PWPScoreContext* pwp_context);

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
  Rcpp::NumericMatrix population_dissimilarity() const;

  const std::vector<Solution>& get_population() const { return population; }
  std::uint64_t get_cache_hits() const { return cache_hits; }
  std::size_t cache_size() const { return score_cache.size(); }

 private:
  const tree_structure& tree() const { return data.get_tree(); }
  void write_progress(std::uint64_t generation) const;

  std::vector<Solution> population;
  std::unordered_map<Solution, double, SolutionHash> score_cache;
  const PatientData<T>& data;
  const PWPScoreContext* pwp_context;
  GAParams params;
  Engine rng;
  std::uint64_t cache_hits = 0;
};

}  // namespace mirvane
