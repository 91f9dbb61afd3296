// The permutation test of every observed pair: whatever the layout (per-row
// slot lists or searches, only the pairs with events or all of them, one
// thread or two), its result equals a plain recount and walk of each
// permutation.
#include <catch2/catch.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "core/host.h"
#include "core/permutation_test.h"
#include "core/random_draws.h"
#include "core/row_index.h"
#include "core/shard_counts.h"
#include "test_tables.h"

using namespace mirvane;

namespace {

using Table = TestTable;

// A random forest of at most four levels and rows of one to four nodes;
// `event_share` of the rows, roughly, are events.
Table random_table(std::size_t n_nodes, std::size_t n_rows, double event_share, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int> depth(n_nodes, 1);
  for (std::size_t v = 1; v < n_nodes; ++v) {
    depth[v] = 1 + static_cast<int>(rng() % static_cast<unsigned>(std::min(depth[v - 1] + 1, 4)));
  }
  Table t;
  t.upper.resize(n_nodes);
  for (std::size_t v = 0; v < n_nodes; ++v) {
    std::size_t u = v;
    while (u + 1 < n_nodes && depth[u + 1] > depth[v]) ++u;
    t.upper[v] = static_cast<int>(u);
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  t.offsets.push_back(0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::size_t k = 1 + rng() % 4;
    for (std::size_t i = 0; i < k; ++i) t.values.push_back(static_cast<int>(rng() % n_nodes));
    t.offsets.push_back(t.values.size());
    t.events.push_back(unit(rng) < event_share ? 1 : 0);
  }
  return t;
}

// The test as written from its definition: each permutation's events
// recounted pair by pair and every pair scored.
PairPermutationTest plain_test(const PairCounts& pairs, const RowClosures& closures,
                               std::uint64_t n_events, ScoreType type, std::size_t permutations,
                               int seed, Host& host) {
  const std::size_t n_rows = closures.n_rows();
  const std::size_t m = pairs.first.size();
  PairPermutationTest out;
  for (std::size_t i = 0; i < m; ++i) {
    out.score.push_back(score_from_counts(type, n_rows, n_events, pairs.takers[i], pairs.events[i]).score);
  }
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return out.score[a] > out.score[b]; });
  Engine rng;
  seed_engine(rng, seed);
  std::vector<std::uint32_t> rows(n_rows);
  std::iota(rows.begin(), rows.end(), std::uint32_t{0});
  std::vector<std::size_t> exceed(m, 0);
  for (std::size_t b = 0; b < permutations; ++b) {
    for (std::size_t i = 0; i < n_events; ++i) {
      std::swap(rows[i], rows[draw_int<std::size_t>(rng, i, n_rows - 1)]);
    }
    std::vector<std::uint32_t> event_rows(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n_events));
    std::sort(event_rows.begin(), event_rows.end());
    const std::vector<std::uint64_t> events = recount_pair_events(pairs, closures, event_rows, host);
    double running = -std::numeric_limits<double>::infinity();
    for (std::size_t j = m; j-- > 0;) {
      running = std::max(running, score_from_counts(type, n_rows, n_events,
                                                    pairs.takers[order[j]], events[order[j]])
                                      .score);
      if (running >= out.score[order[j]]) ++exceed[j];
    }
    out.null_max.push_back(running);
  }
  const double denominator = static_cast<double>(permutations) + 1.0;
  out.p_adjusted.resize(m);
  out.p_stepdown.resize(m);
  double previous = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t i = order[j];
    const double at_least = static_cast<double>(
        std::count_if(out.null_max.begin(), out.null_max.end(), [&](double x) { return x >= out.score[i]; }));
    out.p_adjusted[i] = (1.0 + at_least) / denominator;
    previous = std::max(previous, (1.0 + static_cast<double>(exceed[j])) / denominator);
    out.p_stepdown[i] = previous;
  }
  return out;
}

}  // namespace

TEST_CASE("pair counts equal a count from the rows' closures, with dense counters or without") {
  struct Case {
    std::size_t nodes, rows;
  };
  // Few nodes and many rows (dense counters, over more than one chunk of
  // rows), many nodes and few rows (counters per first node), and a table
  // where no row takes two nodes.
  const Case cases[] = {{30, (std::size_t{1} << 18) + 777}, {3000, 400}, {12, 0}};
  unsigned seed = 20;
  for (const Case& c : cases) {
    CAPTURE(c.nodes, c.rows);
    const Table t = random_table(c.nodes, c.rows, 0.3, ++seed);
    RecordingHost host;
    const TreeBounds tree(t.upper);
    const RowIndex index(tree, t.lists(), t.events.data(), 1e12, host);
    const RowClosures closures(index, host);
    std::map<std::pair<int, int>, std::pair<std::uint64_t, std::uint64_t>> want;
    for (std::size_t r = 0; r < closures.n_rows(); ++r) {
      for (const std::uint32_t* x = closures.begin(r); x != closures.end(r); ++x) {
        for (const std::uint32_t* y = x + 1; y != closures.end(r); ++y) {
          auto& counts = want[{static_cast<int>(*x), static_cast<int>(*y)}];
          ++counts.first;
          counts.second += index.is_event(r) ? 1 : 0;
        }
      }
    }
    for (int threads : {1, 2}) {
      CAPTURE(threads);
      host.threads = threads;
      const PairCounts got = count_pairs(index, closures, host);
      REQUIRE(got.first.size() == want.size());
      std::size_t i = 0;
      for (const auto& [pair, counts] : want) {
        CHECK(got.first[i] == pair.first);
        CHECK(got.second[i] == pair.second);
        CHECK(got.takers[i] == counts.first);
        CHECK(got.events[i] == counts.second);
        ++i;
      }
      for (std::size_t a = 0; a < c.nodes; ++a) {
        for (std::uint64_t k = got.first_offset[a]; k < got.first_offset[a + 1]; ++k) {
          CHECK(got.first[k] == static_cast<int>(a));
        }
      }
    }
  }
}

TEST_CASE("every layout of the permutation test gives the plain test's result") {
  struct Case {
    std::size_t rows;
    double event_share;
    ScoreType type;
  };
  // Few events, many, every row an event (the permutations change nothing),
  // and more events than 16-bit counters hold.
  const Case cases[] = {{400, 0.1, HYPERGEOMETRIC}, {400, 0.4, RELATIVE_RISK},
                        {400, 0.4, HYPERGEOMETRIC}, {400, 1.0, HYPERGEOMETRIC},
                        {400, 1.0, RELATIVE_RISK},  {70000, 0.97, HYPERGEOMETRIC}};
  unsigned seed = 3;
  for (const Case& c : cases) {
    CAPTURE(c.rows, c.event_share, static_cast<int>(c.type));
    const Table t = random_table(40, c.rows, c.event_share, ++seed);
    RecordingHost host;
    const TreeBounds tree(t.upper);
    const RowIndex index(tree, t.lists(), t.events.data(), 1e12, host);
    const RowClosures closures(index, host);
    const PairCounts pairs = count_pairs(index, closures, host);
    REQUIRE(pairs.first.size() > 100);
    const std::size_t permutations = c.rows > 1000 ? 8 : 60;
    const PairPermutationTest want =
        plain_test(pairs, closures, index.n_events(), c.type, permutations, 11, host);
    const double by_pair_memory = 4.0 * static_cast<double>(t.upper.size() * t.upper.size());
    // Memory for the table by pair and the lists of about half the rows.
    double entries = 0;
    for (std::size_t r = 0; r < closures.n_rows(); ++r) {
      entries += static_cast<double>(closures.end(r) - closures.begin(r));
    }
    const double half_memory = by_pair_memory + 2.0 * pair_visits(closures) +
                               8.0 * (static_cast<double>(c.rows) + 1.0) + 8.0 * entries +
                               8.0 * 41 + 2 * 4.0 * 40;
    for (double memory : {by_pair_memory, half_memory}) {
      std::vector<std::uint32_t> position(pairs.first.size());
      std::iota(position.begin(), position.end(), std::uint32_t{0});
      const RowSlots slots = row_slots(pairs, closures, position, pair_visits(closures),
                                       memory, 2, host);
      REQUIRE(slots.by_pair_built());
      if (memory == by_pair_memory) {
        REQUIRE(!slots.built());
      } else {
        REQUIRE((slots.listed_rows > 0 && slots.listed_rows < closures.n_rows()));
      }
      for (std::size_t r = 0; r < closures.n_rows(); ++r) {
        std::vector<std::uint32_t> got, want;
        for_each_row_slot(slots, pairs, closures, position, r, [&](std::uint32_t s) { got.push_back(s); });
        for_each_row_pair(pairs, closures, r, [&](std::size_t k) { want.push_back(position[k]); });
        REQUIRE(got == want);
      }
    }
    // Slot lists per row, slots by pair (memory for that table alone, or
    // with the lists of about the first half of the rows) or a search of
    // the pairs; without scores computed ahead, permutations miss some and
    // run again.
    for (double slot_memory : {-1.0, half_memory, by_pair_memory, 0.0}) {
      for (bool only_events : {true, false}) {
        for (int threads : {1, 2}) {
          CAPTURE(slot_memory, only_events, threads);
          PermutationLayout layout;
          layout.slot_memory = slot_memory;
          layout.visit_only_events = only_events;
          layout.likely_spread = slot_memory != 0 ? 5 : 0;
          layout.parallel_work = 0;
          host.threads = threads;
          const PairPermutationTest got = permute_pairs(pairs, closures, index.n_events(), c.type,
                                                        permutations, 11, host, layout);
          CHECK(got.score == want.score);
          CHECK(got.null_max == want.null_max);
          CHECK(got.p_adjusted == want.p_adjusted);
          CHECK(got.p_stepdown == want.p_stepdown);
        }
      }
    }
  }
}

TEST_CASE("counts beyond 16 bits are restored from the counters' wraps") {
  // Every row takes classes 0 and 1, so pair [0, 1] has every event of every
  // permutation (more than 2^16); the other pairs have fewer.
  Table t;
  t.upper = {0, 1, 2, 3, 4, 5};
  std::mt19937 rng(8);
  t.offsets.push_back(0);
  for (std::size_t r = 0; r < 70000; ++r) {
    t.values.insert(t.values.end(), {0, 1, static_cast<int>(2 + rng() % 4)});
    t.offsets.push_back(t.values.size());
    t.events.push_back(rng() % 100 < 97 ? 1 : 0);
  }
  RecordingHost host;
  const TreeBounds tree(t.upper);
  const RowIndex index(tree, t.lists(), t.events.data(), 1e12, host);
  REQUIRE(index.n_events() > (std::uint64_t{1} << 16));
  const RowClosures closures(index, host);
  const PairCounts pairs = count_pairs(index, closures, host);
  const PairPermutationTest want =
      plain_test(pairs, closures, index.n_events(), HYPERGEOMETRIC, 12, 4, host);
  for (bool only_events : {true, false}) {
    PermutationLayout layout;
    layout.visit_only_events = only_events;
    layout.parallel_work = 0;
    host.threads = 2;
    const PairPermutationTest got =
        permute_pairs(pairs, closures, index.n_events(), HYPERGEOMETRIC, 12, 4, host, layout);
    CHECK(got.null_max == want.null_max);
    CHECK(got.p_adjusted == want.p_adjusted);
    CHECK(got.p_stepdown == want.p_stepdown);
  }
}

TEST_CASE("a long table's index is the same on one thread or two, and its transpose the rows' closures") {
  // Above the row count where the build goes parallel, with a partial chunk.
  const Table t = random_table(60, (std::size_t{1} << 18) + 12345, 0.2, 77);
  RecordingHost host;
  const TreeBounds tree(t.upper);
  // Each row's closure by walking up the fathers, and each node's rows.
  const std::size_t n_rows = t.offsets.size() - 1;
  std::vector<std::vector<std::uint32_t>> closure_of(n_rows);
  std::vector<std::vector<std::uint32_t>> want(t.upper.size());
  for (std::size_t r = 0; r < n_rows; ++r) {
    std::vector<std::uint32_t>& c = closure_of[r];
    for (std::size_t i = t.offsets[r]; i < t.offsets[r + 1]; ++i) {
      for (int u = t.values[i]; u >= 0; u = tree.father(u)) c.push_back(static_cast<std::uint32_t>(u));
    }
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    for (std::uint32_t node : c) want[node].push_back(static_cast<std::uint32_t>(r));
  }
  for (int threads : {1, 2}) {
    CAPTURE(threads);
    host.threads = threads;
    const RowIndex index(tree, t.lists(), t.events.data(), 1e12, host);
    for (std::size_t v = 0; v < t.upper.size(); ++v) {
      CAPTURE(v);
      const int node = static_cast<int>(v);
      CHECK(std::vector<std::uint32_t>(index.list_begin(node), index.list_end(node)) == want[v]);
    }
    const RowClosures closures(index, host);
    REQUIRE(closures.n_rows() == n_rows);
    std::size_t differing = 0;
    for (std::size_t r = 0; r < n_rows; ++r) {
      if (std::vector<std::uint32_t>(closures.begin(r), closures.end(r)) != closure_of[r]) ++differing;
    }
    CHECK(differing == 0);
  }
  // A node outside the tree deep in the table fails the build on any team.
  Table bad = t;
  bad.values[bad.offsets[200000]] = 1000;
  for (int threads : {1, 2}) {
    host.threads = threads;
    CHECK_THROWS_WITH(RowIndex(tree, bad.lists(), bad.events.data(), 1e12, host),
                      "Patient node 1000 is not a node of the tree.");
  }
}

TEST_CASE("rows counted in shards and summed give the one-table pair test") {
  const Table t = random_table(30, 500, 0.3, 21);
  RecordingHost host;
  const TreeBounds tree(t.upper);
  const RowIndex index(tree, t.lists(), t.events.data(), 1e12, host);
  const RowClosures closures(index, host);
  const PairCounts pairs = count_pairs(index, closures, host);
  const std::uint64_t n_rows = index.n_rows(), n_events = index.n_events();
  const std::size_t permutations = 40;
  const PairPermutationTest want =
      plain_test(pairs, closures, n_events, HYPERGEOMETRIC, permutations, 7, host);
  // Uneven shards, one of a single row; each permutation's counts drawn in
  // two runs, the second starting where the first stopped and then again from
  // the start (a worker that lost its draws).
  const std::vector<std::size_t> cuts = {0, 1, 180, 420, 500};
  std::vector<std::vector<int>> summed(permutations, std::vector<int>(pairs.first.size(), 0));
  std::vector<std::uint64_t> takers(pairs.first.size(), 0), events(pairs.first.size(), 0);
  std::vector<PairBlock> parts;
  for (std::size_t s = 0; s + 1 < cuts.size(); ++s) {
    CAPTURE(s);
    Table part;
    part.upper = t.upper;
    part.offsets.push_back(0);
    for (std::size_t r = cuts[s]; r < cuts[s + 1]; ++r) {
      part.values.insert(part.values.end(), t.values.begin() + static_cast<std::ptrdiff_t>(t.offsets[r]),
                         t.values.begin() + static_cast<std::ptrdiff_t>(t.offsets[r + 1]));
      part.offsets.push_back(part.values.size());
      part.events.push_back(t.events[r]);
    }
    const RowIndex part_index(tree, part.lists(), part.events.data(), 1e12, host);
    const RowClosures part_closures(part_index, host);
    const PairCounts part_pairs = count_pairs(part_index, part_closures, host);
    std::vector<std::size_t> at(part_pairs.first.size());
    for (std::size_t i = 0; i < at.size(); ++i) {
      std::size_t k = 0;
      while (pairs.first[k] != part_pairs.first[i] || pairs.second[k] != part_pairs.second[i]) ++k;
      at[i] = k;
      takers[k] += part_pairs.takers[i];
      events[k] += part_pairs.events[i];
    }
    const std::size_t m = part_pairs.first.size();
    // Sparse runs made dense: counts[b * m + i].
    std::vector<int> counts(m * permutations, 0);
    const auto run = [&](ShardDraws& d, std::size_t first, std::size_t count, int* out) {
      std::vector<std::uint32_t> pair;
      std::vector<int> events_run;
      std::vector<std::uint64_t> ends;
      shard_permuted_events(part_pairs, part_closures, d, first, count, cuts[s], n_rows, n_events,
                            7, pair, events_run, ends, host);
      REQUIRE(ends.size() == count);
      for (std::size_t k = 0, e = 0; k < count; ++k) {
        for (; e < ends[k]; ++e) {
          CHECK(events_run[e] > 0);
          out[k * m + pair[e]] = events_run[e];
        }
      }
    };
    ShardDraws draws(cuts[s], cuts[s + 1] - cuts[s], n_rows, n_events, 7);
    run(draws, 0, 15, counts.data());
    run(draws, 15, 25, counts.data() + 15 * m);
    std::vector<int> again(m * 10, 0);
    run(draws, 5, 10, again.data());
    CHECK(std::equal(again.begin(), again.end(), counts.begin() + static_cast<std::ptrdiff_t>(5 * m)));
    for (std::size_t b = 0; b < permutations; ++b) {
      for (std::size_t i = 0; i < m; ++i) summed[b][at[i]] += counts[b * m + i];
    }
    parts.push_back(part_pairs);
  }
  CHECK(takers == pairs.takers);
  CHECK(events == pairs.events);
  std::vector<std::vector<std::uint32_t>> merged_at;
  const PairCounts merged = merge_pair_counts(parts, merged_at);
  CHECK(merged.first == pairs.first);
  CHECK(merged.second == pairs.second);
  CHECK(merged.takers == pairs.takers);
  CHECK(merged.events == pairs.events);
  CHECK(merged.first_offset == std::vector<std::uint64_t>(pairs.first_offset.begin(),
                                                          pairs.first_offset.begin() + static_cast<std::ptrdiff_t>(merged.first_offset.size())));
  // Every pair walked, or only those with events (alternating).
  SummedPairTest test(pairs, n_rows, n_events, HYPERGEOMETRIC);
  for (std::size_t b = 0; b < permutations; ++b) {
    std::vector<std::uint32_t> touched;
    for (std::size_t i = 0; i < pairs.first.size(); ++i) {
      if (summed[b][i] > 0) touched.push_back(static_cast<std::uint32_t>(i));
    }
    std::reverse(touched.begin(), touched.end());
    if (b % 2 == 0) test.add(summed[b].data()); else test.add_touched(touched, summed[b].data());
  }
  const PairPermutationTest got = test.finish();
  CHECK(got.score == want.score);
  CHECK(got.null_max == want.null_max);
  CHECK(got.p_adjusted == want.p_adjusted);
  CHECK(got.p_stepdown == want.p_stepdown);
  CHECK_THROWS_WITH(ShardDraws(400, 200, n_rows, n_events, 7), "The shard lies outside the table.");
}
