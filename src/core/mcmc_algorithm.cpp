#include "core/mcmc_algorithm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/machine_memory.h"
#include "r_host.h"

namespace mirvane {

namespace {

constexpr std::uint64_t kMaxCount = 2147483647ULL;
constexpr double kMaxScoreBound = 214748364.6;
constexpr std::size_t kPollEvery = 1024;

bool is_finite(double x) { return std::fabs(x) <= std::numeric_limits<double>::max(); }

}  // namespace

void UniformReference::add(std::size_t bin, double y, double temperature) {
  if (n_samples == 0) {
    shift = y;
  } else if (y < shift) {
    // A new smallest score: rescale so that its weight becomes 1.
    const double f = std::exp(-(shift - y) / temperature);
    for (double& w : weights) w *= f;
    weight_sum *= f;
    weight_square_sum *= f * f;
    shift = y;
  }
  const double w = std::exp(-(y - shift) / temperature);
  weights[bin] += w;
  n_samples += 1;
  weight_sum += w;
  weight_square_sum += w * w;
}

template <typename T>
MCMCAlgorithm<T>::MCMCAlgorithm(const PatientData<T>& data, const MCMCParams& params,
                                const PWPScoreContext* pwp_context)
    : data(&data), pwp_context(pwp_context), params(params) {
  if (params.epochs < 1 || params.epochs > kMaxCount) {
    Rcpp::stop("epochs must be a positive integer no greater than .Machine$integer.max.");
  }
  if (!is_finite(params.temperature) || !(params.temperature > 0)) {
    Rcpp::stop("temperature must be finite and positive.");
  }
  if (!is_finite(params.prob_type1) || !(params.prob_type1 > 0) || params.prob_type1 > 1) {
    Rcpp::stop("prob_type1 must be finite and in (0, 1] to connect the state space.");
  }
  if (!is_finite(params.max_score) || !(params.max_score > 0) ||
      params.max_score > kMaxScoreBound) {
    Rcpp::stop("max_score must be finite, positive, and small enough for histogram indexing.");
  }
  if (params.cocktail_size < 1 || params.cocktail_size > data.get_tree().size()) {
    Rcpp::stop("cocktail_size must lie between 1 and the number of tree nodes.");
  }
  if (params.burn_in >= params.epochs) {
    Rcpp::stop("burn_in must be smaller than epochs.");
  }

  // Histograms and traces are sized by the arguments; refuse sizes the machine
  // cannot hold rather than let the allocation take the R session down. Per bin:
  // four internal vectors plus the twelve columns of the result list.
  const double bins_wanted = std::ceil(10.0 * params.max_score) + 1;
  const double memory = physical_memory_bytes();
  if (bins_wanted * 16 * sizeof(double) > memory) {
    Rcpp::stop("max_score is too large: the score histograms would not fit in memory.");
  }
  if (params.trace) {
    const double rows = static_cast<double>(params.epochs - params.burn_in);
    const double per_row = 2.0 * (3 * sizeof(double) + 2 * sizeof(std::vector<int>) +
                                  params.cocktail_size * sizeof(int));
    if (rows * per_row > memory) {
      Rcpp::stop("trace = TRUE for this many epochs would not fit in memory.");
    }
  }
  const std::size_t bins = static_cast<std::size_t>(bins_wanted);
  results.score_distribution.assign(bins, 0);
  results.score_distribution_filtered.assign(bins, 0);
  results.uniform_reference.weights.assign(bins, 0.0);
  results.uniform_reference_filtered.weights.assign(bins, 0.0);
  results.cocktail_size = params.cocktail_size;
  seed_engine(rng, params.seed);
}

template <typename T>
ScoreResult MCMCAlgorithm<T>::compute_score(const Solution& s) const {
  return engine_score<T>(*data, params.score_type, pwp_context, s);
}

template <typename T>
double MCMCAlgorithm<T>::capped_score(double x) const {
  if (std::isnan(x) || x < 0) {
    Rcpp::stop("MCMC requires non-negative scores; use positive_only = TRUE for PWP.");
  }
  return std::min(params.max_score, x);
}

template <typename T>
double MCMCAlgorithm<T>::compute_acceptance_probability_type1(double current,
                                                               double proposed) const {
  return std::exp((proposed - current) / params.temperature);
}

template <typename T>
double MCMCAlgorithm<T>::compute_acceptance_probability_type2(double current, double proposed,
                                                               std::uint64_t n_forward,
                                                               std::uint64_t n_reverse) const {
  return (static_cast<double>(n_forward) / static_cast<double>(n_reverse)) *
         std::exp((proposed - current) / params.temperature);
}

template <typename T>
bool MCMCAlgorithm<T>::is_in_population(const Solution& s) const {
  const std::vector<int>& nodes = s.get_nodes();
  const std::size_t n = data->size();
  for (std::size_t i = 0; i < n; ++i) {
    if (data->row_takes(i, nodes.data(), nodes.size())) return true;
  }
  return false;
}

template <typename T>
std::vector<typename MCMCAlgorithm<T>::Move> MCMCAlgorithm<T>::local_moves(
    const Solution& s) const {
  std::vector<Move> moves = s.determine_vertex(data->get_tree());
  const std::vector<int>& nodes = s.get_nodes();
  moves.erase(std::remove_if(moves.begin(), moves.end(),
                             [&nodes](const Move& m) {
                               return std::binary_search(nodes.begin(), nodes.end(), m.second);
                             }),
              moves.end());
  return moves;
}

template <typename T>
Solution MCMCAlgorithm<T>::propose_type1_mutation() {
  // Floyd's method: k distinct indices out of n with exactly k draws.
  const int n = static_cast<int>(data->get_tree().size());
  const int k = static_cast<int>(params.cocktail_size);
  std::set<int> chosen;
  for (int j = n - k; j < n; ++j) {
    const int t = draw_int<int>(rng, 0, j);
    if (chosen.count(t) == 0) {
      chosen.insert(t);
    } else {
      chosen.insert(j);
    }
  }
  return Solution(std::vector<int>(chosen.begin(), chosen.end()));
}

template <typename T>
Solution MCMCAlgorithm<T>::initial_solution() {
  const tree_structure& tree = data->get_tree();
  const int n = static_cast<int>(tree.size());
  std::vector<int> father(tree.size(), -1);
  {
    std::vector<int> last(static_cast<std::size_t>(tree.max_depth) + 1, -1);
    for (int i = 0; i < n; ++i) {
      const int d = tree.depth[i];
      father[i] = last[d - 1];
      last[d] = i;
    }
  }

  const char* none = "No observed combination has the requested cocktail_size.";
  if (data->size() == 0) Rcpp::stop(none);

  // mark[v] == stamp means v is in the current patient's closure.
  std::vector<std::size_t> mark(tree.size(), 0);
  std::vector<int> closure;
  const std::size_t k = params.cocktail_size;
  for (std::size_t i = 0; i < data->size(); ++i) {
    if (i % kPollEvery == 0) poll_interrupt();
    const NodeSpan row = data->row_nodes(i);
    for (int v : row) {
      if (v < 0 || v >= n) {
        Rcpp::stop("Observation nodes must be zero-based indices within the tree.");
      }
    }
    if (row.empty()) continue;
    const std::size_t stamp = i + 1;
    closure.clear();
    for (int v : row) {
      // Climb until a node already in the closure: its ancestors are too.
      for (int a = v; a >= 0 && mark[a] != stamp; a = father[a]) {
        mark[a] = stamp;
        closure.push_back(a);
      }
    }
    if (closure.size() < k) continue;
    std::sort(closure.begin(), closure.end());
    std::shuffle(closure.begin(), closure.end(), rng);
    return Solution(std::vector<int>(closure.begin(), closure.begin() + k));
  }
  Rcpp::stop(none);
}

template <typename T>
MCMCResults MCMCAlgorithm<T>::run() {
  Solution current = initial_solution();
  ScoreResult scored = compute_score(current);
  double current_score = capped_score(scored.score);
  std::uint64_t current_covered = scored.n_takers;

  // Metropolis-Hastings step for a scored proposal: accept when the acceptance
  // value exceeds one uniform draw.
  auto accept_or_reject = [&](Solution& proposal, const ScoreResult& scored_proposal, double s,
                              double acceptance, std::uint64_t& accepted_of_type) {
    if (acceptance > draw_unit(rng)) {
      current = std::move(proposal);
      current_score = s;
      current_covered = scored_proposal.n_takers;
      results.accepted_moves += 1;
      accepted_of_type += 1;
    } else {
      results.rejected_moves += 1;
    }
  };

  for (std::uint64_t i = 0; i < params.epochs; ++i) {
    if (i % kPollEvery == 0) poll_interrupt();
    const double p = draw_unit(rng);
    if (params.prob_type1 > p) {
      Solution proposal = propose_type1_mutation();
      results.type1_moves += 1;
      if (!is_in_population(proposal)) {
        results.rejected_moves += 1;
        results.proposals_not_in_population += 1;
      } else {
        results.type1_in_population += 1;
        const ScoreResult r = compute_score(proposal);
        const double s = capped_score(r.score);
        accept_or_reject(proposal, r, s, compute_acceptance_probability_type1(current_score, s),
                         results.type1_accepted);
      }
    } else {
      const std::vector<Move> moves = local_moves(current);
      results.type2_moves += 1;
      if (moves.empty()) {
        results.rejected_moves += 1;
      } else {
        const std::size_t k = draw_int<std::size_t>(rng, 0, moves.size() - 1);
        const Move move = moves[k];
        std::vector<int> nodes;
        nodes.reserve(current.size());
        for (int x : current.get_nodes()) {
          if (x != move.first) nodes.push_back(x);
        }
        nodes.push_back(move.second);
        Solution proposal(std::move(nodes));
        if (!is_in_population(proposal)) {
          results.rejected_moves += 1;
          results.proposals_not_in_population += 1;
        } else {
          results.type2_in_population += 1;
          const ScoreResult r = compute_score(proposal);
          const double s = capped_score(r.score);
          const std::size_t n_reverse = local_moves(proposal).size();
          accept_or_reject(
              proposal, r, s,
              compute_acceptance_probability_type2(current_score, s, moves.size(), n_reverse),
              results.type2_accepted);
        }
      }
    }

    if (i >= params.burn_in) {
      update_score_distribution(current_score, current_covered, false);
      update_top_solutions(current, current_score, static_cast<int>(current_covered));
      if (params.trace) {
        results.trace_scores.push_back(current_score);
        results.trace_covered.push_back(current_covered);
        results.trace_solutions.push_back(current.get_nodes());
      }
    }
  }
  results.total_iterations = params.epochs;
  finalize_results();
  if (params.verbose) print_statistics();
  return results;
}

template <typename T>
MCMCResults MCMCAlgorithm<T>::true_size2_distribution() {
  results.exact = true;
  const std::size_t n = data->get_tree().size();
  const std::size_t rows = data->size();
  std::vector<std::size_t> rows_taking_a;
  for (std::size_t a = 0; a + 1 < n; ++a) {
    poll_interrupt();
    // A row takes [a, b] exactly when it takes [a] and takes [b], so the
    // population test of a pair only needs to scan the rows that take a.
    const int first = static_cast<int>(a);
    rows_taking_a.clear();
    for (std::size_t r = 0; r < rows; ++r) {
      if (data->row_takes(r, &first, 1)) rows_taking_a.push_back(r);
    }
    if (rows_taking_a.empty()) continue;
    for (std::size_t b = a + 1; b < n; ++b) {
      const int second = static_cast<int>(b);
      bool observed = false;
      for (std::size_t r : rows_taking_a) {
        if (data->row_takes(r, &second, 1)) {
          observed = true;
          break;
        }
      }
      if (!observed) continue;
      const ScoreResult scored = compute_score(Solution{first, second});
      update_score_distribution(capped_score(scored.score), scored.n_takers, true);
      results.total_iterations += 1;
    }
  }
  finalize_results();
  return results;
}

template <typename T>
void MCMCAlgorithm<T>::update_score_distribution(double x, std::uint64_t covered, bool flat) {
  const std::size_t last = results.score_distribution.size() - 1;
  std::size_t j = last;
  if (x < params.max_score) {
    j = std::min(static_cast<std::size_t>(10.0 * x), last);
  } else {
    results.outstanding_scores.push_back(x);
  }
  results.score_distribution[j] += 1;
  const double y = flat ? 0.0 : x;
  results.uniform_reference.add(j, y, params.temperature);
  if (covered > params.beta) {
    results.score_distribution_filtered[j] += 1;
    results.uniform_reference_filtered.add(j, y, params.temperature);
  }
}

namespace {

template <typename Heap>
void offer(Heap& heap, double& heap_min, std::uint64_t capacity, double x,
           const std::vector<int>& nodes) {
  if (heap.size() < capacity) {
    heap.emplace(x, nodes);
    heap_min = heap.top().first;
  } else if (x > heap_min) {
    heap.pop();
    heap.emplace(x, nodes);
    heap_min = heap.top().first;
  }
}

template <typename Heap>
void drain_descending(Heap& heap, std::vector<double>& scores,
                      std::vector<std::vector<int>>& solutions) {
  std::vector<typename Heap::value_type> ascending;
  ascending.reserve(heap.size());
  while (!heap.empty()) {
    ascending.push_back(heap.top());
    heap.pop();
  }
  for (auto it = ascending.rbegin(); it != ascending.rend(); ++it) {
    scores.push_back(it->first);
    solutions.push_back(std::move(it->second));
  }
}

}  // namespace

template <typename T>
void MCMCAlgorithm<T>::update_top_solutions(const Solution& solution, double x, int covered) {
  if (params.n_results == 0) return;
  offer(top_heap, top_min, params.n_results, x, solution.get_nodes());
  if (covered >= 0 && static_cast<std::uint64_t>(covered) > params.beta) {
    offer(filtered_top_heap, filtered_top_min, params.n_results, x, solution.get_nodes());
  }
}

template <typename T>
void MCMCAlgorithm<T>::finalize_results() {
  drain_descending(top_heap, results.top_scores, results.top_solutions);
  drain_descending(filtered_top_heap, results.top_scores_filtered,
                   results.top_solutions_filtered);
}

template <typename T>
void MCMCAlgorithm<T>::print_statistics() const {
  const MCMCResults& r = results;
  Rcpp::Rcout << "=== MCMC Run Statistics ===\n";
  Rcpp::Rcout << "Total iterations: " << r.total_iterations << "\n";
  Rcpp::Rcout << "Accepted moves: " << r.accepted_moves << " ("
              << 100.0 * static_cast<double>(r.accepted_moves) /
                     static_cast<double>(r.total_iterations)
              << "%)\n";
  Rcpp::Rcout << "Type 1 moves: " << r.type1_moves << " (accepted: " << r.type1_accepted
              << ")\n";
  Rcpp::Rcout << "Type 2 moves: " << r.type2_moves << " (accepted: " << r.type2_accepted
              << ")\n";
  Rcpp::Rcout << "Proposals not in population: " << r.proposals_not_in_population << "\n";
  if (r.type1_in_population != 0) {
    Rcpp::Rcout << "Type 1 acceptance (in pop): "
                << 100.0 * static_cast<double>(r.type1_accepted) /
                       static_cast<double>(r.type1_in_population)
                << "%\n";
  }
  if (r.type2_in_population != 0) {
    Rcpp::Rcout << "Type 2 acceptance (in pop): "
                << 100.0 * static_cast<double>(r.type2_accepted) /
                       static_cast<double>(r.type2_in_population)
                << "%\n";
  }
}

template class MCMCAlgorithm<int>;
template class MCMCAlgorithm<double>;

}  // namespace mirvane
