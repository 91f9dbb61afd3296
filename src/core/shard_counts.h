// Permutations of a table counted in parts: a part (a shard) holds the rows
// [offset, offset + n) of a table of n_rows rows with n_events events. Every
// part draws the whole table's event rows from the shared seed, as
// permute_pairs() draws them, keeps those among its own rows and recounts
// its own pairs' events from them; summed over the parts, the counts are
// those of the whole table's permutation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/host.h"
#include "core/interaction.h"
#include "core/permutation_test.h"
#include "core/random_draws.h"
#include "core/row_index.h"

namespace mirvane {

// Where a part lies in the table, and the draws of the permutations so far.
class ShardDraws {
 public:
  // Fails unless the part lies in the table and the events fit in it.
  ShardDraws(std::uint64_t offset, std::uint64_t shard_rows, std::uint64_t n_rows,
             std::uint64_t n_events, int seed);
  // Permutations drawn so far.
  std::size_t drawn() const { return drawn_; }
  // Draws the next permutation's event rows and returns those of the part,
  // ascending and counted from the part's first row.
  const std::vector<std::uint32_t>& next();

 private:
  std::uint64_t offset_, shard_rows_, n_events_;
  Engine rng_;
  std::vector<std::uint32_t> rows_, drawn_rows_, local_;
  std::size_t drawn_ = 0;
};

// Event counts of the part's pairs in permutations first .. first + count - 1,
// only those that are not zero: permutation first + k has the pairs
// pair[ends[k - 1] .. ends[k]) (ends[-1] = 0) with events[...] events, the
// pairs ascending. Draws the permutations before `first` when `draws` has not
// reached it (and starts over when it has passed it). With `nodes` (the
// part's per-node counts, for the interaction test; its vectors filled the
// same way) also the events among each node's takers, for a tree of
// nodes->n_nodes nodes. With `slots` (kept by the caller between runs), the
// part's row slots are built on the first run when they fit in a quarter of
// the machine's memory, and the events are recounted through them rather
// than by search; the counts are the same.
struct NodeRuns {
  std::size_t n_nodes = 0;
  std::vector<std::uint32_t> node;
  std::vector<int> events;
  std::vector<std::uint64_t> ends;
};
void shard_permuted_events(const PairCounts& pairs, const RowClosures& closures,
                           ShardDraws& draws, std::size_t first, std::size_t count,
                           std::uint64_t offset, std::uint64_t n_rows, std::uint64_t n_events,
                           int seed, std::vector<std::uint32_t>& pair, std::vector<int>& events,
                           std::vector<std::uint64_t>& ends, Host& host,
                           NodeRuns* nodes = nullptr, RowSlots* slots = nullptr);

// The pairs of several parts (each ordered by first then second node) merged
// in that order with their counts added; at[p][i] is the merged position of
// pair i of part p.
PairCounts merge_pair_counts(const std::vector<PairBlock>& parts,
                             std::vector<std::vector<std::uint32_t>>& at);

// One part's counts of a round of permutations, as shard_permuted_events()
// gives them, with at[i] the position in the test's pairs of the part's pair i.
// For the interaction test also its nodes' counts (`node`, `node_events`,
// `node_ends`, laid out as the pairs').
struct ShardRound {
  std::vector<int> pair, events, at;
  std::vector<double> ends;
  std::vector<int> node, node_events;
  std::vector<double> node_ends;
};

// Adds a round of `permutations` permutations to `test`: each permutation's
// event counts summed over the parts. Fails on counts that do not cover the
// round or name pairs outside the part or the test (the failure names the
// part, counted from 1). Polls the host between permutations.
void add_shard_round(SummedPairTest& test, const std::vector<ShardRound>& parts,
                     std::size_t permutations, Host& host);

// The same for the interaction test: each permutation's events of the pairs
// and of the nodes summed over the parts, then scored.
void add_interaction_shard_round(SummedInteractionTest& test,
                                 const std::vector<ShardRound>& parts, std::size_t permutations,
                                 Host& host);

}  // namespace mirvane
