#include "core/shard_counts.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "core/error.h"
#include "core/permutation_test.h"

namespace mirvane {

ShardDraws::ShardDraws(std::uint64_t offset, std::uint64_t shard_rows, std::uint64_t n_rows,
                       std::uint64_t n_events, int seed)
    : offset_(offset), shard_rows_(shard_rows), n_events_(n_events) {
  if (seed < 0) fail("A shard's permutations need a seed shared by every shard.");
  if (offset > n_rows || shard_rows > n_rows - offset) fail("The shard lies outside the table.");
  if (n_events > n_rows) fail("The table has more events than rows.");
  check_row_count(static_cast<std::size_t>(n_rows));
  seed_engine(rng_, seed);
  rows_.resize(static_cast<std::size_t>(n_rows));
  std::iota(rows_.begin(), rows_.end(), std::uint32_t{0});
  drawn_rows_.resize(static_cast<std::size_t>(n_events));
}

const std::vector<std::uint32_t>& ShardDraws::next() {
  draw_event_rows(rng_, rows_, static_cast<std::size_t>(n_events_), drawn_rows_);
  ++drawn_;
  local_.clear();
  for (std::uint32_t r : drawn_rows_) {
    if (r >= offset_ && r - offset_ < shard_rows_) local_.push_back(static_cast<std::uint32_t>(r - offset_));
  }
  std::sort(local_.begin(), local_.end());
  return local_;
}

void shard_permuted_events(const PairCounts& pairs, const RowClosures& closures,
                           ShardDraws& draws, std::size_t first, std::size_t count,
                           std::uint64_t offset, std::uint64_t n_rows, std::uint64_t n_events,
                           int seed, std::vector<std::uint32_t>& pair, std::vector<int>& events,
                           std::vector<std::uint64_t>& ends, Host& host) {
  const std::size_t m = pairs.first.size();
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
    const std::vector<std::uint64_t> counted =
        recount_pair_events(pairs, closures, draws.next(), host);
    for (std::size_t i = 0; i < m; ++i) {
      if (counted[i] == 0) continue;
      pair.push_back(static_cast<std::uint32_t>(i));
      events.push_back(static_cast<int>(counted[i]));
    }
    ends.push_back(pair.size());
    host.progress(static_cast<double>(k + 1), static_cast<double>(count));
  }
}

PairCounts merge_pair_counts(const std::vector<PairBlock>& parts,
                             std::vector<std::vector<std::uint32_t>>& at) {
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
    std::size_t k = 0;
    for (std::size_t i = 0; i < part.first.size(); ++i) {
      const std::uint64_t want = key(part.first[i], part.second[i]);
      while (keys[k] != want) ++k;
      at[p][i] = static_cast<std::uint32_t>(k);
      out.takers[k] += part.takers[i];
      out.events[k] += part.events[i];
    }
  }
  out.first_offset.assign(static_cast<std::size_t>(n_nodes) + 1, 0);
  for (int a : out.first) ++out.first_offset[static_cast<std::size_t>(a) + 1];
  for (std::size_t v = 0; v < static_cast<std::size_t>(n_nodes); ++v) {
    out.first_offset[v + 1] += out.first_offset[v];
  }
  return out;
}

void add_shard_round(SummedPairTest& test, const std::vector<ShardRound>& parts,
                     std::size_t permutations, Host& host) {
  const std::size_t m = test.n_pairs();
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const ShardRound& part = parts[p];
    const std::string which = "Shard " + std::to_string(p + 1);
    if (part.events.size() != part.pair.size() || part.ends.size() != permutations) {
      fail(which + "'s counts do not cover the round.");
    }
    double previous = 0;
    for (double e : part.ends) {
      if (!(e >= previous && e <= static_cast<double>(part.pair.size()))) {
        fail(which + "'s counts are corrupt.");
      }
      previous = e;
    }
    for (int i : part.pair) {
      if (i < 0 || static_cast<std::size_t>(i) >= part.at.size()) {
        fail(which + "'s counts name a pair it does not have.");
      }
    }
    for (int k : part.at) {
      if (k < 0 || static_cast<std::size_t>(k) >= m) fail("at lies outside the pairs.");
    }
  }
  std::vector<int> events(m, 0);
  std::vector<std::uint32_t> touched;
  for (std::size_t k = 0; k < permutations; ++k) {
    host.check_interrupt();
    touched.clear();
    for (const ShardRound& part : parts) {
      const std::size_t from = k == 0 ? 0 : static_cast<std::size_t>(part.ends[k - 1]);
      const std::size_t to = static_cast<std::size_t>(part.ends[k]);
      for (std::size_t e = from; e < to; ++e) {
        const std::uint32_t global =
            static_cast<std::uint32_t>(part.at[static_cast<std::size_t>(part.pair[e])]);
        if (events[global] == 0) touched.push_back(global);
        events[global] += part.events[e];
      }
    }
    test.add_touched(touched, events.data());
    for (std::uint32_t i : touched) events[i] = 0;
  }
}

}  // namespace mirvane
