// Permutation test of every observed pair of nodes for a 0/1 outcome: the
// event flags are permuted over the rows, each permutation's pair scores are
// recounted from the event rows' closures (taker counts do not change), and
// every pair gets family-wise adjusted p-values (single-step max-T and the
// Westfall-Young step-down).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/host.h"
#include "core/random_draws.h"
#include "core/row_index.h"
#include "core/score_functions.h"

namespace mirvane {

struct PairPermutationTest {
  std::vector<double> score;       // per pair, in the order of the pair counts
  std::vector<double> p_adjusted;  // single-step max-T
  std::vector<double> p_stepdown;  // Westfall-Young step-down
  std::vector<double> null_max;    // per permutation, the largest pair score
  std::vector<std::size_t> ranking;  // pairs by score, highest first (ties in pair order)
};

// How the work is laid out; the results never depend on it.
struct PermutationLayout {
  // Bytes the per-row lists of pair slots may take; beyond it each
  // permutation finds its pairs by search in the pair counts. Negative: a
  // quarter of the machine's memory.
  double slot_memory = -1;
  // Pair visits in a block of permutations below which the block runs on the
  // calling thread.
  double parallel_work = 4e6;
  // Whether a permutation visits only the pairs with events when the scores
  // allow it (a pair without events then scores the least there is); false:
  // every pair, from the lowest observed score up.
  bool visit_only_events = true;
  // Scores computed before the first permutation: for each taker count, event
  // counts within this many standard deviations of their mean under
  // permutation. Permutations that reach other scores are counted again once
  // the calling thread has computed them. With many pairs the spread widens
  // so that a permutation rarely misses a score (see cover_likely_events()).
  double likely_spread = 5;
};

// `permutations` draws of the event rows (a uniform subset of as many rows as
// the table has events) from std::mt19937 seeded with `seed` (negative: from
// the system's random device). Only the hypergeometric score and the relative
// risk. The draws are made on the calling thread, one permutation after the
// other, in blocks; the permutations of a block are then counted and scored
// in parallel with at most host.thread_limit() threads (0: the runtime's
// default), so the result depends only on the seed. Polls the host and
// reports progress between blocks.
PairPermutationTest permute_pairs(const PairCounts& pairs, const RowClosures& closures,
                                  std::uint64_t n_events, ScoreType type,
                                  std::size_t permutations, int seed, Host& host,
                                  const PermutationLayout& layout = PermutationLayout());

// Pair positions of each row's closure (in the order of a ranking of the
// pairs), back to back, so that recounting an event row is a run of
// increments.
struct RowSlots {
  // Rows 0 .. listed_rows - 1 have their list; offsets holds n_rows + 1
  // entries (empty lists past listed_rows), empty when no list was built.
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t, UninitializedAllocator<std::uint32_t>> slots;  // every one written
  std::size_t listed_rows = 0;
  // For the rows without a list: the slot of pair [a, b] at a * n_nodes + b
  // (other entries unused), empty when not built.
  std::vector<std::uint32_t> by_pair;
  std::size_t n_nodes = 0;
  bool built() const { return !offsets.empty(); }
  bool listed(std::size_t row) const { return row < listed_rows; }
  bool by_pair_built() const { return !by_pair.empty(); }
  // Whether either way to a row's slots was built.
  bool any() const { return built() || by_pair_built(); }
};

// The slots of every row, pair k of `pairs` at position[k], when `total` of
// them (pair_visits) fit in `memory_limit` bytes. Otherwise, on a large table
// of a tree with few enough nodes, the slot of each pair by its two nodes
// when that table fits, with the lists of as many first rows as fit beside
// it; otherwise none (the pairs are then searched). Built with `team`
// threads.
RowSlots row_slots(const PairCounts& pairs, const RowClosures& closures,
                   const std::vector<std::uint32_t>& position, double total, double memory_limit,
                   int team, Host& host);

// Calls f(slot) with the slot of every pair [x, y], x < y, of the closure of
// `row`, in the order of the row's pairs: from the row's list, from the
// table by pair, or by searching `pairs` (slot position[k] of pair k),
// whichever `slots` holds for the row.
template <typename F>
void for_each_row_slot(const RowSlots& slots, const PairCounts& pairs, const RowClosures& closures,
                       const std::vector<std::uint32_t>& position, std::size_t row, F&& f) {
  if (slots.listed(row)) {
    const std::uint32_t* s = slots.slots.data() + slots.offsets[row];
    const std::uint32_t* end = slots.slots.data() + slots.offsets[row + 1];
    for (; s != end; ++s) f(*s);
  } else if (slots.by_pair_built()) {
    const std::uint32_t* table = slots.by_pair.data();
    for (const std::uint32_t* x = closures.begin(row); x != closures.end(row); ++x) {
      const std::uint32_t* line = table + static_cast<std::size_t>(*x) * slots.n_nodes;
      for (const std::uint32_t* y = x + 1; y != closures.end(row); ++y) f(line[*y]);
    }
  } else {
    for_each_row_pair(pairs, closures, row, [&](std::size_t k) { f(position[k]); });
  }
}

// How many permutations are drawn at a time, and on how many threads they
// are counted.
struct BlockLayout {
  std::size_t block;
  int team;
};

// Blocks large enough to share out, small enough to poll the host often and
// keep every block's event rows in memory. A permutation recounts about
// `visits` pair visits per row, scaled to its `n_events` event rows of
// `n_rows` (eight times as dear without the row slots), plus `pair_work` for
// scoring the pairs; a block runs on up to `max_team` threads once its work
// reaches `parallel_work`.
BlockLayout block_layout(double visits, std::size_t n_rows, std::uint64_t n_events,
                         double pair_work, bool slots_built, std::size_t permutations,
                         int max_team, double parallel_work);

// The next permutation's event rows: a uniform subset of `n_events` of the
// rows, drawn by shuffling `rows` (every row once, in any order) in part and
// copied into out[0 .. n_events).
void draw_event_rows(Engine& rng, std::vector<std::uint32_t>& rows, std::size_t n_events,
                     std::vector<std::uint32_t>& out);

// Family-wise p-values from permutations: `order` ranks the tested pairs by
// `score`, highest first; `exceed[j]` counts the permutations whose maximum
// over the pairs ranked j and below reaches the observed score of the pair
// ranked j. p_adjusted (single-step max-T against `null_max`) and
// p_stepdown (Westfall-Young, made monotone along `order`) get one entry per
// score, NaN for the scores `order` leaves out.
void max_t_p_values(const std::vector<double>& score, const std::vector<std::size_t>& order,
                    const std::vector<double>& null_max, const std::vector<std::uint64_t>& exceed,
                    std::vector<double>& p_adjusted, std::vector<double>& p_stepdown);

// The pair test from event counts summed elsewhere (the rows counted in parts,
// each part drawing the same event rows): the observed scores, the ranking
// and the score table of permute_pairs(); each permutation's event counts of
// every pair (in the order of `pairs`) are handed in one permutation at a
// time, and finish() gives what permute_pairs() gives for the same draws.
// Runs on the calling thread.
class SummedPairTest {
 public:
  SummedPairTest(const PairCounts& pairs, std::uint64_t n_rows, std::uint64_t n_events,
                 ScoreType type);
  ~SummedPairTest();
  SummedPairTest(const SummedPairTest&) = delete;
  SummedPairTest& operator=(const SummedPairTest&) = delete;
  std::size_t n_pairs() const;
  // One permutation: events[i] events for pair i.
  void add(const int* events);
  // The same, visiting only the pairs `touched` (distinct, in any order)
  // when the scores allow it: events[i] is zero for every other pair.
  void add_touched(const std::vector<std::uint32_t>& touched, const int* events);
  PairPermutationTest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mirvane
