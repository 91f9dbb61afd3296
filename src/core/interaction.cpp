/*
 * Turns counts of takers and events into interaction measures for pairs of tree nodes, ranks the
 * pairs by omega025, picks which pair names each signal and tests the ranking by permutation.
 * Counts come from an index or ready-made; both routes fill an InteractionPairs and end in
 * rank_interaction_pairs(), which calls name_signals() last. Three numberings run through the
 * code: k is a place in pairs, i a place in kept, j a rank, with ranking[j] = i and kept[i] = k.
 * The first `tested` ranks hold the pairs with a defined omega025, and the naming and the tests
 * rely on that prefix. InteractionNull copies the ranked pairs into arrays by rank, and both the
 * parallel test and the summed one score their permutations through it.
 */
#include "core/interaction.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "core/distributions.h"
#include "core/error.h"
#include "core/machine_memory.h"
#include "core/permutation_test.h"
#include "core/thread_policy.h"
#include "core/random_draws.h"

namespace mirvane {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// If any of these bits is set a cell has no takers, its odds would be 0 / 0, and no measure can be
// computed.
constexpr int kNoCell = kNoBoth | kNoFirstOnly | kNoSecondOnly | kNoNeither;

// Gives 0 without events and infinity when every taker has one. An empty cell would give NaN, so
// callers rule out zero takers first.
double odds(double events, double takers) { return events / (takers - events); }

// Omega, its bound and E from cells whose four cells all have takers.
void omega_of(const InteractionCells& c, double& expected, double& omega, double& omega025) {
  // The maxima keep a and b at or above o00, so a + b - o00 cannot fall below o00. If o00 is
  // infinite, so are a and b, and the infinity test below then keeps the formula from computing
  // infinity minus infinity.
  const double o00 = odds(c.e00, c.n00);
  const double a = std::max(o00, odds(c.e10, c.n10));
  const double b = std::max(o00, odds(c.e01, c.n01));
  // Odds of infinity (a cell whose takers all have the event) predict the
  // event for every taker of both.
  const double g11 = std::isinf(a) || std::isinf(b) ? 1.0 : 1.0 - 1.0 / (a + b - o00 + 1.0);
  // Example: odds 0.1 with neither, 0.2 and 0.3 with one part give a + b - o00 = 0.4 and g11 = 1 -
  // 1 / 1.4 = 0.286, so 70 takers of both are expected to have 20 events.
  expected = g11 * c.n11;
  // The added half keeps the logarithm and the divisions finite when no taker of both has an
  // event. With 40 observed and 20 expected, omega = log2(40.5 / 20.5) = 0.98 and omega025 = 0.98
  // - 0.52 - 0.01, about 0.46.
  const double x = c.e11 + 0.5;
  omega = std::log2(x / (expected + 0.5));
  const double root = std::sqrt(x);
  omega025 = omega - 3.3 / root - 2.0 / (x * root);
}

// A cell without takers also has no events, so it raises the no-events and separation bits too.
// Callers therefore have to look at the kNoCell bits before they read the others.
int cell_flags(const InteractionCells& c) {
  int flags = 0;
  if (c.n11 <= 0) flags |= kNoBoth;
  if (c.n10 <= 0) flags |= kNoFirstOnly;
  if (c.n01 <= 0) flags |= kNoSecondOnly;
  if (c.n00 <= 0) flags |= kNoNeither;
  if (c.e00 <= 0) flags |= kNoEventsNeither;
  if (c.e10 <= 0) flags |= kNoEventsFirstOnly;
  if (c.e01 <= 0) flags |= kNoEventsSecondOnly;
  // A cell is separated at either end: 0 events of 5 takers gives log odds of minus infinity, 5 of
  // 5 plus infinity.
  const auto separated = [](double e, double n) { return e <= 0 || e >= n; };
  if (separated(c.e11, c.n11) || separated(c.e10, c.n10) || separated(c.e01, c.n01) ||
      separated(c.e00, c.n00)) {
    flags |= kSeparated;
  }
  return flags;
}

// Kept pairs by their two nodes: open addressing with linear probing, the
// keys side by side (a lookup per ancestor pair of every pair).
class PairLookup {
 public:
  // Doubles as the answer for an absent pair, so it must not be stored as a value; name_signals()
  // refuses pair counts that could reach it.
  static constexpr std::uint32_t kMissing = std::numeric_limits<std::uint32_t>::max();

  // Takes the number of pairs to be inserted, as the table does not grow. The capacity is a power
  // of two of at least 2n, so that `& mask_` can wrap the probe and at least half of the slots
  // stay empty: n = 20 gives 64.
  explicit PairLookup(std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity <<= 1;
    keys_.assign(capacity, kEmpty);
    values_.assign(capacity, kMissing);
    mask_ = capacity - 1;
  }
  // Inserting a pair again overwrites its value, since the probe stops at an equal key as well as
  // at an empty slot.
  void insert(int a, int b, std::uint32_t value) {
    const std::uint64_t k = key(a, b);
    std::size_t h = slot(k);
    while (keys_[h] != kEmpty && keys_[h] != k) h = (h + 1) & mask_;
    keys_[h] = k;
    values_[h] = value;
  }
  std::uint32_t find(int a, int b) const {
    const std::uint64_t k = key(a, b);
    // The loop has no bound of its own: it ends at the key or at an empty slot, which the
    // half-empty table guarantees.
    for (std::size_t h = slot(k);; h = (h + 1) & mask_) {
      if (keys_[h] == k) return values_[h];
      if (keys_[h] == kEmpty) return kMissing;
    }
  }

 private:
  // No real key equals this value: node numbers are non-negative ints, so the upper half of a key
  // stays below 2^31.
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
  // The smaller node goes into the upper 32 bits, so the order of the arguments does not matter:
  // (7, 3) and (3, 7) share one key.
  static std::uint64_t key(int a, int b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(std::min(a, b))) << 32) |
           static_cast<std::uint32_t>(std::max(a, b));
  }
  // The mask keeps only low bits, where an unmixed key holds just the larger node, and pairs
  // sharing that node would pile up in one run of slots. The shifts and the multiplication bring
  // the smaller node into those bits.
  std::size_t slot(std::uint64_t k) const {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<std::size_t>(k) & mask_;
  }
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> values_;
  std::size_t mask_ = 0;
};

}  // namespace

// Settles the test by the cheapest rule that can decide it and sums the exact tail last, because
// name_signals() asks this for many pairs of pairs. The test on `rate` is written negated so that
// NaN also answers false.
bool more_events_than(double takers, double events, double rate, double alpha) {
  if (takers <= 0 || events <= 0 || !(rate < 1)) return false;
  // At a rate of zero a single event is already impossible under the null, and the logarithms
  // below would not be finite.
  if (rate <= 0) return true;
  // At or below the mean the tail holds the median: p >= 1/2.
  if (alpha < 0.5 && events <= takers * rate) return false;
  const double log_alpha = std::log(alpha);
  // With only events the tail is the single term rate^takers: at rate 0.5 and alpha 0.05, 5 takers
  // pass (0.031) and 4 do not (0.063). Leaving here also keeps 1 - q above zero for the logarithms
  // below.
  if (events >= takers) return takers * std::log(rate) <= log_alpha;
  // Between the Chernoff bound exp(-n D(q || rate)) and Ash's lower bound,
  // that divided by sqrt(8 n q (1 - q)), q = events / n; the exact tail
  // where they do not settle it.
  const double q = events / takers;
  // Example: 8 events of 10 takers at rate 0.3 give log_upper = -5.34, below log(0.05) = -3.00, so
  // the pair passes without the exact tail.
  const double log_upper =
      -takers * (q * std::log(q / rate) + (1 - q) * std::log((1 - q) / (1 - rate)));
  if (log_upper <= log_alpha) return true;
  if (log_upper - 0.5 * std::log(8 * events * (1 - q)) > log_alpha) return false;
  // The upper tail of the distribution function is P(X > x), so events - 1 is passed to include
  // `events` itself.
  return dist::pbinom(events - 1, takers, rate, false, false) <= alpha;
}

// Inclusion and exclusion: rows taking both are subtracted twice with n_a and n_b, so n_ab is
// added back. With 1000 rows, n_a = 100, n_b = 50 and n_ab = 20 the cells hold 20, 80, 30 and 870
// takers. In doubles, inconsistent counts turn negative, which interaction_measures() rejects,
// where unsigned integers would wrap.
InteractionCells cells_from_parts(double n_a, double e_a, double n_b, double e_b, double n_ab,
                                  double e_ab, double n_rows, double n_events) {
  InteractionCells c;
  c.n11 = n_ab;
  c.e11 = e_ab;
  c.n10 = n_a - n_ab;
  c.e10 = e_a - e_ab;
  c.n01 = n_b - n_ab;
  c.e01 = e_b - e_ab;
  c.n00 = n_rows - n_a - n_b + n_ab;
  c.e00 = n_events - e_a - e_b + e_ab;
  return c;
}

InteractionMeasures interaction_measures(const InteractionCells& c) {
  // Every condition is stated positively, so a NaN count fails the check too.
  const bool counts_valid = c.n11 >= 0 && c.n10 >= 0 && c.n01 >= 0 && c.n00 >= 0 && c.e11 >= 0 &&
                            c.e10 >= 0 && c.e01 >= 0 && c.e00 >= 0 && c.e11 <= c.n11 &&
                            c.e10 <= c.n10 && c.e01 <= c.n01 && c.e00 <= c.n00;
  if (!counts_valid) fail("Interaction cells need takers at least as many as events, none negative.");
  InteractionMeasures m;
  m.flags = cell_flags(c);
  // Must come before the rates and odds, which divide by the takers of each cell.
  if (m.flags & kNoCell) {
    m.expected = m.omega = m.omega025 = m.reri = m.ratio = kNaN;
    m.logistic = m.logistic_se = m.logistic_p = kNaN;
    return m;
  }
  omega_of(c, m.expected, m.omega, m.omega025);
  const double f11 = c.e11 / c.n11, f10 = c.e10 / c.n10, f01 = c.e01 / c.n01, f00 = c.e00 / c.n00;
  if (m.flags & kNoEventsNeither) {
    m.reri = m.ratio = kNaN;
  } else {
    // The formula is RR11 - RR10 - RR01 + 1 with the common divisor f00 taken out. Rates of 0.4,
    // 0.2, 0.1 and 0.05 give relative risks of 8, 4 and 2, hence a RERI of 3 and a ratio of 1: an
    // excess on the additive scale and none on the multiplicative one.
    m.reri = (f11 - f10 - f01) / f00 + 1.0;
    m.ratio = (m.flags & (kNoEventsFirstOnly | kNoEventsSecondOnly)) ? kNaN : f11 * f00 / (f10 * f01);
  }
  // A separated cell has infinite log odds and a zero count under the standard error's
  // reciprocals, so all three logistic values are withheld together.
  if (m.flags & kSeparated) {
    m.logistic = m.logistic_se = m.logistic_p = kNaN;
  } else {
    m.logistic = std::log(odds(c.e11, c.n11)) - std::log(odds(c.e10, c.n10)) -
                 std::log(odds(c.e01, c.n01)) + std::log(odds(c.e00, c.n00));
    const auto inverse = [](double e, double n) { return 1.0 / e + 1.0 / (n - e); };
    m.logistic_se = std::sqrt(inverse(c.e11, c.n11) + inverse(c.e10, c.n10) +
                              inverse(c.e01, c.n01) + inverse(c.e00, c.n00));
    // Doubles the lower tail at -|z|, which keeps small p-values accurate where 1 minus a value
    // near 1 would lose digits. A z of 1.96 in either direction gives 0.05.
    m.logistic_p = 2.0 * dist::pnorm(-std::fabs(m.logistic / m.logistic_se), 0.0, 1.0, true, false);
  }
  return m;
}

// Whether the result is defined depends on the takers alone. Permuting events leaves the takers as
// they are, so a pair that was tested once has a value in each permutation.
double interaction_omega025(const InteractionCells& c) {
  if (c.n11 <= 0 || c.n10 <= 0 || c.n01 <= 0 || c.n00 <= 0) return kNaN;
  double expected, omega, omega025;
  omega_of(c, expected, omega, omega025);
  return omega025;
}

// Walks each node's own row list, so the cost is the total length of the lists; a node with an
// empty list gets 0.
std::vector<std::uint64_t> node_event_counts(const RowIndex& index, Host& host) {
  const std::size_t n_nodes = index.n_nodes();
  std::vector<std::uint64_t> out(n_nodes, 0);
  for (std::size_t v = 0; v < n_nodes; ++v) {
    if (v % 4096 == 0) host.check_interrupt();
    std::uint64_t events = 0;
    for (const std::uint32_t* r = index.list_begin(static_cast<int>(v));
         r != index.list_end(static_cast<int>(v)); ++r) {
      events += index.is_event(*r) ? 1 : 0;
    }
    out[v] = events;
  }
  return out;
}

namespace {

// Whether a pair is reported: neither class lies in the other's subtree.
bool reported_pair(const TreeBounds& tree, const PairBlock& p, std::size_t k) {
  return p.second[k] > tree.upper_bound(p.first[k]);
}

// The measures, the ranking and the signals' names of the kept pairs of
// `out`, whose pairs, kept pairs and per-node counts are set.
void rank_interaction_pairs(InteractionPairs& out, const TreeBounds& tree, double named_alpha,
                            Host& host) {
  const std::size_t n_nodes = tree.size();
  const PairCounts& p = out.pairs;
  out.measures.resize(out.kept.size());
  for (std::size_t i = 0; i < out.kept.size(); ++i) {
    if (i % 65536 == 0) host.check_interrupt();
    const std::size_t k = out.kept[i];
    // measures runs parallel to kept, while pair_cells() expects the place in pairs, hence k and
    // not i.
    out.measures[i] = interaction_measures(pair_cells(out, k));
  }
  // Depth of each node (the tree lists fathers before their children): a
  // class taken by exactly the rows of its only used subclass ties with it,
  // and the deeper pair, which names what the takers take, goes first.
  std::vector<int> depth(n_nodes, 1);
  // One forward pass is enough because a father's depth is final before its children read it. A
  // node without a father keeps depth 1.
  for (std::size_t v = 0; v < n_nodes; ++v) {
    const int f = tree.father(static_cast<int>(v));
    if (f >= 0) depth[v] = depth[static_cast<std::size_t>(f)] + 1;
  }
  // Sort keys side by side: the statistic (undefined as -infinity, after
  // every defined value), the pair's depth, its position.
  struct Key {
    double value;
    bool defined;
    int depth;
    std::size_t at;
  };
  std::vector<Key> keys(out.kept.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const double v = out.measures[i].omega025;
    const std::size_t k = out.kept[i];
    // NaN is stored as 0 beside a false `defined`, because comparing NaN would break the strict
    // ordering that std::sort requires.
    keys[i] = {std::isnan(v) ? 0.0 : v, !std::isnan(v),
               depth[static_cast<std::size_t>(p.first[k])] + depth[static_cast<std::size_t>(p.second[k])], i};
  }
  // std::sort is not stable, so the position closes the comparison and makes the order the same on
  // each run.
  std::sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) {
    if (x.defined != y.defined) return x.defined;
    if (x.value != y.value) return x.value > y.value;
    if (x.depth != y.depth) return x.depth > y.depth;
    return x.at < y.at;
  });
  out.ranking.resize(keys.size());
  out.tested = 0;
  for (std::size_t j = 0; j < keys.size(); ++j) {
    out.ranking[j] = keys[j].at;
    // Undefined keys sort last, so this count is also the length of the ranking's defined prefix.
    if (keys[j].defined) ++out.tested;
  }
  // Has to follow the ranking: it reads the measures, the ranking and `tested`.
  name_signals(out, tree, depth, named_alpha, host);
}

}  // namespace

// k is a place in found.pairs, not in kept. The node counts must be filled before the first call.
InteractionCells pair_cells(const InteractionPairs& found, std::size_t k) {
  const PairCounts& p = found.pairs;
  const std::size_t a = static_cast<std::size_t>(p.first[k]);
  const std::size_t b = static_cast<std::size_t>(p.second[k]);
  return cells_from_parts(
      static_cast<double>(found.node_takers[a]), static_cast<double>(found.node_events[a]),
      static_cast<double>(found.node_takers[b]), static_cast<double>(found.node_events[b]),
      static_cast<double>(p.takers[k]), static_cast<double>(p.events[k]),
      static_cast<double>(found.n_rows), static_cast<double>(found.n_events));
}

InteractionPairs interaction_pairs(const TreeBounds& tree, const RowIndex& index,
                                   const RowClosures& closures, std::uint64_t min_takers,
                                   bool all_pairs, double named_alpha, double& observed,
                                   Host& host) {
  if (tree.size() != index.n_nodes()) fail("The tree and the index describe different trees.");
  InteractionPairs out;
  out.all_pairs = all_pairs;
  observed = 0;
  // A minimum of 0 is raised to 1, so that a kept pair has at least one taker of both.
  const std::uint64_t floor = std::max<std::uint64_t>(min_takers, 1);
  if (all_pairs) {
    out.pairs = count_pairs(index, closures, host);
    // Pairs that are nested or too rare stay in out.pairs and are only left out of kept.
    // `observed` counts before the minimum is applied, so it can exceed the number of kept pairs.
    for (std::size_t k = 0; k < out.pairs.first.size(); ++k) {
      if (!reported_pair(tree, out.pairs, k)) continue;
      ++observed;
      if (out.pairs.takers[k] >= floor) out.kept.push_back(k);
    }
  } else {
    count_pair_blocks(index, closures, host, [&](const PairBlock& block) {
      for (std::size_t k = 0; k < block.first.size(); ++k) {
        if (!reported_pair(tree, block, k)) continue;
        ++observed;
        if (block.takers[k] < floor) continue;
        // The size is read before the four pushes, so it is the index the new pair is about to
        // get; kept becomes 0, 1, 2 and so on.
        out.kept.push_back(out.pairs.first.size());
        out.pairs.first.push_back(block.first[k]);
        out.pairs.second.push_back(block.second[k]);
        out.pairs.takers.push_back(block.takers[k]);
        out.pairs.events.push_back(block.events[k]);
      }
    });
  }
  const std::size_t n_nodes = index.n_nodes();
  out.node_takers.resize(n_nodes);
  for (std::size_t v = 0; v < n_nodes; ++v) out.node_takers[v] = index.taker_count(static_cast<int>(v));
  out.node_events = node_event_counts(index, host);
  out.n_rows = index.n_rows();
  out.n_events = index.n_events();
  rank_interaction_pairs(out, tree, named_alpha, host);
  return out;
}

InteractionPairs interaction_pairs_from_counts(const TreeBounds& tree, PairCounts pairs,
                                               std::vector<std::uint64_t> node_takers,
                                               std::vector<std::uint64_t> node_events,
                                               std::uint64_t n_rows, std::uint64_t n_events,
                                               std::uint64_t min_takers, double named_alpha,
                                               double& observed, Host& host) {
  const std::size_t n_nodes = tree.size();
  if (node_takers.size() != n_nodes || node_events.size() != n_nodes) {
    fail("The classes' counts must have one entry per node of the tree.");
  }
  if (n_events > n_rows) fail("The table has more events than rows.");
  // Node counts are checked before the pairs, because the pair checks below use them as upper
  // limits.
  for (std::size_t v = 0; v < n_nodes; ++v) {
    if (node_takers[v] > n_rows || node_events[v] > node_takers[v] || node_events[v] > n_events) {
      fail("Node " + std::to_string(v) + " has impossible counts.");
    }
  }
  const std::size_t m = pairs.first.size();
  if (pairs.second.size() != m || pairs.takers.size() != m || pairs.events.size() != m) {
    fail("The pair counts must have one value per pair.");
  }
  for (std::size_t k = 0; k < m; ++k) {
    const int a = pairs.first[k], b = pairs.second[k];
    // Strict ascending order also excludes duplicates: (1, 2), (1, 3), (2, 3) passes, while (1,
    // 3), (1, 2) or a repeated pair fails. With b > a and a >= 0, checking b against the tree's
    // size covers both nodes.
    if (a < 0 || b <= a || static_cast<std::size_t>(b) >= n_nodes ||
        (k > 0 && (a < pairs.first[k - 1] || (a == pairs.first[k - 1] && b <= pairs.second[k - 1])))) {
      fail("The pairs must be distinct nodes of the tree, ordered by first then second node.");
    }
    const std::uint64_t t = pairs.takers[k], e = pairs.events[k];
    const std::size_t ua = static_cast<std::size_t>(a), ub = static_cast<std::size_t>(b);
    if (t < 1 || e > t || t > node_takers[ua] || t > node_takers[ub] || e > node_events[ua] ||
        e > node_events[ub]) {
      fail("Pair " + std::to_string(k + 1) + " has impossible counts.");
    }
  }
  InteractionPairs out;
  out.all_pairs = true;
  // From here on the parameter is emptied, so the loop below reads out.pairs and uses the length m
  // taken earlier.
  out.pairs = std::move(pairs);
  out.node_takers = std::move(node_takers);
  out.node_events = std::move(node_events);
  out.n_rows = n_rows;
  out.n_events = n_events;
  observed = 0;
  const std::uint64_t floor = std::max<std::uint64_t>(min_takers, 1);
  for (std::size_t k = 0; k < m; ++k) {
    if (!reported_pair(tree, out.pairs, k)) continue;
    ++observed;
    if (out.pairs.takers[k] >= floor) out.kept.push_back(k);
  }
  rank_interaction_pairs(out, tree, named_alpha, host);
  return out;
}

// Works in three steps: each tested pair is compared with its broader pairs and the loser notes
// its best winner, the notes are followed to a naming pair, and the listing order is built from
// the result. Undefined pairs take no part and keep -1 and NaN.
void name_signals(InteractionPairs& found, const TreeBounds& tree, const std::vector<int>& depth,
                  double alpha, Host& host) {
  const PairCounts& p = found.pairs;
  const std::size_t m = found.kept.size();
  if (found.ranking.size() != m || found.measures.size() != m) fail("The pairs are not ranked.");
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const auto first = [&](std::size_t i) { return p.first[found.kept[i]]; };
  const auto second = [&](std::size_t i) { return p.second[found.kept[i]]; };
  const auto pair_depth = [&](std::size_t i) {
    return depth[static_cast<std::size_t>(first(i))] + depth[static_cast<std::size_t>(second(i))];
  };
  if (m >= PairLookup::kMissing) fail("Too many pairs to name their signals.");
  // Pairs with a defined omega025, by their nodes.
  PairLookup at(found.tested);
  // The stored value is the place in kept. Pairs that are nested, too rare or undefined are not
  // entered, so a lookup of them comes back missing.
  for (std::size_t j = 0; j < found.tested; ++j) {
    const std::size_t i = found.ranking[j];
    at.insert(first(i), second(i), static_cast<std::uint32_t>(i));
  }
  // The best pair each gives way to: the highest omega025, then the deeper,
  // then the first in pair order.
  std::vector<std::size_t> move(m, kNone);
  const auto better = [&](std::size_t x, std::size_t y) {
    const double ox = found.measures[x].omega025, oy = found.measures[y].omega025;
    if (ox != oy) return ox > oy;
    const int dx = pair_depth(x), dy = pair_depth(y);
    if (dx != dy) return dx > dy;
    return x < y;
  };
  // Keeps only the best target offered so far. Since better() is a total order, the target does
  // not depend on the sequence in which the offers arrive.
  const auto offer = [&](std::size_t from, std::size_t to) {
    if (move[from] == kNone || better(to, move[from])) move[from] = to;
  };
  std::vector<int> up_a, up_b;
  // The list starts with the node itself, so the combinations include pairs that are broader in
  // only one of the two classes.
  const auto ancestors = [&](int v, std::vector<int>& out) {
    out.clear();
    for (; v >= 0; v = tree.father(v)) out.push_back(v);
  };
  for (std::size_t j = 0; j < found.tested; ++j) {
    if (j % 65536 == 0) host.check_interrupt();
    const std::size_t d = found.ranking[j];
    ancestors(first(d), up_a);
    ancestors(second(d), up_b);
    const double n_narrow = static_cast<double>(p.takers[found.kept[d]]);
    const double e_narrow = static_cast<double>(p.events[found.kept[d]]);
    for (int x : up_a) {
      for (int y : up_b) {
        if (x == first(d) && y == second(d)) continue;
        const std::uint32_t hit = at.find(x, y);
        if (hit == PairLookup::kMissing) continue;
        const std::size_t b = hit;
        const double n_broad = static_cast<double>(p.takers[found.kept[b]]);
        // Example: a broad pair has 100 takers, 40 events and 20 expected, the narrow one 40
        // takers and 10 events. The 60 extra takers have 30 events where the rate 0.2 gives 12, so
        // the narrow pair gives way. With equal takers nothing extra is left, the test is false
        // and the broad pair gives way.
        if (more_events_than(n_broad - n_narrow,
                             static_cast<double>(p.events[found.kept[b]]) - e_narrow,
                             found.measures[b].expected / n_broad, alpha)) {
          offer(d, b);
        } else {
          offer(b, d);
        }
      }
    }
  }
  // Walk each pair to the pair that names its signal.
  std::vector<std::size_t> named(m, kNone);
  std::vector<char> on_path(m, 0);
  std::vector<std::size_t> path;
  // Pairs already named are skipped and a walk stops at one, so each pair joins a path once and
  // the total work grows with the number of pairs. Starting in rank order fixes where a cycle is
  // entered.
  for (std::size_t j = 0; j < found.tested; ++j) {
    const std::size_t start = found.ranking[j];
    if (named[start] != kNone) continue;
    path.assign(1, start);
    on_path[start] = 1;
    std::size_t end = start;
    for (std::size_t cur = start; move[cur] != kNone;) {
      const std::size_t next = move[cur];
      if (named[next] != kNone) {
        end = named[next];
        break;
      }
      // Moves can form a cycle, as each is decided against a different partner. For S to A to B
      // and back to A, the walk ends at A, and S, A and B are all named by it.
      if (on_path[next]) {
        end = next;
        break;
      }
      path.push_back(next);
      on_path[next] = 1;
      cur = end = next;
    }
    // The whole path gets the same end, and that end is named by itself. So gives_way_to leads to
    // the naming pair in one step. Clearing on_path here lets the next walk reuse it.
    for (std::size_t i : path) {
      named[i] = end;
      on_path[i] = 0;
    }
  }
  found.gives_way_to.assign(m, -1);
  found.rank_omega025.assign(m, kNaN);
  // Own values are filled in for all tested pairs first, because the maxima taken in the next loop
  // would otherwise meet NaN.
  for (std::size_t j = 0; j < found.tested; ++j) {
    const std::size_t i = found.ranking[j];
    found.rank_omega025[i] = found.measures[i].omega025;
  }
  for (std::size_t j = 0; j < found.tested; ++j) {
    const std::size_t i = found.ranking[j];
    if (named[i] == i) continue;
    found.gives_way_to[i] = static_cast<std::ptrdiff_t>(named[i]);
    double& to = found.rank_omega025[named[i]];
    to = std::max(to, found.measures[i].omega025);
  }
  // Listed: undefined last (in the ranking's order); defined by
  // rank_omega025, naming pairs first, the deeper, then pair order.
  found.order.assign(found.ranking.begin(), found.ranking.end());
  // Only the defined prefix is sorted, which keeps NaN out of the comparison. A broad pair at 0.8
  // that names a narrow one at 1.2 is raised to 1.2; the two tie and the naming pair is listed
  // first.
  std::sort(found.order.begin(), found.order.begin() + static_cast<std::ptrdiff_t>(found.tested),
            [&](std::size_t x, std::size_t y) {
              const double rx = found.rank_omega025[x], ry = found.rank_omega025[y];
              if (rx != ry) return rx > ry;
              const bool nx = found.gives_way_to[x] < 0, ny = found.gives_way_to[y] < 0;
              if (nx != ny) return nx;
              const int dx = pair_depth(x), dy = pair_depth(y);
              if (dx != dy) return dx > dy;
              return x < y;
            });
}

namespace {

// One thread's counters, left cleared after each permutation.
struct InteractionWorkspace {
  std::vector<std::uint32_t> pair_events;  // per position, and one slot for untested pairs
  std::vector<std::uint32_t> node_events;  // per node
  // Unlike the event counters, this one keeps adding up over all permutations its thread runs.
  std::vector<std::uint32_t> exceed;       // per position: permutations reaching it
  std::vector<std::uint32_t> rows;         // the permutation's event rows, ascending
};

}  // namespace

InteractionTest permute_interactions(const InteractionPairs& found, const RowIndex& index,
                                     const RowClosures& closures, std::size_t permutations,
                                     int seed, Host& host, double slot_memory) {
  const PairCounts& pairs = found.pairs;
  const std::size_t n_rows = index.n_rows();
  const std::size_t n_nodes = index.n_nodes();
  const std::uint64_t n_events = index.n_events();
  if (closures.n_rows() != n_rows) fail("The closures and the index describe different tables.");
  if (!found.all_pairs) fail("The permutation test needs every observed pair.");
  // Ranks are held in 32 bits, and the spare slot needs a number of its own beyond them.
  if (pairs.first.size() >= std::numeric_limits<std::uint32_t>::max()) {
    fail("Too many observed pairs to permute.");
  }
  if (permutations >= std::numeric_limits<std::uint32_t>::max()) fail("Too many permutations.");

  const InteractionNull null(found);
  const std::size_t tested = null.tested();
  const std::vector<std::uint32_t>& position = null.position();

  const int max_team = std::max(1, team_size(host));
  const double visits = pair_visits(closures);
  // The pair permutation test's threshold of work worth a team.
  const double parallel_work = PermutationLayout().parallel_work;
  const RowSlots slots =
      row_slots(pairs, closures, position, visits,
                slot_memory < 0 ? physical_memory_bytes() / 4 : slot_memory,
                visits >= parallel_work ? max_team : 1, host);

  // Each permutation scores every tested pair's interaction measure.
  const BlockLayout layout =
      block_layout(visits, n_rows, n_events, static_cast<double>(tested) * 8,
                   slots.any(),
                   permutations, max_team, parallel_work);
  const std::size_t block = layout.block;
  const int team = layout.team;
  std::vector<InteractionWorkspace> work(static_cast<std::size_t>(team));
  for (InteractionWorkspace& w : work) {
    // Each thread has its own counters, so the parallel pass needs no locks. The extra entry takes
    // the events of the untested pairs.
    w.pair_events.assign(tested + 1, 0);
    w.node_events.assign(n_nodes, 0);
    w.exceed.assign(tested, 0);
  }
  std::vector<std::vector<std::uint32_t>> block_rows(block, std::vector<std::uint32_t>(n_events));

  std::vector<double> null_max(permutations, -std::numeric_limits<double>::infinity());
  const auto run = [&](std::vector<std::uint32_t>& rows, InteractionWorkspace& w) {
    std::sort(rows.begin(), rows.end());
    std::uint32_t* events = w.pair_events.data();
    std::uint32_t* node = w.node_events.data();
    // Each event row adds one to the pairs it takes and one to each node in its closure, so
    // afterwards both arrays hold event counts among takers.
    for (std::uint32_t r : rows) {
      for_each_row_slot(slots, pairs, closures, position, r,
                        [&](std::uint32_t s) { ++events[s]; });
      for (const std::uint32_t* x = closures.begin(r); x != closures.end(r); ++x) ++node[*x];
    }
    const double running = null.run(events, node, w.exceed.data());
    // null.run() clears the pair counters but only reads the node counters. Walking the same
    // closures again resets exactly the nodes that were touched.
    for (std::uint32_t r : rows) {
      for (const std::uint32_t* x = closures.begin(r); x != closures.end(r); ++x) node[*x] = 0;
    }
    return running;
  };

  Engine rng;
  seed_engine(rng, seed);
  std::vector<std::uint32_t> all_rows(n_rows);
  std::iota(all_rows.begin(), all_rows.end(), std::uint32_t{0});
  for (std::size_t start = 0; start < permutations; start += block) {
    host.check_interrupt();
    const std::size_t size = std::min(block, permutations - start);
    // All draws are made on the calling thread in permutation order, before the parallel pass. A
    // permutation therefore gets the same event rows whatever the block size or the number of
    // threads.
    for (std::size_t k = 0; k < size; ++k) draw_event_rows(rng, all_rows, n_events, block_rows[k]);
    parallel_items(0, size, team, "The permutation counts would not fit in memory.",
                   [&](std::size_t k, int t) {
                     // Item k writes only its own entry of null_max and its own rows, and uses the
                     // workspace of thread t.
                     null_max[start + k] = run(block_rows[k], work[static_cast<std::size_t>(t)]);
                   });
    host.progress(static_cast<double>(start + size), static_cast<double>(permutations));
  }

  std::vector<std::uint64_t> exceed(tested, 0);
  // The tallies are plain sums, so it does not matter which thread counted which permutation.
  for (std::size_t j = 0; j < tested; ++j) {
    for (const InteractionWorkspace& w : work) exceed[j] += w.exceed[j];
  }
  return null.finish(std::move(null_max), exceed);
}

InteractionNull::InteractionNull(const InteractionPairs& found)
    : n_rows_(static_cast<double>(found.n_rows)), n_events_(static_cast<double>(found.n_events)) {
  const PairCounts& pairs = found.pairs;
  const std::size_t tested = found.tested;
  if (found.ranking.size() != found.kept.size() || found.measures.size() != found.kept.size() ||
      tested > found.kept.size()) {
    fail("The pairs are not ranked.");
  }
  // Tested pairs by position (their rank); every other pair counts into the
  // spare slot `tested`.
  position_.assign(pairs.first.size(), static_cast<std::uint32_t>(tested));
  observed_.resize(tested);
  n_ab_.resize(tested);
  n_a_.resize(tested);
  n_b_.resize(tested);
  node_a_.resize(tested);
  node_b_.resize(tested);
  // Resolves the chain from rank to pair once, so that run() can read flat arrays: with ranking[0]
  // = 4 and kept[4] = 9, position_[9] becomes 0.
  for (std::size_t j = 0; j < tested; ++j) {
    const std::size_t i = found.ranking[j];
    const std::size_t k = found.kept[i];
    position_[k] = static_cast<std::uint32_t>(j);
    observed_[j] = found.measures[i].omega025;
    node_a_[j] = pairs.first[k];
    node_b_[j] = pairs.second[k];
    n_ab_[j] = static_cast<double>(pairs.takers[k]);
    n_a_[j] = static_cast<double>(found.node_takers[static_cast<std::size_t>(node_a_[j])]);
    n_b_[j] = static_cast<double>(found.node_takers[static_cast<std::size_t>(node_b_[j])]);
  }
  statistic_.assign(found.kept.size(), kNaN);
  // Covers all kept pairs, including the untested ones with NaN, while order_ lists the tested
  // ones only.
  for (std::size_t i = 0; i < found.kept.size(); ++i) statistic_[i] = found.measures[i].omega025;
  order_.assign(found.ranking.begin(), found.ranking.begin() + static_cast<std::ptrdiff_t>(tested));
}

double InteractionNull::run(std::uint32_t* events, const std::uint32_t* node,
                            std::uint32_t* exceed) const {
  const std::size_t tested = observed_.size();
  // Successive maxima from the lowest observed statistic up.
  double running = -std::numeric_limits<double>::infinity();
  for (std::size_t j = tested; j-- > 0;) {
    // Only the events change between permutations; the takers and the table's totals are those of
    // the observed data.
    const double stat = interaction_omega025(cells_from_parts(
        n_a_[j], node[node_a_[j]], n_b_[j], node[node_b_[j]], n_ab_[j], events[j], n_rows_,
        n_events_));
    events[j] = 0;
    // Written so that a NaN statistic compares false and leaves the maximum alone.
    if (running < stat) running = stat;
    // Example: observed 3, 2, 1 and permuted 0.5, 2.5, 0.2 by rank. From the bottom the maximum is
    // 0.2, 2.5, 2.5, so only the middle pair is tallied and 2.5 is returned.
    if (running >= observed_[j]) ++exceed[j];
  }
  // The spare slot is not scored, but left alone it would keep growing from one permutation to the
  // next.
  events[tested] = 0;
  return running;
}

InteractionTest InteractionNull::finish(std::vector<double> null_max,
                                        const std::vector<std::uint64_t>& exceed) const {
  InteractionTest out;
  out.null_max = std::move(null_max);
  // Reads the maxima from `out`, since the parameter has just been moved from.
  max_t_p_values(statistic_, order_, out.null_max, exceed, out.p_adjusted, out.p_stepdown);
  return out;
}

SummedInteractionTest::SummedInteractionTest(const InteractionPairs& found) : null_(found) {
  if (!found.all_pairs) fail("The permutation test needs every observed pair.");
  if (found.pairs.first.size() >= std::numeric_limits<std::uint32_t>::max()) {
    fail("Too many observed pairs to permute.");
  }
  // Sized like one thread's workspace in permute_interactions(): a slot per tested pair and the
  // spare one that position() sends the other pairs to.
  events_.assign(null_.tested() + 1, 0);
  node_.assign(found.node_takers.size(), 0);
  exceed_.assign(null_.tested(), 0);
}

void SummedInteractionTest::close_permutation() {
  // The check runs before the push, hence the 1 subtracted: at most 2^32 - 2 permutations are
  // accepted, the same limit as in permute_interactions().
  if (null_max_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) fail("Too many permutations.");
  null_max_.push_back(null_.run(events_.data(), node_.data(), exceed_.data()));
  // run() has already cleared events_. The touched list spares a pass over all nodes, and it must
  // be emptied for the next permutation.
  for (std::uint32_t v : touched_) node_[v] = 0;
  touched_.clear();
}

InteractionTest SummedInteractionTest::finish() const {
  // Passes copies, so the object keeps its tallies. Events added since the last
  // close_permutation() are not part of the result.
  return null_.finish(null_max_, std::vector<std::uint64_t>(exceed_.begin(), exceed_.end()));
}

}  // namespace mirvane
