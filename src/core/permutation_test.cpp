#include "core/permutation_test.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "core/error.h"
#include "core/random_draws.h"

namespace mirvane {

double count_score(ScoreType type, std::uint64_t n_rows, std::uint64_t n_events,
                   std::uint64_t takers, std::uint64_t taker_events) {
  if (type == HYPERGEOMETRIC) {
    return hypergeometric_from_counts(n_rows, n_events, takers, taker_events).score;
  }
  if (type != RELATIVE_RISK) fail("Only the hypergeometric score and the relative risk count events.");
  return relative_risk_from_counts(n_rows, n_events, takers, taker_events).score;
}

namespace {

// Scores by taker count and event count, computed once each. Pairs share few
// distinct taker counts, and under permutation a count's events stay in a
// narrow band, so each count keeps a contiguous range of event counts.
class ScoreCache {
 public:
  ScoreCache(ScoreType type, std::uint64_t n_rows, std::uint64_t n_events)
      : type_(type), n_rows_(n_rows), n_events_(n_events) {}

  // Index of a taker count, for the lookups below.
  std::size_t add_count(std::uint64_t takers) {
    counts_.push_back(Range{takers, 0, {}});
    return counts_.size() - 1;
  }

  double score(std::size_t count, std::uint64_t events) {
    Range& r = counts_[count];
    if (r.values.empty()) {
      r.low = events;
      r.values.push_back(compute(r.takers, events));
    } else if (events < r.low) {
      std::vector<double> front;
      for (std::uint64_t k = events; k < r.low; ++k) front.push_back(compute(r.takers, k));
      r.values.insert(r.values.begin(), front.begin(), front.end());
      r.low = events;
    } else {
      while (events >= r.low + r.values.size()) {
        r.values.push_back(compute(r.takers, r.low + r.values.size()));
      }
    }
    return r.values[events - r.low];
  }

 private:
  struct Range {
    std::uint64_t takers;
    std::uint64_t low;
    std::vector<double> values;
  };
  double compute(std::uint64_t takers, std::uint64_t events) const {
    return count_score(type_, n_rows_, n_events_, takers, events);
  }
  ScoreType type_;
  std::uint64_t n_rows_, n_events_;
  std::vector<Range> counts_;
};

}  // namespace

PairPermutationTest permute_pairs(const PairCounts& pairs, const RowClosures& closures,
                                  std::uint64_t n_events, ScoreType type,
                                  std::size_t permutations, int seed, Host& host) {
  if (type != HYPERGEOMETRIC && type != RELATIVE_RISK) {
    fail("The permutation test supports only the binary scores (\"hypergeometric\" and "
         "\"relative_risk\") for now.");
  }
  const std::size_t n_rows = closures.n_rows();
  const std::size_t m = pairs.first.size();
  if (n_events > n_rows) fail("The table has more events than rows.");

  // Each pair's taker count as an index into the cache.
  ScoreCache cache(type, n_rows, n_events);
  std::vector<std::uint64_t> distinct(pairs.takers);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (std::uint64_t t : distinct) cache.add_count(t);
  std::vector<std::uint32_t> count_of(m);
  for (std::size_t i = 0; i < m; ++i) {
    count_of[i] = static_cast<std::uint32_t>(
        std::lower_bound(distinct.begin(), distinct.end(), pairs.takers[i]) - distinct.begin());
  }

  PairPermutationTest out;
  out.score.resize(m);
  for (std::size_t i = 0; i < m; ++i) out.score[i] = cache.score(count_of[i], pairs.events[i]);
  // Pairs by observed score, highest first (ties in pair order).
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return out.score[a] > out.score[b]; });

  Engine rng;
  seed_engine(rng, seed);
  std::vector<std::uint32_t> rows(n_rows);
  std::iota(rows.begin(), rows.end(), std::uint32_t{0});
  std::vector<std::uint32_t> event_rows(n_events);
  std::vector<double> permuted(m);
  std::vector<std::uint64_t> exceed(m, 0);  // step-down counts, by position in `order`
  out.null_max.assign(permutations, 0.0);
  for (std::size_t b = 0; b < permutations; ++b) {
    host.check_interrupt();
    // A uniform subset of n_events rows: the first n_events places of a
    // partial Fisher-Yates shuffle (it stays uniform from any arrangement).
    for (std::size_t i = 0; i < n_events; ++i) {
      const std::size_t j = draw_int<std::size_t>(rng, i, n_rows - 1);
      std::swap(rows[i], rows[j]);
    }
    std::copy(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n_events), event_rows.begin());
    std::sort(event_rows.begin(), event_rows.end());
    const std::vector<std::uint64_t> events = recount_pair_events(pairs, closures, event_rows, host);
    for (std::size_t i = 0; i < m; ++i) permuted[i] = cache.score(count_of[i], events[i]);
    // Successive maxima from the lowest observed score up.
    double running = -std::numeric_limits<double>::infinity();
    for (std::size_t j = m; j-- > 0;) {
      running = std::max(running, permuted[order[j]]);
      if (running >= out.score[order[j]]) ++exceed[j];
    }
    out.null_max[b] = running;
    host.progress(static_cast<double>(b + 1), static_cast<double>(permutations));
  }

  const double denominator = static_cast<double>(permutations) + 1.0;
  std::vector<double> sorted_max(out.null_max);
  std::sort(sorted_max.begin(), sorted_max.end());
  out.p_adjusted.resize(m);
  out.p_stepdown.resize(m);
  double previous = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t i = order[j];
    const std::size_t at_least = static_cast<std::size_t>(
        sorted_max.end() - std::lower_bound(sorted_max.begin(), sorted_max.end(), out.score[i]));
    out.p_adjusted[i] = (1.0 + static_cast<double>(at_least)) / denominator;
    // Step-down p-values never fall below those of higher-scoring pairs.
    previous = std::max(previous, (1.0 + static_cast<double>(exceed[j])) / denominator);
    out.p_stepdown[i] = previous;
  }
  return out;
}

}  // namespace mirvane
