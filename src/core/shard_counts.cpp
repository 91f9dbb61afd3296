/*
 * Counts the events of permuted tables shard by shard and adds the shards' counts up again.
 * ShardDraws replays the whole table's seeded draws in every shard and keeps the rows in its own
 * range; shard_permuted_events turns those rows into sparse counts, one run of non-zero entries
 * per permutation. merge_pair_counts builds the common pair list with each part's map into it, and
 * the add functions check a round, then sum its parts through such maps. Draws only go forward, so
 * an earlier permutation is reached by starting again from the seed.
 */
#include "core/shard_counts.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "core/error.h"
#include "core/machine_memory.h"
#include "core/thread_policy.h"
#include "core/permutation_test.h"

namespace mirvane {

ShardDraws::ShardDraws(std::uint64_t offset, std::uint64_t shard_rows, std::uint64_t n_rows,
                       std::uint64_t n_events, int seed)
    : offset_(offset), shard_rows_(shard_rows), n_events_(n_events) {
  if (seed < 0) fail("A shard's permutations need a seed shared by every shard.");
  // The offset is tested first so that n_rows - offset cannot wrap, and offset + shard_rows, which
  // could overflow, is never formed. With 10 rows and offset 8, a shard of 3 rows fails because 3
  // > 2.
  if (offset > n_rows || shard_rows > n_rows - offset) fail("The shard lies outside the table.");
  if (n_events > n_rows) fail("The table has more events than rows.");
  check_row_count(static_cast<std::size_t>(n_rows));
  seed_engine(rng_, seed);
  // Sized by the whole table, not by the shard: every shard has to make the same draws for the
  // counts to add up to one permutation.
  rows_.resize(static_cast<std::size_t>(n_rows));
  std::iota(rows_.begin(), rows_.end(), std::uint32_t{0});
  drawn_rows_.resize(static_cast<std::size_t>(n_events));
}

// The engine carries on from the previous call, so a permutation is reached only through those
// before it. The returned vector is a member that the next call overwrites.
const std::vector<std::uint32_t>& ShardDraws::next() {
  draw_event_rows(rng_, rows_, static_cast<std::size_t>(n_events_), drawn_rows_);
  ++drawn_;
  local_.clear();
  for (std::uint32_t r : drawn_rows_) {
    // Testing r >= offset_ first keeps the unsigned subtraction from wrapping. With offset 100 and
    // 50 shard rows, row 120 becomes 20, while row 150 gives 50 and is left out.
    if (r >= offset_ && r - offset_ < shard_rows_) local_.push_back(static_cast<std::uint32_t>(r - offset_));
  }
  std::sort(local_.begin(), local_.end());
  return local_;
}

void shard_permuted_events(const PairCounts& pairs, const RowClosures& closures,
                           ShardDraws& draws, std::size_t first, std::size_t count,
                           std::uint64_t offset, std::uint64_t n_rows, std::uint64_t n_events,
                           int seed, std::vector<std::uint32_t>& pair, std::vector<int>& events,
                           std::vector<std::uint64_t>& ends, Host& host, NodeRuns* nodes,
                           RowSlots* slots) {
  const std::size_t m = pairs.first.size();
  // Slots built by an earlier run are reused. Pair indices have to fit in 32 bits, and the
  // identity positions make each slot the index of its pair.
  if (slots && !slots->any() && m < std::numeric_limits<std::uint32_t>::max()) {
    std::vector<std::uint32_t> position(m);
    std::iota(position.begin(), position.end(), std::uint32_t{0});
    const double visits = pair_visits(closures);
    *slots = row_slots(pairs, closures, position, visits, physical_memory_bytes() / 4,
                       visits >= PermutationLayout().parallel_work ? team_size(host) : 1, host);
  }
  const bool by_slots = slots && slots->any();
  // Slots are pair indices here, so no search ever needs positions.
  const std::vector<std::uint32_t> no_positions;
  std::vector<std::uint32_t> slot_counts(by_slots ? m : 0, 0);
  std::vector<int> node_count;
  std::vector<std::uint32_t> touched;
  if (nodes) {
    node_count.assign(nodes->n_nodes, 0);
    nodes->node.clear();
    nodes->events.clear();
    nodes->ends.clear();
  }
  // The engine cannot step back. With 30 permutations drawn and first = 10, the draws restart from
  // the seed and ten are thrown away, so that the next one is permutation 10 counted from 0.
  if (draws.drawn() > first) {
    draws = ShardDraws(offset, closures.n_rows(), n_rows, n_events, seed);
  }
  while (draws.drawn() < first) {
    if (draws.drawn() % 64 == 0) host.check_interrupt();
    draws.next();
  }
  pair.clear();
  events.clear();
  ends.clear();
  for (std::size_t k = 0; k < count; ++k) {
    host.check_interrupt();
    const std::vector<std::uint32_t>& rows = draws.next();
    if (by_slots) {
      for (std::uint32_t r : rows) {
        for_each_row_slot(*slots, pairs, closures, no_positions, r,
                          [&](std::uint32_t x) { ++slot_counts[x]; });
      }
      // Walking the counters in index order gives the pairs ascending without a sort, and clearing
      // each one as it is written leaves all zeros for the next permutation.
      for (std::size_t i = 0; i < m; ++i) {
        if (slot_counts[i] == 0) continue;
        pair.push_back(static_cast<std::uint32_t>(i));
        events.push_back(static_cast<int>(slot_counts[i]));
        slot_counts[i] = 0;
      }
    }
    // Empty when slots were used, so the loop over counted further down adds nothing a second
    // time.
    const std::vector<std::uint64_t> counted =
        by_slots ? std::vector<std::uint64_t>() : recount_pair_events(pairs, closures, rows, host);
    if (nodes) {
      touched.clear();
      for (std::uint32_t r : rows) {
        for (const std::uint32_t* x = closures.begin(r); x != closures.end(r); ++x) {
          if (*x >= nodes->n_nodes) fail("The shard's rows hold a node outside the tree.");
          // The first visit records the node, so only nodes that were met are sorted, written and
          // reset.
          if (node_count[*x]++ == 0) touched.push_back(*x);
        }
      }
      std::sort(touched.begin(), touched.end());
      for (std::uint32_t v : touched) {
        nodes->node.push_back(v);
        nodes->events.push_back(node_count[v]);
        node_count[v] = 0;
      }
      nodes->ends.push_back(nodes->node.size());
    }
    for (std::size_t i = 0; i < counted.size(); ++i) {
      if (counted[i] == 0) continue;
      pair.push_back(static_cast<std::uint32_t>(i));
      events.push_back(static_cast<int>(counted[i]));
    }
    // A running total, pushed even when a permutation has no events: 3, 0 and 2 non-zero pairs
    // give ends 3, 3, 5.
    ends.push_back(pair.size());
    host.progress(static_cast<double>(k + 1), static_cast<double>(count));
  }
}

PairCounts merge_pair_counts(const std::vector<PairBlock>& parts,
                             std::vector<std::vector<std::uint32_t>>& at) {
  // Puts the first node in the high half, so that comparing keys compares first nodes and then
  // second nodes. This needs non-negative nodes, which the check below ensures before a key is
  // stored.
  const auto key = [](int a, int b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) |
           static_cast<std::uint32_t>(b);
  };
  std::vector<std::uint64_t> keys;
  for (const PairBlock& p : parts) {
    for (std::size_t i = 0; i < p.first.size(); ++i) {
      if (p.first[i] < 0 || p.second[i] <= p.first[i] ||
          (i > 0 && key(p.first[i], p.second[i]) <= key(p.first[i - 1], p.second[i - 1]))) {
        fail("A part's pairs must be distinct, ordered by first then second node, first < second.");
      }
      keys.push_back(key(p.first[i], p.second[i]));
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.size() >= std::numeric_limits<std::uint32_t>::max()) fail("Too many observed pairs.");
  PairCounts out;
  const std::size_t m = keys.size();
  out.first.resize(m);
  out.second.resize(m);
  out.takers.assign(m, 0);
  out.events.assign(m, 0);
  int n_nodes = 0;
  for (std::size_t k = 0; k < m; ++k) {
    out.first[k] = static_cast<int>(keys[k] >> 32);
    out.second[k] = static_cast<int>(keys[k] & 0xFFFFFFFFu);
    n_nodes = std::max(n_nodes, out.second[k] + 1);
  }
  at.assign(parts.size(), std::vector<std::uint32_t>());
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const PairBlock& part = parts[p];
    at[p].resize(part.first.size());
    // Both lists ascend and every pair of the part is among the keys, so k only moves forward and
    // the search needs no end test. Merged pairs (0,1), (0,3), (2,5) and a part with (0,1), (2,5)
    // give at = 0, 2.
    std::size_t k = 0;
    for (std::size_t i = 0; i < part.first.size(); ++i) {
      const std::uint64_t want = key(part.first[i], part.second[i]);
      while (keys[k] != want) ++k;
      at[p][i] = static_cast<std::uint32_t>(k);
      out.takers[k] += part.takers[i];
      out.events[k] += part.events[i];
    }
  }
  // Counts go one place up and are then summed, so the pairs with first node a start at
  // first_offset[a] and stop before first_offset[a + 1]. First nodes 0, 0, 2 in a range of four
  // nodes give 0, 2, 2, 3, 3.
  out.first_offset.assign(static_cast<std::size_t>(n_nodes) + 1, 0);
  for (int a : out.first) ++out.first_offset[static_cast<std::size_t>(a) + 1];
  for (std::size_t v = 0; v < static_cast<std::size_t>(n_nodes); ++v) {
    out.first_offset[v + 1] += out.first_offset[v];
  }
  return out;
}

namespace {

// Fails unless a part's entries (indices below `limit`, with their counts)
// cover `permutations` permutations through `ends`.
void check_round_entries(const std::string& which, const std::vector<int>& entry,
                         const std::vector<int>& count, const std::vector<double>& ends,
                         std::size_t permutations, std::size_t limit, const char* what) {
  if (count.size() != entry.size() || ends.size() != permutations) {
    fail(which + "'s counts do not cover the round.");
  }
  double previous = 0;
  for (double e : ends) {
    // Written as a negation so that NaN fails too. Ends that never fall and never pass the entry
    // count keep for_each_entry inside its vectors.
    if (!(e >= previous && e <= static_cast<double>(entry.size()))) {
      fail(which + "'s counts are corrupt.");
    }
    previous = e;
  }
  for (int i : entry) {
    if (i < 0 || static_cast<std::size_t>(i) >= limit) {
      fail(which + "'s counts name a " + what + " it does not have.");
    }
  }
  for (int c : count) {
    if (c < 0) fail(which + "'s counts are corrupt.");
  }
}

// Fails unless every part's pair counts cover the round and map into the
// test's `n_pairs` pairs.
void check_round_pairs(const std::vector<ShardRound>& parts, std::size_t permutations,
                       std::size_t n_pairs) {
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const ShardRound& part = parts[p];
    // Entries index the part's own pairs, hence the limit at.size(); the loop below checks where
    // at leads, so both later lookups stay in range.
    check_round_entries("Shard " + std::to_string(p + 1), part.pair, part.events, part.ends,
                        permutations, part.at.size(), "pair");
    for (int k : part.at) {
      if (k < 0 || static_cast<std::size_t>(k) >= n_pairs) fail("at lies outside the pairs.");
    }
  }
}

// Calls add(i, count) for each entry of permutation k of a part.
template <typename Add>
void for_each_entry(const std::vector<int>& entry, const std::vector<int>& count,
                    const std::vector<double>& ends, std::size_t k, Add add) {
  const std::size_t from = k == 0 ? 0 : static_cast<std::size_t>(ends[k - 1]);
  const std::size_t to = static_cast<std::size_t>(ends[k]);
  for (std::size_t e = from; e < to; ++e) {
    add(static_cast<std::size_t>(entry[e]), count[e]);
  }
}

}  // namespace

void add_shard_round(SummedPairTest& test, const std::vector<ShardRound>& parts,
                     std::size_t permutations, Host& host) {
  const std::size_t m = test.n_pairs();
  // All parts are checked before the first permutation is added, so a corrupt round fails with the
  // test untouched.
  check_round_pairs(parts, permutations, m);
  std::vector<int> events(m, 0);
  std::vector<std::uint32_t> touched;
  for (std::size_t k = 0; k < permutations; ++k) {
    host.check_interrupt();
    touched.clear();
    for (const ShardRound& part : parts) {
      for_each_entry(part.pair, part.events, part.ends, k, [&](std::size_t i, int count) {
        const std::uint32_t global = static_cast<std::uint32_t>(part.at[i]);
        // shard_permuted_events writes only non-zero counts; for these a zero sum means the pair
        // is new in this permutation. Counts 2 and 3 from two parts give one touched entry with 5
        // events.
        if (events[global] == 0) touched.push_back(global);
        events[global] += count;
      });
    }
    test.add_touched(touched, events.data());
    for (std::uint32_t i : touched) events[i] = 0;
  }
}

void add_interaction_shard_round(SummedInteractionTest& test,
                                 const std::vector<ShardRound>& parts, std::size_t permutations,
                                 Host& host) {
  check_round_pairs(parts, permutations, test.n_pairs());
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const ShardRound& part = parts[p];
    check_round_entries("Shard " + std::to_string(p + 1), part.node, part.node_events,
                        part.node_ends, permutations, test.n_nodes(), "node");
  }
  for (std::size_t k = 0; k < permutations; ++k) {
    host.check_interrupt();
    for (const ShardRound& part : parts) {
      for_each_entry(part.pair, part.events, part.ends, k, [&](std::size_t i, int count) {
        test.add_pair_events(static_cast<std::size_t>(part.at[i]), static_cast<std::uint32_t>(count));
      });
      for_each_entry(part.node, part.node_events, part.node_ends, k, [&](std::size_t v, int count) {
        test.add_node_events(v, static_cast<std::uint32_t>(count));
      });
    }
    // Closed only once every part has added its pairs and nodes, since one part alone holds just
    // its own rows' events.
    test.close_permutation();
  }
}

}  // namespace mirvane
