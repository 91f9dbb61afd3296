// Interaction measures of every observed pair and their permutation test,
// against the definitions: cells counted row by row, each permutation's
// omega025 computed from its event rows' flags.
#include <catch2/catch.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "core/distributions.h"
#include "core/error.h"
#include "core/host.h"
#include "core/interaction.h"
#include "core/permutation_test.h"
#include "core/random_draws.h"
#include "core/row_index.h"
#include "core/shard_counts.h"
#include "test_tables.h"

using namespace mirvane;

namespace {

using Table = TestTable;

// A forest of two levels (`tops` classes, each with three subclasses) and
// rows of one to four subclasses; `event_share` of the rows, roughly, are events.
Table two_level_table(int tops, std::size_t n_rows, double event_share, unsigned seed) {
  // The standard fixes mt19937's sequence for a seed but not how uniform_real_distribution uses
  // it, so the event flags may differ between standard libraries. The tests that use this table
  // therefore compare results with each other and hold no literal counts.
  std::mt19937 rng(seed);
  Table t;
  for (int c = 0; c < tops; ++c) {
    const int at = static_cast<int>(t.upper.size());
    // A class and its subclasses take four consecutive nodes, and a subclass ends at itself. With
    // two classes the bounds are {3, 1, 2, 3, 7, 5, 6, 7}.
    t.upper.push_back(at + 3);
    for (int k = 1; k <= 3; ++k) t.upper.push_back(at + k);
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  t.offsets.push_back(0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::size_t k = 1 + rng() % 4;
    for (std::size_t i = 0; i < k; ++i) {
      // Class 2 with a remainder of 1 gives node 4 * 2 + 1 + 1 = 10. A class's own node is never
      // drawn, so rows take classes only through their subclasses. The same subclass can come up
      // twice in a row, which leaves fewer distinct nodes than k.
      t.values.push_back(static_cast<int>(4 * (rng() % static_cast<unsigned>(tops)) + 1 + rng() % 3));
    }
    // Row r's values lie in [offsets[r], offsets[r + 1]), so offsets ends up one longer than the
    // number of rows.
    t.offsets.push_back(t.values.size());
    t.events.push_back(unit(rng) < event_share ? 1 : 0);
  }
  return t;
}

// A row takes a node when one of its values lies in the node's range [node, upper[node]]. With
// node 4 ending at 7, a row {1, 6} takes it through 6, while a row {1, 2} does not.
bool takes(const Table& t, std::size_t r, int node) {
  for (std::size_t i = t.offsets[r]; i < t.offsets[r + 1]; ++i) {
    if (t.values[i] >= node && t.values[i] <= t.upper[static_cast<std::size_t>(node)]) return true;
  }
  return false;
}

// Sorts each row into exactly one of four cells by whether it takes a, b, both or neither, so the
// four row counts add up to the table's rows. The events are a separate argument so that a
// permutation's flags can stand in for the table's own.
InteractionCells row_cells(const Table& t, int a, int b, const std::vector<unsigned char>& events) {
  InteractionCells c;
  for (std::size_t r = 0; r + 1 < t.offsets.size(); ++r) {
    const bool x = takes(t, r, a), y = takes(t, r, b);
    const double e = events[r];
    if (x && y) {
      c.n11 += 1;
      c.e11 += e;
    } else if (x) {
      c.n10 += 1;
      c.e10 += e;
    } else if (y) {
      c.n01 += 1;
      c.e01 += e;
    } else {
      c.n00 += 1;
      c.e00 += e;
    }
  }
  return c;
}

}  // namespace

TEST_CASE("interaction measures hold hand-computed values") {
  InteractionCells c;
  // The event rates are 8/20 = 0.4 with both, 0.1 and 0.125 with one, and 0.1 with neither. The
  // expected count is 20 * 0.125 = 2.5. Relative to neither, the rates are 4, 1 and 1.25, so reri
  // is 4 - 1 - 1.25 + 1 = 2.75.
  c.n11 = 20, c.e11 = 8, c.n10 = 30, c.e10 = 3, c.n01 = 40, c.e01 = 5, c.n00 = 100, c.e00 = 10;
  const InteractionMeasures m = interaction_measures(c);
  CHECK(m.expected == Approx(2.5));
  CHECK(m.omega == Approx(std::log2(8.5 / 3.0)));
  CHECK(m.omega025 == Approx(std::log2(8.5 / 3.0) - 3.3 / std::sqrt(8.5) - 2 / std::pow(8.5, 1.5)));
  CHECK(m.reri == Approx(2.75));
  CHECK(m.ratio == Approx(3.2));
  CHECK(m.flags == 0);
  // Without events among the rows taking neither, the rates relative to that group have a zero
  // denominator. Those two measures become NaN and a flag tells why, while omega025 stays finite.
  c.e00 = 0;
  const InteractionMeasures none = interaction_measures(c);
  CHECK(std::isnan(none.reri));
  CHECK(std::isnan(none.ratio));
  CHECK(std::isfinite(none.omega025));
  CHECK((none.flags & kNoEventsNeither) != 0);
  // With no rows taking the first node alone, its rate is 0/0 and omega is undefined too.
  c.n10 = 0, c.e10 = 0;
  CHECK(std::isnan(interaction_measures(c).omega));
  // 21 events among 20 rows cannot happen, and such cells raise an error instead of giving NaN.
  c.e11 = 21;
  CHECK_THROWS_AS(interaction_measures(c), Error);
}

TEST_CASE("the extra takers' test decides as the exact binomial tail") {
  // Bounds settle most cases; every decision must be the exact tail's.
  int decided = 0;
  for (double n : {1.0, 2.0, 7.0, 40.0, 300.0, 5000.0}) {
    for (double rate : {1e-4, 0.01, 0.05, 0.2, 0.6, 0.97}) {
      for (double alpha : {0.001, 0.03}) {
        // The step keeps the grid small for large n: 5000 moves by 25, while 300 and below try
        // every count.
        for (double k = 0; k <= n; k += std::max(1.0, std::floor(n / 200))) {
          // pbinom(k - 1) with the upper tail is the chance of k or more events. For k = 0 that
          // chance is 1, which is above both alphas, so the comparison is left out.
          const bool exact =
              k > 0 && dist::pbinom(k - 1, n, rate, false, false) <= alpha;
          INFO("n " << n << " k " << k << " rate " << rate << " alpha " << alpha);
          CHECK(more_events_than(n, k, rate, alpha) == exact);
          decided += exact ? 1 : 0;
        }
      }
    }
  }
  // Guards against a grid on which nearly every answer is false, where a function that always
  // refused would almost pass.
  CHECK(decided > 100);
  // The ends of the range: at rate 0 three events have chance 0, at rate 1 ten of ten are certain,
  // and neither zero trials nor a NaN rate can count as more events.
  CHECK(more_events_than(10, 3, 0, 0.001));
  CHECK_FALSE(more_events_than(10, 10, 1, 0.001));
  CHECK_FALSE(more_events_than(0, 0, 0.1, 0.001));
  CHECK_FALSE(more_events_than(10, 3, std::nan(""), 0.001));
}

TEST_CASE("every pair's cells and the permutation test follow their definitions") {
  const Table t = two_level_table(6, 500, 0.15, 7);
  RecordingHost host;
  const TreeBounds tree(t.upper);
  const RowIndex index(tree, t.lists(), t.events.data(), 1e12, host);
  const RowClosures closures(index, host);
  double observed_pairs = 0;
  const InteractionPairs found =
      interaction_pairs(tree, index, closures, 3, true, 0.001, observed_pairs, host);
  REQUIRE(found.tested > 50);
  // Streamed, the same pairs and measures come out.
  double streamed_observed = 0;
  const InteractionPairs streamed =
      interaction_pairs(tree, index, closures, 3, false, 0.001, streamed_observed, host);
  CHECK(streamed_observed == observed_pairs);
  REQUIRE(streamed.kept.size() == found.kept.size());
  CHECK(streamed.ranking == found.ranking);
  CHECK(streamed.order == found.order);
  CHECK(streamed.gives_way_to == found.gives_way_to);
  // `kept` holds positions in `pairs`, which need not agree between the two runs, so pairs are
  // compared through it. `measures` runs parallel to `kept` and is indexed by i directly.
  for (std::size_t i = 0; i < found.kept.size(); ++i) {
    CHECK(streamed.pairs.first[streamed.kept[i]] == found.pairs.first[found.kept[i]]);
    CHECK(streamed.pairs.second[streamed.kept[i]] == found.pairs.second[found.kept[i]]);
    CHECK(streamed.measures[i].omega025 == found.measures[i].omega025);
  }
  // A streamed result cannot be permuted, even though its measures match; the call raises an
  // error.
  CHECK_THROWS_AS(permute_interactions(streamed, index, closures, 3, 1, host), Error);
  for (std::size_t i = 0; i < found.kept.size(); ++i) {
    const std::size_t k = found.kept[i];
    const int a = found.pairs.first[k], b = found.pairs.second[k];
    // b starts after a's subtree ends, so neither node is an ancestor of the other.
    CHECK(b > t.upper[static_cast<std::size_t>(a)]);
    CHECK(found.pairs.takers[k] >= 3);
    const InteractionMeasures want = interaction_measures(row_cells(t, a, b, t.events));
    const InteractionMeasures& got = found.measures[i];
    CHECK(got.flags == want.flags);
    // NaN equals nothing, itself included, so a pair with an undefined omega025 is checked by its
    // flags alone.
    if (!std::isnan(want.omega025)) CHECK(got.omega025 == want.omega025);
  }

  // The plain test: the same draws, every tested pair's cells from the rows.
  const std::size_t permutations = 40;
  const int seed = 9;
  const std::size_t n_rows = index.n_rows(), n_events = index.n_events(), m = found.tested;
  Engine rng;
  // The engine is seeded once and serves the permutations in order, so each draw depends on those
  // before it.
  seed_engine(rng, seed);
  std::vector<std::uint32_t> rows(n_rows), drawn(n_events);
  std::iota(rows.begin(), rows.end(), std::uint32_t{0});
  std::vector<double> null_max;
  std::vector<std::uint64_t> exceed(m, 0);
  std::vector<double> observed(m);
  // `ranking` holds positions in `measures` and `kept`; observed[j] is the statistic of the pair
  // ranked j.
  for (std::size_t j = 0; j < m; ++j) observed[j] = found.measures[found.ranking[j]].omega025;
  for (std::size_t p = 0; p < permutations; ++p) {
    draw_event_rows(rng, rows, n_events, drawn);
    std::vector<unsigned char> events(n_rows, 0);
    for (std::uint32_t r : drawn) events[r] = 1;
    double running = -std::numeric_limits<double>::infinity();
    // Walks from the last rank to the first, so `running` is the largest omega025 among ranks j to
    // m - 1. Permuted values 0.2, 0.9, 0.5 give 0.5, then 0.9, then 0.9. The condition tests
    // before it decrements, which lets the unsigned index reach 0 without wrapping.
    for (std::size_t j = m; j-- > 0;) {
      const std::size_t k = found.kept[found.ranking[j]];
      // The order of std::max's arguments matters: a NaN as the second one compares false and
      // leaves `running` as it was.
      running = std::max(running, interaction_omega025(row_cells(t, found.pairs.first[k],
                                                                 found.pairs.second[k], events)));
      // A tie counts as reaching the observed value.
      if (running >= observed[j]) ++exceed[j];
    }
    // After the whole walk `running` is the maximum over all tested pairs.
    null_max.push_back(running);
  }
  std::vector<double> statistic;
  for (const InteractionMeasures& x : found.measures) statistic.push_back(x.omega025);
  std::vector<double> p_adjusted, p_stepdown;
  // Only the first m ranks are tested. The p-value step is the library's own function, so what
  // this test derives independently is null_max and the exceedance counts.
  max_t_p_values(statistic, std::vector<std::size_t>(found.ranking.begin(), found.ranking.begin() + static_cast<std::ptrdiff_t>(m)),
                 null_max, exceed, p_adjusted, p_stepdown);

  // Slot lists per row, slots by pair (memory for that table alone), or a
  // search of the pairs.
  const double by_pair_memory = 4.0 * static_cast<double>(t.upper.size() * t.upper.size());
  // The table has 6 * 4 = 24 nodes, so the middle limit is 4 * 24 * 24 = 2304.
  for (double slot_memory : {-1.0, by_pair_memory, 0.0}) {
    for (int threads : {1, 2}) {
      CAPTURE(slot_memory, threads);
      host.threads = threads;
      const InteractionTest got =
          permute_interactions(found, index, closures, permutations, seed, host, slot_memory);
      // Compared exactly, in permutation order: neither the lookup method nor the number of
      // threads may change a single bit.
      CHECK(got.null_max == null_max);
      for (std::size_t i = 0; i < found.kept.size(); ++i) {
        if (std::isnan(p_adjusted[i])) {
          CHECK(std::isnan(got.p_adjusted[i]));
        } else {
          CHECK(got.p_adjusted[i] == p_adjusted[i]);
          CHECK(got.p_stepdown[i] == p_stepdown[i]);
        }
      }
    }
  }
}

TEST_CASE("interactions from counts summed over row shards equal the one-table result") {
  const Table t = two_level_table(5, 400, 0.2, 3);
  RecordingHost host;
  const TreeBounds tree(t.upper);
  const RowIndex index(tree, t.lists(), t.events.data(), 1e12, host);
  const RowClosures closures(index, host);
  double observed = 0;
  const InteractionPairs want = interaction_pairs(tree, index, closures, 2, true, 0.001, observed, host);
  REQUIRE(want.tested > 20);
  const std::size_t permutations = 30;
  const int seed = 5;
  const InteractionTest want_test = permute_interactions(want, index, closures, permutations, seed, host);

  // Uneven shards, one of a single row: each counts its pairs and classes,
  // and recounts the events of the whole table's draws among its rows.
  const std::uint64_t n_rows = index.n_rows(), n_events = index.n_events();
  // Shards are the half-open ranges between neighbouring cuts, here 1, 149 and 250 rows.
  const std::vector<std::size_t> cuts = {0, 1, 150, 400};
  std::vector<PairBlock> blocks;
  std::vector<std::uint64_t> node_takers(t.upper.size(), 0), node_events(t.upper.size(), 0);
  std::vector<ShardRound> rounds;
  for (std::size_t s = 0; s + 1 < cuts.size(); ++s) {
    const Table part = t.rows(cuts[s], cuts[s + 1]);
    const RowIndex part_index(tree, part.lists(), part.events.data(), 1e12, host);
    const RowClosures part_closures(part_index, host);
    const PairCounts part_pairs = count_pairs(part_index, part_closures, host);
    blocks.push_back(part_pairs);
    const std::vector<std::uint64_t> events = node_event_counts(part_index, host);
    for (std::size_t v = 0; v < t.upper.size(); ++v) {
      // Each row lies in one shard, so takers and events per node simply add up to the whole
      // table's.
      node_takers[v] += part_index.taker_count(static_cast<int>(v));
      node_events[v] += events[v];
    }
    // Takes the shard's first row and length, but the whole table's row and event totals. With the
    // shard's own totals the draws would no longer be those of the one-table test.
    ShardDraws draws(cuts[s], cuts[s + 1] - cuts[s], n_rows, n_events, seed);
    std::vector<std::uint32_t> pair;
    std::vector<int> pair_events;
    std::vector<std::uint64_t> ends;
    NodeRuns nodes;
    nodes.n_nodes = t.upper.size();
    // The events recounted through row slots, and by search: the same.
    RowSlots slots;
    shard_permuted_events(part_pairs, part_closures, draws, 0, permutations, cuts[s], n_rows,
                          n_events, seed, pair, pair_events, ends, host, &nodes, &slots);
    // Without this check the comparison below could pass with both calls having searched.
    CHECK(slots.built());
    std::vector<std::uint32_t> searched_pair;
    std::vector<int> searched_events;
    std::vector<std::uint64_t> searched_ends;
    shard_permuted_events(part_pairs, part_closures, draws, 0, permutations, cuts[s], n_rows,
                          n_events, seed, searched_pair, searched_events, searched_ends, host);
    CHECK(searched_pair == pair);
    CHECK(searched_events == pair_events);
    CHECK(searched_ends == ends);
    // One end per permutation, also for permutations that add no entries.
    REQUIRE(nodes.ends.size() == permutations);
    ShardRound round;
    // A ShardRound keeps its ends as doubles, so the integer vectors are converted element by
    // element; whole numbers up to 2^53 survive this exactly.
    round.pair.assign(pair.begin(), pair.end());
    round.events = pair_events;
    round.ends.assign(ends.begin(), ends.end());
    round.node.assign(nodes.node.begin(), nodes.node.end());
    round.node_events = nodes.events;
    round.node_ends.assign(nodes.ends.begin(), nodes.ends.end());
    rounds.push_back(round);
  }
  std::vector<std::vector<std::uint32_t>> at;
  PairCounts merged = merge_pair_counts(blocks, at);
  // The `pair` entries were made against each shard's own pairs, so a round also needs its shard's
  // `at` vector from the merge.
  for (std::size_t s = 0; s < rounds.size(); ++s) rounds[s].at.assign(at[s].begin(), at[s].end());
  double summed_observed = 0;
  const InteractionPairs got = interaction_pairs_from_counts(
      tree, merged, node_takers, node_events, n_rows, n_events, 2, 0.001, summed_observed, host);
  CHECK(summed_observed == observed);
  CHECK(got.pairs.first == want.pairs.first);
  CHECK(got.pairs.second == want.pairs.second);
  CHECK(got.kept == want.kept);
  CHECK(got.node_takers == want.node_takers);
  CHECK(got.node_events == want.node_events);
  CHECK(got.ranking == want.ranking);
  CHECK(got.order == want.order);
  CHECK(got.gives_way_to == want.gives_way_to);
  for (std::size_t i = 0; i < want.kept.size(); ++i) {
    CHECK(got.measures[i].flags == want.measures[i].flags);
    if (!std::isnan(want.measures[i].omega025)) CHECK(got.measures[i].omega025 == want.measures[i].omega025);
  }

  // The rounds summed in two runs of permutations give the one-table test.
  SummedInteractionTest test(got);
  // Copies the shards' rounds and narrows them to the permutations [from, from + count), leaving
  // `rounds` whole for the next slice.
  const auto slice = [&](std::size_t from, std::size_t count) {
    std::vector<ShardRound> out = rounds;
    for (ShardRound& r : out) {
      const auto cut = [&](std::vector<int>& entry, std::vector<int>& value, std::vector<double>& ends) {
        // Ends are cumulative: permutation p's entries stop at ends[p] and start where p - 1
        // stopped, or at 0 for the first. With ends {3, 5, 9}, from 1 and count 2, lo is 3 and hi
        // is 9.
        const std::size_t lo = from == 0 ? 0 : static_cast<std::size_t>(ends[from - 1]);
        const std::size_t hi = static_cast<std::size_t>(ends[from + count - 1]);
        entry.assign(entry.begin() + static_cast<std::ptrdiff_t>(lo), entry.begin() + static_cast<std::ptrdiff_t>(hi));
        value.assign(value.begin() + static_cast<std::ptrdiff_t>(lo), value.begin() + static_cast<std::ptrdiff_t>(hi));
        std::vector<double> e(ends.begin() + static_cast<std::ptrdiff_t>(from),
                              ends.begin() + static_cast<std::ptrdiff_t>(from + count));
        // The ends must count from the slice's own start: {5, 9} less 3 becomes {2, 6}.
        for (double& x : e) x -= static_cast<double>(lo);
        ends = e;
      };
      cut(r.pair, r.events, r.ends);
      cut(r.node, r.node_events, r.node_ends);
    }
    return out;
  };
  // The two runs cover all 30 permutations, 0 to 11 and then 12 to 29. They are added in that
  // order because null_max is compared element by element below, and finish() comes after the last
  // one.
  add_interaction_shard_round(test, slice(0, 12), 12, host);
  add_interaction_shard_round(test, slice(12, 18), 18, host);
  const InteractionTest summed = test.finish();
  CHECK(summed.null_max == want_test.null_max);
  for (std::size_t i = 0; i < want.kept.size(); ++i) {
    if (std::isnan(want_test.p_adjusted[i])) {
      CHECK(std::isnan(summed.p_adjusted[i]));
    } else {
      CHECK(summed.p_adjusted[i] == want_test.p_adjusted[i]);
      CHECK(summed.p_stepdown[i] == want_test.p_stepdown[i]);
    }
  }

  // Counts no table could give, and rounds naming nodes outside the tree.
  std::vector<std::uint64_t> too_many = node_events;
  // One event more than the node has takers.
  too_many[0] = node_takers[0] + 1;
  CHECK_THROWS_AS(interaction_pairs_from_counts(tree, merged, node_takers, too_many, n_rows,
                                                n_events, 2, 0.001, summed_observed, host),
                  Error);
  PairCounts unordered = merged;
  // Both node columns are swapped together, so the first two entries still name real pairs and
  // only their places in the list change.
  std::swap(unordered.first[0], unordered.first[1]);
  std::swap(unordered.second[0], unordered.second[1]);
  CHECK_THROWS_AS(interaction_pairs_from_counts(tree, unordered, node_takers, node_events, n_rows,
                                                n_events, 2, 0.001, summed_observed, host),
                  Error);
  std::vector<ShardRound> bad = slice(0, 1);
  // Nodes run from 0 to 19 here, so 20 is the first index outside the tree.
  bad[0].node.push_back(static_cast<int>(t.upper.size()));
  bad[0].node_events.push_back(1);
  // The last end grows with the added entry, so the lengths still agree and the node index is what
  // gets refused.
  bad[0].node_ends.back() += 1;
  // The message numbers shards from 1, so bad[0] is reported as shard 1.
  CHECK_THROWS_WITH(add_interaction_shard_round(test, bad, 1, host),
                    Catch::Contains("Shard 1's counts name a node it does not have"));
}

