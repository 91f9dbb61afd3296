#include "core/genetic_algorithm.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>

#include "r_argument_decoding.h"
#include "r_host.h"
#include "core/machine_memory.h"

namespace mirvane {

template <typename T>
GeneticAlgorithm<T>::GeneticAlgorithm(const PatientData<T>& data, const GAParams& params,
                                      const Rcpp::Nullable<Rcpp::List>& seed_population,
                                      const PWPScoreContext* pwp_context)
    : data(data), pwp_context(pwp_context), params(params) {
  score_cache.max_load_factor(1.0f);
  const double p1 = params.prob_mutation_type1;
  if (!std::isfinite(p1) || p1 < 0 || p1 > 1) {
    Rcpp::stop("prob_mutation_type1 must be finite and between 0 and 1.");
  }
  // The population, the next generation and the score cache each hold up to
  // population_size combinations (the diversity penalty adds an n x n matrix);
  // refuse sizes the machine cannot hold before the slow fill runs into them.
  const double members = static_cast<double>(params.population_size);
  double bytes_needed = members * (3.0 * sizeof(Solution) + 128.0);
  if (params.diversity) bytes_needed += members * members * sizeof(double);
  if (bytes_needed > physical_memory_bytes()) {
    Rcpp::stop("population_size is too large: a population of %i members would not fit in memory.",
               static_cast<unsigned long long>(params.population_size));
  }
  try {
    population.reserve(params.population_size);
  } catch (const std::exception&) {
    Rcpp::stop("A population of %i members cannot be allocated.",
               static_cast<unsigned long long>(params.population_size));
  }
  seed_engine(rng, params.seed);

  if (seed_population.isNull()) return;
  Rcpp::List seeds(seed_population.get());
  const R_xlen_t count = seeds.size();
  if (params.population_size < static_cast<std::uint64_t>(count)) {
    Rcpp::stop("Seed population size (%i) exceeds the total population size (%i).",
               static_cast<long long>(count), static_cast<unsigned long long>(params.population_size));
  }
  for (R_xlen_t i = 0; i < count; ++i) {
    // R's own coercion would warn about out-of-range doubles in a way that,
    // under options(warn = 2), jumps over this object's destructors.
    std::vector<int> nodes = read_int_values(seeds[i]);
    for (int& node : nodes) {
      // Rows are 1-based. NA (INT_MIN) would overflow on the shift; -1 is
      // equally outside the tree, so the seed is skipped like any invalid one.
      node = node == NA_INTEGER ? -1 : node - 1;
    }
    Solution seed(std::move(nodes));
    if (seed.is_valid(tree())) {
      population.push_back(std::move(seed));
    } else {
      Rcpp::Rcout << "Warning: Seed individual at index " << i << " is invalid and was skipped.\n";
    }
  }
}

template <typename T>
void GeneticAlgorithm<T>::initialize() {
  const double mean = data.mean_patient_nodes();
  // libstdc++ draws one uniform for a zero mean and returns 0; its
  // distribution object only accepts a positive mean, so that case is spelled out.
  std::poisson_distribution<int> poisson(mean > 0 ? mean : 1.0);
  while (population.size() < params.population_size) {
    int k;
    if (mean > 0) {
      k = poisson(rng);
    } else {
      draw_unit(rng);
      k = 0;
    }
    if (k == 0) k = 1;
    population.push_back(
        Solution::create_random_valid(tree(), rng, static_cast<std::uint64_t>(k), 1000, true));
  }
  population.shrink_to_fit();
}

template <typename T>
double GeneticAlgorithm<T>::compute_score(const Solution& solution) const {
  return engine_score<T>(data, params.score_type, pwp_context, solution).score;
}

template <typename T>
void GeneticAlgorithm<T>::evaluate() {
  for (Solution& member : population) {
    auto found = score_cache.find(member);
    if (found != score_cache.end()) {
      ++cache_hits;
      member.set_score(found->second);
    } else {
      const double s = compute_score(member);
      member.set_score(s);
      score_cache.emplace(member, s);
    }
  }
}

template <typename T>
AncestorPaths GeneticAlgorithm<T>::dissimilarity_input_computation() const {
  return ancestor_paths(tree(), population);
}

template <typename T>
void GeneticAlgorithm<T>::penalize() {
  const AncestorPaths paths = dissimilarity_input_computation();
  const std::size_t n = population.size();
  // Similarity is 1 - distance; the diagonal distance 0 gives similarity 1.
  const std::vector<double> distance = pairwise_distances(paths, n, tree().max_depth);
  for (std::size_t i = 0; i < n; ++i) {
    Solution& member = population[i];
    const double score = member.get_score();
    double denominator = -1.0;
    for (std::size_t j = 0; j < n; ++j) denominator += 1.0 - distance[i * n + j];
    member.set_score(score / denominator);
  }
}

template <typename T>
void GeneticAlgorithm<T>::keep_elite(std::vector<Solution>& next) const {
  std::vector<const Solution*> ranked;
  ranked.reserve(population.size());
  for (const Solution& member : population) ranked.push_back(&member);
  const std::size_t k = static_cast<std::size_t>(params.elite_count);
  std::partial_sort(ranked.begin(), ranked.begin() + k, ranked.end(),
                    [](const Solution* a, const Solution* b) { return *a > *b; });
  for (std::size_t i = 0; i < k; ++i) next.push_back(*ranked[i]);
}

template <typename T>
void GeneticAlgorithm<T>::tournament_selection(std::vector<Solution>& next) {
  const std::size_t n = population.size();
  const std::uint64_t t = params.tournament_size;
  const std::uint64_t slots = params.population_size - params.elite_count;
  for (std::uint64_t s = 0; s < slots; ++s) {
    std::size_t w = draw_int<std::size_t>(rng, 0, n - 1);
    for (std::uint64_t c = 1; c < t; ++c) {
      const std::size_t challenger = draw_int<std::size_t>(rng, 0, n - 1);
      if (population[challenger] > population[w]) w = challenger;
    }
    next.push_back(population[w]);
  }
}

template <typename T>
void GeneticAlgorithm<T>::mutate(std::vector<Solution>& next) {
  for (std::size_t i = static_cast<std::size_t>(params.elite_count); i < next.size(); ++i) {
    const double u = draw_unit(rng);
    if (params.mutation_rate > u) {
      Solution child = next[i].mutate_genetic_algorithm(tree(), params.alpha,
                                                        params.prob_mutation_type1, rng);
      if (child.is_valid(tree())) next[i] = std::move(child);
    }
  }
}

template <typename T>
void GeneticAlgorithm<T>::crossover(std::vector<Solution>& next) {
  for (std::size_t i = static_cast<std::size_t>(params.elite_count) + 1; i < next.size(); i += 2) {
    const double u = draw_unit(rng);
    if (params.crossover_rate > u) {
      auto children = Solution::crossover_single_point(next[i - 1], next[i], tree(), rng);
      next[i - 1] = std::move(children.first);
      next[i] = std::move(children.second);
    }
  }
}

template <typename T>
void GeneticAlgorithm<T>::replace_population(std::vector<Solution>& next) {
  population.swap(next);
  next.clear();
  next.reserve(params.population_size);
}

template <typename T>
GAResults GeneticAlgorithm<T>::extract_results() const {
  GAResults results;
  results.final_population.reserve(population.size());
  results.final_scores.reserve(population.size());
  for (const Solution& member : population) {
    results.final_population.push_back(member.get_nodes());
    results.final_scores.push_back(member.get_score());
  }
  results.total_generations = params.epochs;
  results.cache_hits = cache_hits;
  return results;
}

template <typename T>
void GeneticAlgorithm<T>::write_progress(std::uint64_t generation) const {
  double best = 0.0;
  for (const Solution& member : population) {
    const double s = member.get_score();
    if (s > best) best = s;
  }
  Rcpp::Rcout << "Generation " << generation << "/" << params.epochs << " - Best score: " << best
              << " - Cache size: " << score_cache.size() << " - Cache hits: " << cache_hits
              << "\n";
}

template <typename T>
GAResults GeneticAlgorithm<T>::run() {
  // The loop needs somebody to select from and no more elites than members.
  if (params.population_size == 0 || params.elite_count > params.population_size) {
    Rcpp::stop("The genetic algorithm needs at least one member and no more elites than members.");
  }
  initialize();
  std::vector<Solution> next;
  next.reserve(params.population_size);
  for (std::uint64_t g = 0; g < params.epochs; ++g) {
    // Many generations can run for minutes: let an interrupt or a time limit end them.
    poll_interrupt();
    evaluate();
    if (params.diversity) penalize();
    if (params.verbose && (g % 10 == 0 || g + 1 == params.epochs)) write_progress(g);
    if (params.elite_count > 0) keep_elite(next);
    tournament_selection(next);
    mutate(next);
    crossover(next);
    replace_population(next);
  }
  evaluate();
  GAResults results = extract_results();
  if (params.verbose) {
    Rcpp::Rcout << "\n=== GA Run Complete ===\n"
                << "Total generations: " << results.total_generations << "\n"
                << "Cache hits: " << results.cache_hits << "\n";
  }
  return results;
}

template <typename T>
Rcpp::NumericMatrix GeneticAlgorithm<T>::population_dissimilarity() const {
  const AncestorPaths paths = dissimilarity_input_computation();
  const std::size_t n = population.size();
  if (n > static_cast<std::size_t>(INT_MAX)) Rcpp::stop("Too many combinations for a matrix.");
  Rcpp::NumericMatrix result(static_cast<int>(n), static_cast<int>(n));
  if (n == 0) return result;
  const std::vector<double> distance = pairwise_distances(paths, n, tree().max_depth);
  // Symmetric, so row-major and R's column-major storage agree.
  std::copy(distance.begin(), distance.end(), result.begin());
  return result;
}

template class GeneticAlgorithm<int>;
template class GeneticAlgorithm<double>;

}  // namespace mirvane
