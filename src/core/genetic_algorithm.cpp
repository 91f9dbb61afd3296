/*
 * Evolves a population of node combinations for a fixed number of generations. run() fills the
 * places the seeds left free, then in each generation scores the members, records the raw scores,
 * optionally divides them by a similarity penalty, and builds the next population from elites,
 * tournament winners, mutation and crossover before swapping it in. The steps share the vector
 * `next`, whose first elite_count places stay untouched once keep_elite() has filled them. The
 * score cache, hit counter and random engine last as long as the object, so changing the order of
 * the draws changes the outcome of a seeded run.
 */
#include "core/genetic_algorithm.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "core/error.h"
#include "core/machine_memory.h"
#include "core/solution_operators.h"

namespace mirvane {

namespace {

// Members worked on (scored, drawn, selected) between two polls of the host:
// small populations poll every few generations, large ones every generation.
constexpr std::uint64_t kPollWork = 1024;

}  // namespace

void GAParams::validate() const {
  const double p1 = prob_mutation_type1;
  // The finiteness test is needed for NaN, which would slip through both range comparisons.
  if (!std::isfinite(p1) || p1 < 0 || p1 > 1) {
    fail("prob_mutation_type1 must be finite and between 0 and 1.");
  }
  // The population, the next generation and the score cache each hold up to
  // population_size combinations (the diversity penalty adds an n x n matrix);
  // refuse sizes the machine cannot hold before the slow fill runs into them.
  const double members = static_cast<double>(population_size);
  // The sum is kept in double so that squaring a huge population size cannot wrap: 20,000 members
  // with diversity add 20,000 * 20,000 * 8 = 3.2e9 bytes for the matrix.
  double bytes_needed = members * (3.0 * sizeof(Solution) + 128.0);
  if (diversity) bytes_needed += members * members * sizeof(double);
  if (bytes_needed > physical_memory_bytes()) {
    fail(format("population_size is too large: a population of %llu members would not fit in "
                "memory.",
                static_cast<unsigned long long>(population_size)));
  }
}

// tournament_selection() draws an index up to size - 1 and subtracts elite_count from
// population_size, both unsigned, so an empty population or a surplus of elites would wrap around.
void GAParams::validate_for_run() const {
  if (population_size == 0 || elite_count > population_size) {
    fail("The genetic algorithm needs at least one member and no more elites than members.");
  }
}

void check_seed_count(std::uint64_t seed_count, std::uint64_t population_size) {
  if (population_size < seed_count) {
    fail(format("Seed population size (%llu) exceeds the total population size (%llu).",
                static_cast<unsigned long long>(seed_count),
                static_cast<unsigned long long>(population_size)));
  }
}

template <typename T>
GeneticAlgorithm<T>::GeneticAlgorithm(const PatientData<T>& data, const GAParams& params,
                                      std::vector<Solution> seeds,
                                      const PWPScoreContext* pwp_context, Host& host)
    : data(data), pwp_context(pwp_context), params(params), host(host), links(data.get_tree()) {
  score_cache.max_load_factor(1.0f);
  params.validate();
  try {
    // A failed reservation is turned into the core's own error with the requested size in its
    // message.
    population.reserve(params.population_size);
  } catch (const std::exception&) {
    fail(format("A population of %llu members cannot be allocated.",
                static_cast<unsigned long long>(params.population_size)));
  }
  seed_engine(rng, params.seed);
  check_seed_count(seeds.size(), params.population_size);
  // Until initialize() runs, the population holds the seeds alone.
  for (Solution& seed : seeds) population.push_back(std::move(seed));
}

// Work adds up over calls and the excess is dropped at a poll: with 100 members per call after a
// reset, the eleventh call reaches 1100 and polls. `done` and `total` serve only the progress
// report.
template <typename T>
void GeneticAlgorithm<T>::poll_after(std::uint64_t members, std::uint64_t done,
                                     std::uint64_t total) {
  unpolled_work += members;
  if (unpolled_work < kPollWork) return;
  unpolled_work = 0;
  host.check_interrupt();
  host.progress(static_cast<double>(done), static_cast<double>(total));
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
      // The value is discarded; the draw only moves the engine on as the distribution would have.
      draw_unit(rng);
      k = 0;
    }
    // A draw of 0 becomes 1, so a combination of no nodes is never requested.
    if (k == 0) k = 1;
    population.push_back(
        random_valid_solution(tree(), rng, static_cast<std::uint64_t>(k), 1000, true, host));
    poll_after(1, 0, params.epochs);
  }
  population.shrink_to_fit();
}

template <typename T>
double GeneticAlgorithm<T>::compute_score(const Solution& solution) const {
  return engine_score<T>(data, params.score_type, pwp_context, solution).score;
}

// Each member is given its raw score, which replaces any penalised score it carried over from its
// parent. New scores enter the cache at once, so a duplicate later in the same population can
// already be a hit.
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

// Divides each score by the member's summed similarity to the others. The starting -1 cancels the
// member's similarity to itself: distances 0, 0.2 and 0.7 give -1 + 1 + 0.8 + 0.3 = 1.1, so a
// score of 5.5 becomes 5. The cache keeps the raw score.
template <typename T>
void GeneticAlgorithm<T>::penalize() {
  const AncestorPaths paths = dissimilarity_input_computation();
  const std::size_t n = population.size();
  // Similarity is 1 - distance; the diagonal distance 0 gives similarity 1.
  const std::vector<double> distance = pairwise_distances(paths, n, tree().max_depth, host);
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
  // Sorting pointers leaves the population in place, and only the first k are put in order, so
  // just the elites are copied. k must not exceed the population size.
  std::partial_sort(ranked.begin(), ranked.begin() + k, ranked.end(),
                    [](const Solution* a, const Solution* b) { return *a > *b; });
  for (std::size_t i = 0; i < k; ++i) next.push_back(*ranked[i]);
}

// Fills the places after the elites: 100 members with 10 elites need 90 tournaments. Entrants are
// drawn with replacement, so a member can meet itself, and the strict comparison lets the earlier
// entrant win a tie. A tournament size of 0 or 1 makes this a plain uniform pick.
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
    // One number is drawn per non-elite member whether or not it mutates.
    const double u = draw_unit(rng);
    if (params.mutation_rate > u) {
      Solution child = mutate_genetic_algorithm(next[i], tree(), params.alpha,
                                                params.prob_mutation_type1, rng, host);
      // An invalid child is dropped and the selected member keeps its place, so the population
      // size does not change.
      if (child.is_valid(tree())) next[i] = std::move(child);
    }
  }
}

template <typename T>
void GeneticAlgorithm<T>::crossover(std::vector<Solution>& next) {
  // Neighbours are paired from the first non-elite place: with 10 elites, (10, 11), (12, 13) and
  // so on. When the number of places is odd, the last one has no partner and passes through
  // unchanged.
  for (std::size_t i = static_cast<std::size_t>(params.elite_count) + 1; i < next.size(); i += 2) {
    const double u = draw_unit(rng);
    if (params.crossover_rate > u) {
      auto children = crossover_single_point(next[i - 1], next[i], tree(), links, rng);
      next[i - 1] = std::move(children.first);
      next[i] = std::move(children.second);
    }
  }
}

// The old population's storage becomes the buffer for the next generation. It must be handed back
// empty because keep_elite() and tournament_selection() append to it.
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

// The best value shown starts from 0 and, with diversity on, reflects penalised scores, so it can
// differ from the recorded history.
template <typename T>
void GeneticAlgorithm<T>::write_progress(std::uint64_t generation) const {
  double best = 0.0;
  for (const Solution& member : population) {
    const double s = member.get_score();
    if (s > best) best = s;
  }
  std::ostringstream out;
  out << "Generation " << generation << "/" << params.epochs << " - Best score: " << best
      << " - Cache size: " << score_cache.size() << " - Cache hits: " << cache_hits << "\n";
  host.print(out.str());
}

// Must run after evaluate() and before penalize() to see raw scores. Non-finite scores count
// neither in the best nor in the mean: 2, infinity and 4 give a best of 4 and a mean of 3.
template <typename T>
void GeneticAlgorithm<T>::record_generation(GAResults& results) const {
  double best = -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  std::uint64_t finite = 0;
  for (const Solution& member : population) {
    const double s = member.get_score();
    if (!std::isfinite(s)) continue;
    best = std::max(best, s);
    sum += s;
    ++finite;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  results.generation_best.push_back(finite > 0 ? best : nan);
  results.generation_mean.push_back(finite > 0 ? sum / static_cast<double>(finite) : nan);
}

template <typename T>
GAResults GeneticAlgorithm<T>::run() {
  params.validate_for_run();
  data.row_index(host);
  initialize();
  GAResults history;
  // One entry per generation plus one for the final population; with zero epochs only the initial
  // population is recorded.
  history.generation_best.reserve(params.epochs + 1);
  history.generation_mean.reserve(params.epochs + 1);
  std::vector<Solution> next;
  next.reserve(params.population_size);
  for (std::uint64_t g = 0; g < params.epochs; ++g) {
    // The first generation passes the full threshold so that it polls at once, whatever the
    // population size.
    poll_after(g == 0 ? kPollWork : params.population_size, g, params.epochs);
    evaluate();
    record_generation(history);
    if (params.diversity) penalize();
    if (params.verbose && (g % 10 == 0 || g + 1 == params.epochs)) write_progress(g);
    if (params.elite_count > 0) keep_elite(next);
    tournament_selection(next);
    mutate(next);
    crossover(next);
    replace_population(next);
  }
  // The last population swapped in has not been scored yet. Evaluating it here, with no penalty
  // after it, makes the returned scores raw ones.
  evaluate();
  record_generation(history);
  host.progress(static_cast<double>(params.epochs), static_cast<double>(params.epochs));
  GAResults results = extract_results();
  // extract_results() starts from a fresh object, so the history gathered in the loop is moved in
  // afterwards.
  results.generation_best = std::move(history.generation_best);
  results.generation_mean = std::move(history.generation_mean);
  if (params.verbose) {
    std::ostringstream out;
    out << "\n=== GA Run Complete ===\n"
        << "Total generations: " << results.total_generations << "\n"
        << "Cache hits: " << results.cache_hits << "\n";
    host.print(out.str());
  }
  return results;
}

template <typename T>
std::vector<double> GeneticAlgorithm<T>::population_dissimilarity() const {
  return combination_distances(tree(), population, host);
}

// As the member bodies are in this source file, only these two element types can be used by other
// sources.
template class GeneticAlgorithm<int>;
template class GeneticAlgorithm<double>;

}  // namespace mirvane
