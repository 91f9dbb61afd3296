/*
 * Estimates how scores are distributed over combinations of tree nodes that at least one row
 * takes. run() walks a Metropolis-Hastings chain whose target weight is exp(capped score /
 * temperature), mixing whole-combination proposals with single-node moves, and
 * true_size2_distribution() instead scores every taken pair exactly. Both feed record_score(),
 * which fills the histograms and the weights that undo the chain's preference for high scores. The
 * current combination, its score, its taker count and its cached proposal weight describe one
 * state and must change together. Parameters are validated before the histograms are sized from
 * max_score.
 */
#include "core/mcmc_algorithm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <unordered_map>

#include "core/error.h"
#include "core/machine_memory.h"

namespace mirvane {

namespace {

constexpr std::uint64_t kMaxCount = 2147483647ULL;
// Ten bins per unit of score plus one for the cap: 10 * 214748364.6 + 1 comes to kMaxCount bins.
constexpr double kMaxScoreBound = 214748364.6;
constexpr std::size_t kPollEvery = 1024;

// Also false for NaN, since every comparison with NaN is false, so validate() needs no separate
// NaN test.
bool is_finite(double x) { return std::fabs(x) <= std::numeric_limits<double>::max(); }

// k distinct integers of [0, n), ascending, by Floyd's method: exactly k draws,
// the j-th uniform in [0, n - k + j].
std::vector<int> distinct_draws(Engine& rng, int n, int k) {
  // Needs k <= n. With n = 5 and k = 3, j runs over 2, 3, 4; draws 1, 1, 3 insert 1, then 3
  // because 1 is taken, then 4 because 3 is taken.
  std::set<int> chosen;
  for (int j = n - k; j < n; ++j) {
    const int t = draw_int<int>(rng, 0, j);
    if (chosen.count(t) == 0) {
      chosen.insert(t);
    } else {
      // j cannot be in the set yet: earlier turns inserted only values below it. Each turn
      // therefore adds exactly one element.
      chosen.insert(j);
    }
  }
  return std::vector<int>(chosen.begin(), chosen.end());
}

}  // namespace

// Adds one visited score with weight exp(-(y - shift) / temperature), which cancels the chain's
// exp(score / temperature) preference. shift is the smallest score so far, so no weight exceeds 1
// and large scores cannot overflow the sums.
void UniformReference::add(std::size_t bin, double y, double temperature) {
  if (n_samples == 0) {
    shift = y;
  } else if (y < shift) {
    // A new smallest score: rescale so that its weight becomes 1.
    const double f = std::exp(-(shift - y) / temperature);
    // Old weights were relative to the old shift, so one common factor converts them. At
    // temperature 1, a score of 3 followed by 1 gives f = exp(-2), about 0.135: the first weight
    // drops from 1 to 0.135 and the new one is 1. The squared sum needs f * f.
    for (double& w : weights) w *= f;
    weight_sum *= f;
    weight_square_sum *= f * f;
    shift = y;
  }
  // exp(-0 / t) is exactly 1: the flat weights of an enumeration skip exp.
  const double w = y == shift ? 1.0 : std::exp(-(y - shift) / temperature);
  weights[bin] += w;
  n_samples += 1;
  weight_sum += w;
  weight_square_sum += w * w;
}

// Turns the accumulated weights into a normalized histogram with cumulative sums from both ends.
// Both sums include the bin itself, so cdf[j] and upper_tail[j] overlap in bin j.
ReferenceTable UniformReference::table(double max_score) const {
  ReferenceTable out;
  const std::size_t bins = weights.size();
  out.lower.resize(bins);
  out.upper.resize(bins);
  for (std::size_t j = 0; j < bins; ++j) {
    const bool last = j + 1 == bins;
    // The last bin holds only scores at the cap, so it has zero width. With max_score 0.25 the
    // bins are [0, 0.1), [0.1, 0.2), [0.2, 0.25) and the cap itself.
    out.lower[j] = last ? max_score : static_cast<double>(j) / 10.0;
    out.upper[j] = std::min(max_score, static_cast<double>(j + 1) / 10.0);
  }
  out.n_samples = n_samples;
  out.estimated = n_samples > 0;
  out.probability.assign(bins, 0.0);
  out.cdf.assign(bins, 0.0);
  out.upper_tail.assign(bins, 0.0);
  // Without samples weight_sum is 0 and the divisions below would give NaN; the table goes back
  // with zeros and estimated = false.
  if (!out.estimated) return out;
  for (std::size_t j = 0; j < bins; ++j) out.probability[j] = weights[j] / weight_sum;
  double running = 0.0;
  for (std::size_t j = 0; j < bins; ++j) {
    running += out.probability[j];
    out.cdf[j] = std::min(running, 1.0);
  }
  running = 0.0;
  for (std::size_t j = bins; j-- > 0;) {
    running += out.probability[j];
    out.upper_tail[j] = std::min(running, 1.0);
  }
  // Rounding must not leave the ends short of 1.
  if (bins > 0) {
    out.cdf[bins - 1] = 1.0;
    out.upper_tail[0] = 1.0;
  }
  // Squared sum over sum of squares: equal weights give the sample count, while weights 1 and
  // 0.135 give about 1.27 instead of 2. The clamp keeps rounding from pushing it outside 1 to
  // n_samples.
  const double ess = weight_sum * weight_sum / weight_square_sum;
  out.weight_ess = std::min(std::max(ess, 1.0), static_cast<double>(n_samples));
  return out;
}

// An enumeration sets total_iterations to its number of pairs but proposes no moves, so it has no
// rate, like a result with no iterations.
std::optional<double> MCMCResults::acceptance_rate() const {
  if (exact || total_iterations == 0) return std::nullopt;
  return static_cast<double>(accepted_moves) / static_cast<double>(total_iterations);
}

// One bin per tenth of a score, rounded up, plus the cap's own bin: max_score 0.25 gives ceil(2.5)
// + 1 = 4.
std::size_t MCMCParams::histogram_bins() const {
  return static_cast<std::size_t>(std::ceil(10.0 * max_score) + 1);
}

// Must run before anything is sized from max_score or epochs. The finiteness tests come first in
// each condition so that NaN is refused as well as infinity.
void MCMCParams::validate(std::size_t tree_nodes) const {
  if (epochs < 1 || epochs > kMaxCount) {
    fail("epochs must be a positive integer no greater than .Machine$integer.max.");
  }
  if (!is_finite(temperature) || !(temperature > 0)) {
    fail("temperature must be finite and positive.");
  }
  if (!is_finite(prob_type1) || !(prob_type1 > 0) || prob_type1 > 1) {
    fail("prob_type1 must be finite and in (0, 1] to connect the state space.");
  }
  if (!is_finite(max_score) || !(max_score > 0) || max_score > kMaxScoreBound) {
    fail("max_score must be finite, positive, and small enough for histogram indexing.");
  }
  if (cocktail_size < 1 || cocktail_size > tree_nodes) {
    fail("cocktail_size must lie between 1 and the number of tree nodes.");
  }
  // Guarantees at least one recorded state and keeps the unsigned difference epochs - burn_in
  // below from wrapping around.
  if (burn_in >= epochs) fail("burn_in must be smaller than epochs.");

  // Histograms and traces are sized by the arguments; refuse sizes the machine
  // cannot hold rather than let the allocation take the session down. Per bin:
  // four internal vectors plus the twelve columns of the result list.
  const double bins_wanted = std::ceil(10.0 * max_score) + 1;
  const double memory = physical_memory_bytes();
  // The product is taken in double, so it cannot wrap as an integer size would. When the physical
  // memory is unknown it is infinity and this test passes.
  if (bins_wanted * 16 * sizeof(double) > memory) {
    fail("max_score is too large: the score histograms would not fit in memory.");
  }
  if (trace) {
    const double rows = static_cast<double>(epochs - burn_in);
    const double per_row =
        2.0 * (3 * sizeof(double) + 2 * sizeof(std::vector<int>) + cocktail_size * sizeof(int));
    if (rows * per_row > memory) fail("trace = TRUE for this many epochs would not fit in memory.");
  }
}

// The data proposal's view of the rows: each row's closure size, the rows
// whose closure can give a combination, and log C(m, k) by closure size m.
// The drawn row's closure is rebuilt when drawn rather than stored, so the
// table costs at most eight bytes per row on top of the index.
template <typename T>
struct MCMCAlgorithm<T>::RowProposal {
  TreeBounds bounds;
  // Indexed by row, and in turn the index into log_choose for that row.
  std::vector<std::uint32_t> closure_size;
  // Rows with at least k nodes in their closure; the proposal draws uniformly from these.
  std::vector<std::uint32_t> eligible;
  std::vector<double> log_choose;
  // stamp[v] == mark means that v is already in the closure being built, so starting a new closure
  // needs only a new mark rather than clearing one entry per node.
  std::vector<std::uint32_t> stamp;
  std::uint32_t mark = 0;
  // Scratch space: each row_closure() call overwrites it, so its content must be used before the
  // next call.
  std::vector<std::uint32_t> closure;
  std::vector<std::uint32_t> takers;

  RowProposal(const PatientData<T>& data, std::size_t k, Host& host)
      : bounds(data.get_tree().upper_bound), stamp(data.get_tree().size(), 0) {
    const std::size_t n_rows = data.size();
    closure_size.resize(n_rows);
    std::uint32_t largest = 0;
    for (std::size_t r = 0; r < n_rows; ++r) {
      if (r % (kPollEvery * 64) == 0) host.check_interrupt();
      row_closure(data, r);
      closure_size[r] = static_cast<std::uint32_t>(closure.size());
      largest = std::max(largest, closure_size[r]);
      if (closure.size() >= k) eligible.push_back(static_cast<std::uint32_t>(r));
    }
    // log C(m, k) = log C(m - 1, k) + log(m / (m - k)), from log C(k, k) = 0.
    log_choose.assign(static_cast<std::size_t>(largest) + 1, 0.0);
    // With k = 2, entry 3 is log(3 / 1) = log 3 and entry 4 adds log(4 / 2), giving log 6. Entries
    // below k stay 0 and are not binomials; only sizes of k or more may be looked up.
    for (std::size_t m = k + 1; m < log_choose.size(); ++m) {
      log_choose[m] = log_choose[m - 1] +
                      std::log(static_cast<double>(m) / static_cast<double>(m - k));
    }
  }

  // Row r's closure, ascending, into `closure`.
  void row_closure(const PatientData<T>& data, std::size_t r) {
    // When the 32-bit mark wraps to 0, stamps from old closures could match new marks, so all are
    // cleared and counting resumes at 1; 0 stays reserved for never stamped.
    if (++mark == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      mark = 1;
    }
    closure.clear();
    const NodeSpan row = data.row_nodes(r);
    bounds.append_closure(row.begin(), row.end(), stamp, mark, closure);
  }

  // log of sum over the takers r of `s` of 1 / C(|closure_r|, k): the
  // proposal probability of `s` times the number of eligible rows. Every
  // taker's closure holds `s`, so every taker is eligible.
  double log_weight(const RowIndex& index, const Solution& s) {
    const std::vector<int>& nodes = s.get_nodes();
    index.takers(nodes.data(), nodes.size(), takers);
    // No taker means a zero sum, whose logarithm is minus infinity; returning here also avoids
    // infinity minus infinity below.
    if (takers.empty()) return -std::numeric_limits<double>::infinity();
    double smallest = std::numeric_limits<double>::infinity();
    // The smallest log C belongs to the largest term. Factoring it out makes that term exp(0) = 1,
    // so the sum cannot underflow to 0. With k = 2 and closures of 3 and 4 nodes, the sum is 1 +
    // 3/6 = 1.5, and log 1.5 - log 3 = log 0.5, which is 1/3 + 1/6.
    for (std::uint32_t r : takers) smallest = std::min(smallest, log_choose[closure_size[r]]);
    double sum = 0.0;
    for (std::uint32_t r : takers) sum += std::exp(smallest - log_choose[closure_size[r]]);
    return std::log(sum) - smallest;
  }
};

// Keeps pointers to the data and the host, so both must outlive this object. The random engine is
// seeded here rather than in run().
template <typename T>
MCMCAlgorithm<T>::MCMCAlgorithm(const PatientData<T>& data, const MCMCParams& params,
                                const PWPScoreContext* pwp_context, Host& host,
                                MCMCOptions options)
    : data(&data), pwp_context(pwp_context), params(params), options(std::move(options)),
      host(&host), links(data.get_tree()) {
  // Comes before empty_results(), which allocates by max_score and would otherwise act on an
  // unchecked value.
  params.validate(data.get_tree().size());
  results = empty_results(params);
  seed_engine(rng, params.seed);
}

// Defined here because destroying the owned RowProposal needs its complete type, which exists only
// in this file.
template <typename T>
MCMCAlgorithm<T>::~MCMCAlgorithm() = default;

template <typename T>
void MCMCAlgorithm<T>::poll(std::uint64_t done, std::uint64_t total) {
  host->check_interrupt();
  host->progress(static_cast<double>(done), static_cast<double>(total));
}

template <typename T>
ScoreResult MCMCAlgorithm<T>::compute_score(const Solution& s) const {
  return engine_score<T>(*data, params.score_type, pwp_context, s);
}

template <typename T>
double MCMCAlgorithm<T>::capped_score(double x) const {
  return cap_score(params, x);
}

// Uniform proposals over all combinations are as likely in either direction, so only the target
// ratio remains. The value may exceed 1, as it is only compared with a unit draw. At temperature
// 2, going from score 3 to 1 gives exp(-1), about 0.37.
template <typename T>
double MCMCAlgorithm<T>::compute_acceptance_probability_type1(double current,
                                                               double proposed) const {
  return std::exp((proposed - current) / params.temperature);
}

// A given move is drawn with probability 1 / n_forward and undone with 1 / n_reverse, which leaves
// n_forward / n_reverse as the Hastings factor. With equal scores, 6 moves out and 3 back give 2.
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
  return data->row_index().any_taker(nodes.data(), nodes.size());
}

// Drops moves onto a node the combination already holds, which would shrink it by one. The binary
// search relies on get_nodes() being ascending.
template <typename T>
std::vector<typename MCMCAlgorithm<T>::Move> MCMCAlgorithm<T>::local_moves(
    const Solution& s) const {
  std::vector<Move> moves = s.determine_vertex(data->get_tree(), links);
  const std::vector<int>& nodes = s.get_nodes();
  moves.erase(std::remove_if(moves.begin(), moves.end(),
                             [&nodes](const Move& m) {
                               return std::binary_search(nodes.begin(), nodes.end(), m.second);
                             }),
              moves.end());
  return moves;
}

// Draws uniformly among all k-subsets of the tree's nodes, whether or not a row takes them;
// propose_type1() filters afterwards.
template <typename T>
Solution MCMCAlgorithm<T>::propose_type1_mutation() {
  return Solution(distinct_draws(rng, static_cast<int>(data->get_tree().size()),
                                 static_cast<int>(params.cocktail_size)));
}

// Checks size, then range, then repeats, then takers. The range check has to precede the taker
// lookup, which uses the nodes as indices.
template <typename T>
Solution MCMCAlgorithm<T>::given_initial_solution(const std::vector<int>& nodes) const {
  const int n = static_cast<int>(data->get_tree().size());
  if (nodes.size() != params.cocktail_size) {
    fail(format("The starting combination (initial_state) must hold cocktail_size (%llu) nodes; "
                "it holds %llu.",
                static_cast<unsigned long long>(params.cocktail_size),
                static_cast<unsigned long long>(nodes.size())));
  }
  for (int v : nodes) {
    if (v < 0 || v >= n) {
      fail(format("The starting combination (initial_state) must hold zero-based node indices "
                  "within the tree (0 to %d).",
                  n - 1));
    }
  }
  // Sorting a copy puts equal nodes next to each other, where adjacent_find can see them.
  std::vector<int> sorted(nodes);
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    fail("The starting combination (initial_state) must not repeat a node.");
  }
  Solution s(std::move(sorted));
  // Proposals that no row takes are rejected, so a chain started on a taken combination stays on
  // taken combinations.
  if (!is_in_population(s)) {
    fail("The starting combination (initial_state) is taken by no row; a chain must start on a "
         "combination some row takes.");
  }
  return s;
}

// Scans the rows in order, stops at the first whose closure has at least k nodes, and returns a
// random k of them. Fails when there are no rows or none is large enough.
template <typename T>
Solution MCMCAlgorithm<T>::initial_solution() {
  const tree_structure& tree = data->get_tree();
  const int n = static_cast<int>(tree.size());
  const std::vector<int>& father = tree.father;

  const char* none = "No observed combination has the requested cocktail_size.";
  if (data->size() == 0) fail(none);

  // mark[v] == stamp means v is in the current patient's closure.
  std::vector<std::size_t> mark(tree.size(), 0);
  std::vector<int> closure;
  const std::size_t k = params.cocktail_size;
  for (std::size_t i = 0; i < data->size(); ++i) {
    if (i % kPollEvery == 0) poll(i, data->size());
    const NodeSpan row = data->row_nodes(i);
    for (int v : row) {
      if (v < 0 || v >= n) {
        fail("Observation nodes must be zero-based indices within the tree.");
      }
    }
    if (row.empty()) continue;
    // Starts at 1 so that the initial 0 in mark matches no row, and differs per row so that mark
    // never has to be cleared.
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
    // Fixes the order before shuffling, so the outcome depends on the closure's members and the
    // random engine, not on how the row lists its nodes.
    std::sort(closure.begin(), closure.end());
    std::shuffle(closure.begin(), closure.end(), rng);
    return Solution(std::vector<int>(closure.begin(), closure.begin() + k));
  }
  fail(none);
}

// Settles a scored proposal. On acceptance the proposal is moved from, so callers must not read it
// afterwards, and the score and taker count are replaced along with it. On rejection the state
// stays as it was.
template <typename T>
bool MCMCAlgorithm<T>::accept_or_reject(Solution& proposal, const ScoreResult& scored,
                                        double score, double acceptance,
                                        std::uint64_t& accepted_of_type) {
  // The strict comparison means that an acceptance of 0 or NaN always rejects.
  if (acceptance > draw_unit(rng)) {
    current = std::move(proposal);
    current_score = score;
    current_covered = scored.n_takers;
    results.accepted_moves += 1;
    accepted_of_type += 1;
    return true;
  }
  results.rejected_moves += 1;
  return false;
}

// An independence proposal drawn from the rows: a uniform eligible row, then
// a uniform k-subset of its closure. Its probability q(c) is proportional to
// the sum over c's takers of 1 / C(|closure|, k), so the acceptance carries
// q(current) / q(proposed). A combination no row takes is never drawn, and
// every combination some row takes can be: the chain keeps its target.
template <typename T>
void MCMCAlgorithm<T>::propose_type1_from_rows() {
  RowProposal& g = *rows;
  // The list cannot be empty here: run() has already found a starting combination, and that takes
  // a row whose closure has at least k nodes.
  const std::uint32_t row = g.eligible[draw_int<std::size_t>(rng, 0, g.eligible.size() - 1)];
  g.row_closure(*data, row);
  const std::vector<int> picks = distinct_draws(rng, static_cast<int>(g.closure.size()),
                                                static_cast<int>(params.cocktail_size));
  std::vector<int> nodes;
  nodes.reserve(picks.size());
  // The picks are positions in the closure, not nodes. Both lists ascend, so the nodes come out
  // ascending too.
  for (int p : picks) nodes.push_back(static_cast<int>(g.closure[static_cast<std::size_t>(p)]));
  Solution proposal(std::move(nodes));
  results.type1_moves += 1;
  // Counted without a lookup, because the row drawn above takes the combination by construction.
  results.type1_in_population += 1;
  const ScoreResult r = compute_score(proposal);
  const double s = capped_score(r.score);
  const RowIndex& index = data->row_index();
  // NaN marks the weight of the current state as not computed. It is filled in only when needed,
  // so a run of local moves does not pay for it.
  if (std::isnan(current_log_q)) current_log_q = g.log_weight(index, current);
  const double proposed_log_q = g.log_weight(index, proposal);
  // The number of eligible rows is left out of both weights because it cancels in the difference.
  // With equal scores, weights 0.5 for the current and 0.25 for the proposed combination give 2.
  // Adding the logarithms before exp keeps the factors from overflowing separately.
  const double acceptance = std::exp((s - current_score) / params.temperature +
                                     (current_log_q - proposed_log_q));
  if (accept_or_reject(proposal, r, s, acceptance, results.type1_accepted)) {
    current_log_q = proposed_log_q;
  }
}

template <typename T>
void MCMCAlgorithm<T>::propose_type1() {
  // rows is set only when run() was asked for the data proposal; otherwise combinations come from
  // the whole tree.
  if (rows) {
    propose_type1_from_rows();
    return;
  }
  Solution proposal = propose_type1_mutation();
  results.type1_moves += 1;
  // The lookup is done before scoring, so a combination outside the target costs no score. The
  // chain stays put and the turn still counts as a rejected move.
  if (!is_in_population(proposal)) {
    results.rejected_moves += 1;
    results.proposals_not_in_population += 1;
    return;
  }
  results.type1_in_population += 1;
  const ScoreResult r = compute_score(proposal);
  const double s = capped_score(r.score);
  accept_or_reject(proposal, r, s, compute_acceptance_probability_type1(current_score, s),
                   results.type1_accepted);
}

// A move of one node to its father or a child. Moves onto a node already in
// the state are left out, so the forward and reverse move counts of the
// Hastings ratio are counts of proposals that keep the size.
template <typename T>
void MCMCAlgorithm<T>::propose_type2() {
  const std::vector<Move> moves = local_moves(current);
  results.type2_moves += 1;
  // With nowhere to go the state is kept, and the turn counts as a rejection rather than being
  // redrawn.
  if (moves.empty()) {
    results.rejected_moves += 1;
    return;
  }
  const Move move = moves[draw_int<std::size_t>(rng, 0, moves.size() - 1)];
  // Replaces the moved node and keeps the others; the new node is appended, so this list need not
  // be in order.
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
    return;
  }
  results.type2_in_population += 1;
  const ScoreResult r = compute_score(proposal);
  const double s = capped_score(r.score);
  // Counted from the proposed state for the reverse probability, and only after the taker check,
  // so proposals already rejected do not pay for it.
  const std::size_t n_reverse = local_moves(proposal).size();
  if (accept_or_reject(proposal, r, s,
                       compute_acceptance_probability_type2(current_score, s, moves.size(),
                                                            n_reverse),
                       results.type2_accepted)) {
    // The state changed without its proposal weight being computed, so the cached one belongs to
    // the old combination and must be discarded.
    current_log_q = std::numeric_limits<double>::quiet_NaN();
  }
}

// Called once per iteration after burn-in, whether or not the move was accepted. Repeating a state
// that was kept is what gives it its proper weight in the estimate.
template <typename T>
void MCMCAlgorithm<T>::record_state() {
  update_score_distribution(current_score, current_covered, false);
  update_top_solutions(current, current_score, static_cast<int>(current_covered));
  if (params.trace) {
    results.trace_scores.push_back(current_score);
    results.trace_covered.push_back(current_covered);
    results.trace_solutions.push_back(current.get_nodes());
  }
}

// Builds the row index, sets up the data proposal if requested, fixes the starting state, and then
// makes one proposal per epoch.
template <typename T>
MCMCResults MCMCAlgorithm<T>::run() {
  data->row_index(*host);
  if (options.proposal == Type1Proposal::DATA) {
    rows = std::make_unique<RowProposal>(*data, params.cocktail_size, *host);
    results.eligible_rows = rows->eligible.size();
  }
  current = options.initial_state ? given_initial_solution(*options.initial_state)
                                  : initial_solution();
  // No proposal weight is known for the starting state; the first data proposal computes it.
  current_log_q = std::numeric_limits<double>::quiet_NaN();
  results.initial_state = current.get_nodes();
  const ScoreResult scored = compute_score(current);
  current_score = capped_score(scored.score);
  current_covered = scored.n_takers;

  for (std::uint64_t i = 0; i < params.epochs; ++i) {
    if (i % kPollEvery == 0) poll(i, params.epochs);
    if (params.prob_type1 > draw_unit(rng)) {
      propose_type1();
    } else {
      propose_type2();
    }
    // With 1000 epochs and a burn-in of 200, iterations 200 to 999 are recorded, 800 states in
    // all.
    if (i >= params.burn_in) record_state();
  }
  host->progress(static_cast<double>(params.epochs), static_cast<double>(params.epochs));
  // Includes burn-in, as the move counters do, so acceptance_rate() divides matching counts.
  results.total_iterations = params.epochs;
  finalize_results();
  if (params.verbose) print_statistics();
  return results;
}

// Replaces sampling by scoring each taken pair once. With cap_at_largest, the recorder rewrites
// params.max_score through its reference, so the cap in this object changes too.
template <typename T>
MCMCResults MCMCAlgorithm<T>::true_size2_distribution(bool cap_at_largest) {
  const RowIndex& index = data->row_index(*host);
  // Count-based scores come straight from the counts; the others score each
  // pair's takers.
  const bool from_counts =
      params.score_type == HYPERGEOMETRIC || params.score_type == RELATIVE_RISK;
  const std::uint64_t n_rows = data->size();
  PairCountScorer count_scores(params.score_type, n_rows, index.n_events());
  PairScoreRecorder recorder(params, cap_at_largest);
  // Every pair [a, b], a < b, that some row takes, ordered by a then b, with
  // its taker and event counts, from the rows' closures, scored as counted.
  const RowClosures closures(index, *host);
  count_pair_blocks(index, closures, *host, [&](const PairBlock& pairs) {
    for (std::size_t p = 0; p < pairs.first.size(); ++p) {
      ScoreResult scored;
      if (from_counts) {
        scored = count_scores(pairs.takers[p], pairs.events[p]);
      } else {
        scored = compute_score(Solution{pairs.first[p], pairs.second[p]});
        // Scoring takers costs far more than a lookup by counts, so interrupts are polled every
        // 1024 pairs within a block.
        if ((p & 0x3FF) == 0x3FF) host->check_interrupt();
      }
      recorder.add(scored.score, scored.n_takers);
    }
  });
  results = recorder.finish(*host);
  finalize_results();
  return results;
}

template <typename T>
void MCMCAlgorithm<T>::update_score_distribution(double x, std::uint64_t covered, bool flat) {
  record_score(results, params, x, covered, flat);
}

// The histograms and both weight vectors share one bin count, so max_score must be final before
// this call.
MCMCResults empty_results(const MCMCParams& params) {
  MCMCResults results;
  const std::size_t bins = params.histogram_bins();
  results.score_distribution.assign(bins, 0);
  results.score_distribution_filtered.assign(bins, 0);
  results.uniform_reference.weights.assign(bins, 0.0);
  results.uniform_reference_filtered.weights.assign(bins, 0.0);
  results.cocktail_size = params.cocktail_size;
  return results;
}

double cap_score(const MCMCParams& params, double x) {
  // The NaN test matters: std::min(max_score, NaN) returns max_score, which would silently count a
  // NaN as a capped score.
  if (std::isnan(x) || x < 0) {
    fail("MCMC requires non-negative scores; use positive_only = TRUE for PWP.");
  }
  return std::min(params.max_score, x);
}

// Adds one capped score to the histogram and to its reference weights, and again to the filtered
// pair when more than beta rows take the combination; exactly beta is not enough.
void record_score(MCMCResults& results, const MCMCParams& params, double x, std::uint64_t covered,
                  bool flat) {
  const std::size_t last = results.score_distribution.size() - 1;
  std::size_t j = last;
  if (x < params.max_score) {
    // Truncation selects the tenth: 0.21 goes to bin 2. The min() guards against rounding of 10 *
    // x just below the cap.
    j = std::min(static_cast<std::size_t>(10.0 * x), last);
  } else {
    results.outstanding_scores.push_back(x);
  }
  results.score_distribution[j] += 1;
  // An enumeration visits each pair once, so there is no preference to undo: a constant 0 makes
  // every weight exactly 1 and the reference a plain count.
  const double y = flat ? 0.0 : x;
  results.uniform_reference.add(j, y, params.temperature);
  if (covered > params.beta) {
    results.score_distribution_filtered[j] += 1;
    results.uniform_reference_filtered.add(j, y, params.temperature);
  }
}

// The small table is triangular, with one slot for every events <= takers < kSmallTakers, which
// makes kSmallTakers * (kSmallTakers + 1) / 2 slots.
PairCountScorer::PairCountScorer(ScoreType type, std::uint64_t n_rows, std::uint64_t n_events)
    : type_(type), n_rows_(n_rows), n_events_(n_events),
      small_scores_(kSmallTakers * (kSmallTakers + 1) / 2), small_known_(small_scores_.size(), 0) {}

// Remembers the score of each (takers, events) pair, since many node pairs share the same counts.
// Small counts use the array and the rest a hash map.
ScoreResult PairCountScorer::operator()(std::uint64_t takers, std::uint64_t events) {
  if (takers < kSmallTakers) {
    // Needs events <= takers, or it would run into the next group. Three takers own slots 6 to 9,
    // so 3 takers with 2 events use slot 8, and 4 takers start at 10.
    const std::size_t slot = takers * (takers + 1) / 2 + events;
    if (!small_known_[slot]) {
      small_scores_[slot] = score_from_counts(type_, n_rows_, n_events_, takers, events).score;
      small_known_[slot] = 1;
    }
    ScoreResult scored;
    scored.score = small_scores_[slot];
    scored.n_takers = takers;
    scored.n_taker_events = events;
    return scored;
  }
  // Packs both counts into one key; they stay distinct as long as each is below 2^32.
  const std::uint64_t key = (takers << 32) | events;
  auto found = large_.find(key);
  if (found == large_.end()) {
    found = large_.emplace(key, score_from_counts(type_, n_rows_, n_events_, takers, events)).first;
  }
  return found->second;
}

// Scores pairs counted elsewhere, without access to rows; this is why only scores computable from
// the counts are allowed. params may come back with a new max_score when cap_at_largest is set.
MCMCResults pair_count_distribution(MCMCParams& params, std::size_t tree_nodes,
                                    std::uint64_t n_rows, std::uint64_t n_events,
                                    const PairBlock& pairs, Host& host, bool cap_at_largest) {
  if (params.score_type != HYPERGEOMETRIC && params.score_type != RELATIVE_RISK) {
    fail("Pair counts give only the binary scores (\"hypergeometric\" and \"relative_risk\").");
  }
  params.validate(tree_nodes);
  PairScoreRecorder recorder(params, cap_at_largest);
  PairCountScorer count_scores(params.score_type, n_rows, n_events);
  for (std::size_t p = 0; p < pairs.first.size(); ++p) {
    if ((p & 0xFFFF) == 0xFFFF) host.check_interrupt();
    const ScoreResult scored = count_scores(pairs.takers[p], pairs.events[p]);
    recorder.add(scored.score, scored.n_takers);
  }
  return recorder.finish(host);
}

// Rounds up to a tenth and adds another, so that below the upper limit the largest score stays
// under the cap: 3.14 becomes 3.2 + 0.1 = 3.3. The result is held between 1 and 1e5, so 0.2 gives
// 1.
double cap_above_largest(double largest) {
  return std::min(std::max(std::ceil(largest * 10) / 10 + 0.1, 1.0), 1e5);
}

PairScoreRecorder::PairScoreRecorder(MCMCParams& params, bool cap_at_largest)
    : params_(params), cap_at_largest_(cap_at_largest) {
  // When the cap depends on the largest score, the bin count is unknown until finish(), which then
  // creates the results.
  if (!cap_at_largest_) results_ = empty_results(params_);
}

// With a fixed cap, each score is binned at once. Otherwise scores and takers are stored side by
// side until the largest is known.
void PairScoreRecorder::add(double score, std::uint64_t takers) {
  if (!cap_at_largest_) {
    record_score(results_, params_, cap_score(params_, score), takers, true);
    results_.total_iterations += 1;
    return;
  }
  if (std::isnan(score) || score < 0) cap_score(params_, score);  // its error
  largest_ = std::max(largest_, score);
  scores_.push_back(score);
  takers_.push_back(takers);
}

// Ends the recording: the results are moved out, so the recorder is not to be used again. In the
// deferred case it first sets the cap in the caller's params and then bins the stored scores.
MCMCResults PairScoreRecorder::finish(Host& host) {
  if (cap_at_largest_) {
    params_.max_score = cap_above_largest(largest_);
    results_ = empty_results(params_);
    for (std::size_t p = 0; p < scores_.size(); ++p) {
      if ((p & 0xFFFF) == 0xFFFF) host.check_interrupt();
      record_score(results_, params_, cap_score(params_, scores_[p]), takers_[p], true);
    }
    results_.total_iterations = scores_.size();
    // Swapping with an empty vector releases the memory, which clear() would not.
    std::vector<double>().swap(scores_);
    std::vector<std::uint64_t>().swap(takers_);
  }
  results_.exact = true;
  return std::move(results_);
}

namespace {

// Keeps the capacity best entries in a heap whose top is the lowest one kept. heap_min mirrors
// that top for a cheap test. A score equal to the minimum does not displace anything once the heap
// is full.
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

// Popping yields the lowest score first, so the entries are collected and then appended in
// reverse. The heap is left empty.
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
  // Needed by offer(): with a capacity of 0 it could reach pop() on an empty heap.
  if (params.n_results == 0) return;
  offer(top_heap, top_min, params.n_results, x, solution.get_nodes());
  // The sign is tested before the cast, since a negative count would turn into a huge unsigned one
  // and pass the filter.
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
  // Divides without a zero check. validate() ensures at least one epoch, and the two in-population
  // lines are printed only when their counts are nonzero.
  const auto percent = [](std::uint64_t part, std::uint64_t whole) {
    return 100.0 * static_cast<double>(part) / static_cast<double>(whole);
  };
  std::ostringstream out;
  out << "=== MCMC Run Statistics ===\n";
  out << "Total iterations: " << r.total_iterations << "\n";
  out << "Accepted moves: " << r.accepted_moves << " ("
      << percent(r.accepted_moves, r.total_iterations) << "%)\n";
  out << "Type 1 moves: " << r.type1_moves << " (accepted: " << r.type1_accepted << ")\n";
  out << "Type 2 moves: " << r.type2_moves << " (accepted: " << r.type2_accepted << ")\n";
  out << "Proposals not in population: " << r.proposals_not_in_population << "\n";
  if (r.type1_in_population != 0) {
    out << "Type 1 acceptance (in pop): " << percent(r.type1_accepted, r.type1_in_population)
        << "%\n";
  }
  if (r.type2_in_population != 0) {
    out << "Type 2 acceptance (in pop): " << percent(r.type2_accepted, r.type2_in_population)
        << "%\n";
  }
  host->print(out.str());
}

// The member templates are defined in this file, so other element types need an instantiation here
// or they will not link.
template class MCMCAlgorithm<int>;
template class MCMCAlgorithm<double>;

}  // namespace mirvane
