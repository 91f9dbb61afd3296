#include "core/shard_counts.h"

#include <algorithm>
#include <limits>
#include <numeric>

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
                           int seed, int* out, Host& host) {
  const std::size_t m = pairs.first.size();
  if (draws.drawn() > first) {
    draws = ShardDraws(offset, closures.n_rows(), n_rows, n_events, seed);
  }
  while (draws.drawn() < first) {
    if (draws.drawn() % 64 == 0) host.check_interrupt();
    draws.next();
  }
  for (std::size_t k = 0; k < count; ++k) {
    host.check_interrupt();
    const std::vector<std::uint64_t> events =
        recount_pair_events(pairs, closures, draws.next(), host);
    int* column = out + k * m;
    for (std::size_t i = 0; i < m; ++i) column[i] = static_cast<int>(events[i]);
    host.progress(static_cast<double>(k + 1), static_cast<double>(count));
  }
}

}  // namespace mirvane
