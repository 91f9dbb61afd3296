// Interaction measures of two classes (or two parts of a combination) for a
// 0/1 outcome: does taking both carry more risk than the parts' own risks
// give? Rows fall into four cells (both, the first only, the second only,
// neither); the measures compare the rate with both against what the other
// three cells predict:
//
// * Omega (Noren et al. 2008, Statistics in Medicine 27:3057-3070): with
//   odds o = f / (1 - f) of each cell's rate f, the additive model on the
//   odds scale predicts the odds with both as max(o00, o10) + max(o00, o01)
//   - o00 (a part never lowers the risk below the baseline), that is the
//   rate g11 = 1 - 1 / (max(o00, o10) + max(o00, o01) - o00 + 1), and
//   E = g11 * n11 events with both. Omega = log2((O + 0.5) / (E + 0.5)) is
//   the shrunk observed-to-expected ratio; omega025 = Omega - 3.3 (O +
//   0.5)^(-1/2) - 2 (O + 0.5)^(-3/2) approximates the 2.5% quantile of
//   log2 of its Gamma(O + 0.5, E + 0.5) posterior.
// * RERI = RR11 - RR10 - RR01 + 1 (relative excess risk due to interaction,
//   additive scale) and the ratio RR11 / (RR10 RR01) (multiplicative scale),
//   with RR a cell's rate over the rate with neither.
// * The interaction coefficient of the logistic model y ~ a * b: with one
//   parameter per cell the model is saturated, so its maximum-likelihood
//   coefficient is the log ratio of the cells' odds, log(o11 o00 / (o10
//   o01)), and its Wald standard error sqrt(sum over cells of 1 / events +
//   1 / non-events).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/host.h"
#include "core/row_index.h"

namespace mirvane {

// Takers and events of the four cells.
struct InteractionCells {
  double n11 = 0, e11 = 0;  // both
  double n10 = 0, e10 = 0;  // the first only
  double n01 = 0, e01 = 0;  // the second only
  double n00 = 0, e00 = 0;  // neither
};

// The cells from the takers and events of each part (a: the first, b: the
// second), of both (ab), and of the whole table.
InteractionCells cells_from_parts(double n_a, double e_a, double n_b, double e_b, double n_ab,
                                  double e_ab, double n_rows, double n_events);

// Why a measure is missing (NaN); flags combine.
enum InteractionFlag : int {
  kNoBoth = 1,            // no row takes both: every measure
  kNoFirstOnly = 2,       // no row takes the first only: every measure
  kNoSecondOnly = 4,      // no row takes the second only: every measure
  kNoNeither = 8,         // no row takes neither: every measure
  kNoEventsNeither = 16,  // no event with neither: RERI and the ratio (RR undefined)
  kNoEventsFirstOnly = 32,   // the ratio (RR10 = 0 divides)
  kNoEventsSecondOnly = 64,  // the ratio (RR01 = 0 divides)
  kSeparated = 128,       // a cell with no events or only events: the logistic coefficient
};

struct InteractionMeasures {
  double expected = 0;  // E
  double omega = 0;
  double omega025 = 0;
  double reri = 0;
  double ratio = 0;
  double logistic = 0;     // interaction coefficient
  double logistic_se = 0;  // its Wald standard error
  double logistic_p = 0;   // its two-sided Wald p-value
  int flags = 0;
};

InteractionMeasures interaction_measures(const InteractionCells& cells);

// Omega's lower credibility bound alone (NaN when it is undefined): the
// statistic the permutation test ranks pairs by.
double interaction_omega025(const InteractionCells& cells);

// The observed pairs of classes of which neither lies in the other's
// subtree and that at least `min_takers` rows take, with each class's own
// takers and events.
struct InteractionPairs {
  // Every observed pair when kept for a permutation test; otherwise only the
  // pairs reported (first_offset left empty).
  PairCounts pairs;
  bool all_pairs = false;
  std::vector<std::size_t> kept;     // the pairs reported, in the order of `pairs`
  std::vector<std::uint64_t> node_takers;  // per node, its takers
  std::vector<std::uint64_t> node_events;  // per node, events among its takers
  std::uint64_t n_rows = 0, n_events = 0;  // of the whole table
  std::vector<InteractionMeasures> measures;  // per kept pair
  // Kept pairs (positions in `kept`) by omega025, highest first, undefined
  // last; ties go to the deeper pair (the sum of its classes' depths), then
  // in pair order. The first `tested` have an omega025. The permutation
  // test's order.
  std::vector<std::size_t> ranking;
  std::size_t tested = 0;
  // Per kept pair: the kept pair its signal is named by (see name_signals()),
  // or -1 when it names its own (or its omega025 is undefined).
  std::vector<std::ptrdiff_t> gives_way_to;
  // Per kept pair: the omega025 it is listed by, the highest omega025 of
  // itself and of the pairs that give way to it (NaN when undefined).
  std::vector<double> rank_omega025;
  // Kept pairs in the order listed: by rank_omega025, highest first,
  // undefined last; at equal values a pair that names its own signal before
  // one that gives way, then the deeper pair, then pair order.
  std::vector<std::size_t> order;
};

// Counts every pair from the node-to-rows index and the rows' closures (no
// pass over the rows per pair) and computes its measures. `all_pairs`: keep
// every observed pair, as permute_interactions() needs; otherwise the pairs
// stream by and only those reported are stored. `observed` gets the number
// of observed pairs of which neither class lies in the other's subtree.
// `named_alpha`: the evidence a broader pair's extra takers need to name the
// signal (see name_signals()).
InteractionPairs interaction_pairs(const TreeBounds& tree, const RowIndex& index,
                                   const RowClosures& closures, std::uint64_t min_takers,
                                   bool all_pairs, double named_alpha, double& observed,
                                   Host& host);

// Every pair counted elsewhere (the rows counted in parts and the counts
// added): the same pairs, measures and order as interaction_pairs() with
// `all_pairs` on the table whose counts these are. `pairs`: every observed
// pair (a < b, ordered by first then second node); `node_takers` and
// `node_events` one entry per node of the tree. Fails on counts no table
// could give.
InteractionPairs interaction_pairs_from_counts(const TreeBounds& tree, PairCounts pairs,
                                               std::vector<std::uint64_t> node_takers,
                                               std::vector<std::uint64_t> node_events,
                                               std::uint64_t n_rows, std::uint64_t n_events,
                                               std::uint64_t min_takers, double named_alpha,
                                               double& observed, Host& host);

// The four cells of pair k of found.pairs.
InteractionCells pair_cells(const InteractionPairs& found, std::size_t k);

// Per node, the events among its takers.
std::vector<std::uint64_t> node_event_counts(const RowIndex& index, Host& host);

// Whether `takers` rows with `events` events have more events than `rate`
// gives them: the one-sided binomial test P(X >= events) <= alpha, X ~
// Binomial(takers, rate). False without takers or events.
bool more_events_than(double takers, double events, double rate, double alpha);

// Which pair of a signal seen at several tree levels is listed first. A
// pair P is broader than a pair D when each class of P is the class of D or
// an ancestor of it (P != D): P's takers of both hold D's and extra rows.
// Those extra takers add to the interaction when they have more events than
// the additive model expects for P's takers of both (E / n11 of P): one-sided
// binomial test, p <= `alpha`. Between two such pairs with defined omega025,
// the broader one then names the signal and the narrower one gives way to
// it; otherwise the narrower, more specific one names it and the broader
// gives way. Each pair moves to the pair it gives way to with the highest
// omega025 (then the deeper, then the first in pair order), and on from
// there, until a pair gives way to none or the walk comes back to a pair it
// passed (where it stops); that pair names the signal (`gives_way_to`). A
// naming pair is listed by the highest omega025 of itself and of the pairs
// that move to it (`rank_omega025`), a pair that gives way by its own.
// `depth`: each node's depth.
void name_signals(InteractionPairs& found, const TreeBounds& tree, const std::vector<int>& depth,
                  double alpha, Host& host);

struct InteractionTest {
  std::vector<double> p_adjusted;  // per kept pair, NaN when untested
  std::vector<double> p_stepdown;
  std::vector<double> null_max;    // per permutation, the largest omega025
};

// One permutation's statistics: every tested pair's omega025 from the
// permuted events of its classes and of both, and the max-T tallies. Holds
// what it needs of `found`.
class InteractionNull {
 public:
  explicit InteractionNull(const InteractionPairs& found);
  std::size_t tested() const { return observed_.size(); }
  // Per pair of found.pairs, its rank among the tested pairs, tested() for
  // the others (a spare slot).
  const std::vector<std::uint32_t>& position() const { return position_; }
  // One permutation: events[j] events among the takers of both of the pair
  // ranked j (events[tested()] the spare slot), node[v] among the takers of
  // node v. Clears `events`, adds to exceed[j] when the largest omega025 of
  // the pairs ranked j and below reaches the observed one, and returns the
  // largest omega025 (-infinity when none is defined).
  double run(std::uint32_t* events, const std::uint32_t* node, std::uint32_t* exceed) const;
  // The p-values of the permutations run, one maximum each in `null_max`.
  InteractionTest finish(std::vector<double> null_max,
                         const std::vector<std::uint64_t>& exceed) const;

 private:
  std::vector<std::uint32_t> position_;
  std::vector<double> observed_, n_ab_, n_a_, n_b_;
  std::vector<int> node_a_, node_b_;
  double n_rows_, n_events_;
  std::vector<double> statistic_;  // per kept pair, its omega025
  std::vector<std::size_t> order_; // the tested pairs, by rank
};

// Max-T permutation test of omega025 over the tested pairs of `found`: the
// event rows are drawn as the pair test draws them (same seed, same stream),
// each permutation recounts the events of the classes and of the pairs from
// the event rows' closures and recomputes every tested pair's omega025.
// Permutations are counted in parallel in blocks with at most
// host.thread_limit() threads; the result depends only on the seed.
// `slot_memory`: bytes the per-row lists of pair slots may take (negative: a
// quarter of the machine's memory); beyond it each permutation finds its
// pairs by search.
InteractionTest permute_interactions(const InteractionPairs& found, const RowIndex& index,
                                     const RowClosures& closures, std::size_t permutations,
                                     int seed, Host& host, double slot_memory = -1);

// The interaction test from event counts summed elsewhere (the rows counted
// in parts, each part drawing the same event rows as permute_interactions()):
// each permutation's events of the pairs and of the nodes are added, part
// after part, then the permutation is closed; finish() gives what
// permute_interactions() gives for the same draws. Runs on the calling
// thread.
class SummedInteractionTest {
 public:
  explicit SummedInteractionTest(const InteractionPairs& found);
  std::size_t n_pairs() const { return null_.position().size(); }
  std::size_t n_nodes() const { return node_.size(); }
  std::size_t tested() const { return null_.tested(); }
  // Adds `events` events to pair k of found.pairs (k < n_pairs()).
  void add_pair_events(std::size_t k, std::uint32_t events) {
    events_[null_.position()[k]] += events;
  }
  // Adds `events` events to node v (v < n_nodes()).
  void add_node_events(std::size_t v, std::uint32_t events) {
    if (node_[v] == 0) touched_.push_back(static_cast<std::uint32_t>(v));
    node_[v] += events;
  }
  // Scores the permutation added since the last and starts the next.
  void close_permutation();
  InteractionTest finish() const;

 private:
  InteractionNull null_;
  std::vector<std::uint32_t> events_, node_, exceed_, touched_;
  std::vector<double> null_max_;
};

}  // namespace mirvane
