// The node-to-rows index of a patient table: for each tree node, the rows that
// take it (hold the node or a descendant), ascending. A combination's takers
// are the intersection of its nodes' lists, so scoring costs what the takers
// cost instead of a pass over every row. Also here: per-row closures (held
// nodes and their ancestors), the exact count of takers and events of every
// observed pair. Rank statistics of a combination's takers are in
// rank_scores.h.
//
// Everything is built from plain arrays (the tree's upper bounds and the rows'
// node lists stored back to back) and reports through mirvane::Host.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/host.h"

namespace mirvane {

// An allocator that leaves new elements uninitialised: for arrays written in
// full right after they are sized, which would otherwise be zeroed first.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Rows' node lists stored back to back: row r holds
// values[offsets[r] .. offsets[r + 1]). `offsets` has n_rows + 1 entries.
struct RowNodeLists {
  const int* values;
  const std::size_t* offsets;
  std::size_t n_rows;
};

// The tree seen through its upper bounds: node a lies in the subtree of c
// exactly when c <= a <= upper_bound[c]. Derives each node's father.
class TreeBounds {
 public:
  // Fails unless every bound satisfies c <= upper_bound[c] < n and subtrees nest.
  explicit TreeBounds(const std::vector<int>& upper_bound);

  std::size_t size() const { return upper.size(); }
  int upper_bound(int node) const { return upper[static_cast<std::size_t>(node)]; }
  int father(int node) const { return parent[static_cast<std::size_t>(node)]; }

  // Appends the closure of one row (its nodes and their ancestors, each once)
  // to `out`, ascending unless `ascending` is false (counting passes, where the
  // order does not matter, skip the sort). `stamp` holds size() entries and
  // `mark` must differ from every value in it; the caller changes `mark`
  // between rows. Fails on a node outside the tree.
  void append_closure(const int* first, const int* last, std::vector<std::uint32_t>& stamp,
                      std::uint32_t mark, std::vector<std::uint32_t>& out,
                      bool ascending = true) const;

 private:
  std::vector<int> upper;
  std::vector<int> parent;  // -1 for top-level nodes
};

class RowIndex {
 public:
  // Nodes taken by at least n_rows / kDenseDivisor rows also get a bitset.
  static constexpr std::size_t kDenseDivisor = 32;

  // Bytes the index of this table takes (one pass over the rows, nothing large
  // allocated). Fails on a node outside the tree or more than 2^32 - 1 rows.
  static double required_bytes(const TreeBounds& tree, RowNodeLists rows,
                               std::size_t dense_divisor, Host& host);

  // `events`: one 0/1 flag per row, or null for a table without a 0/1 target.
  // Fails with "The patient table's node-to-rows index would not fit in
  // memory." when required_bytes exceeds `memory_limit`, before allocating.
  RowIndex(const TreeBounds& tree, RowNodeLists rows, const unsigned char* events,
           double memory_limit, Host& host, std::size_t dense_divisor = kDenseDivisor);

  // The same lists with other events (one 0/1 flag per row, or null): shares
  // everything but the event bits, so it costs what the events cost.
  std::shared_ptr<const RowIndex> with_events(const unsigned char* events) const;
  // Full builds (the constructor above) in this process so far.
  static std::uint64_t builds();

  std::size_t n_rows() const { return rows_; }
  std::size_t n_nodes() const { return lists_->offsets.size() - 1; }
  std::uint64_t n_events() const { return events_; }
  double bytes() const;

  // Rows taking one node, ascending.
  const std::uint32_t* list_begin(int node) const {
    return lists_->entries.data() + lists_->offsets[node];
  }
  const std::uint32_t* list_end(int node) const {
    return lists_->entries.data() + lists_->offsets[node + 1];
  }
  std::size_t taker_count(int node) const {
    return static_cast<std::size_t>(lists_->offsets[node + 1] - lists_->offsets[node]);
  }
  bool is_dense(int node) const { return lists_->dense_slot[static_cast<std::size_t>(node)] >= 0; }

  // The rows taking every node of comb[0 .. k), ascending, into `out`. The
  // empty combination is taken by every row. Nodes must lie in the tree.
  void takers(const int* comb, std::size_t k, std::vector<std::uint32_t>& out) const;
  // Whether some row takes the combination; stops at the first one.
  bool any_taker(const int* comb, std::size_t k) const;

  bool is_event(std::size_t row) const { return (event_bits[row >> 6] >> (row & 63)) & 1u; }
  std::uint64_t count_events(const std::vector<std::uint32_t>& rows) const;

 private:
  // Rows taking each node (one pass over the rows' closures).
  static std::vector<std::uint64_t> count_takers(const TreeBounds& tree, RowNodeLists rows,
                                                 Host& host);
  static double bytes_for(const std::vector<std::uint64_t>& counts, std::size_t n_rows,
                          std::size_t dense_divisor);
  const std::uint64_t* bits(int node) const {
    return lists_->dense_bits.data() +
           static_cast<std::size_t>(lists_->dense_slot[static_cast<std::size_t>(node)]) * words;
  }
  RowIndex() = default;
  void set_events(const unsigned char* events);
  // The combination's nodes ordered by list length, shortest first; false
  // when some node has no taker.
  bool order_nodes(const int* comb, std::size_t k, std::vector<int>& order) const;

  std::size_t rows_ = 0;
  std::size_t words = 0;
  std::uint64_t events_ = 0;
  // The rows of each node, shared by the indexes of one table with other events.
  struct Lists {
    std::vector<std::uint64_t> offsets;  // n_nodes + 1
    // Every entry is written once the lists are laid out.
    std::vector<std::uint32_t, UninitializedAllocator<std::uint32_t>> entries;
    std::vector<int> dense_slot;  // -1 when the node has no bitset
    std::vector<std::uint64_t> dense_bits;
  };
  std::shared_ptr<const Lists> lists_;
  std::vector<std::uint64_t> event_bits;
};

// Every row's closure (the nodes it holds and their ancestors), ascending,
// back to back: the transpose of the index.
class RowClosures {
 public:
  RowClosures(const RowIndex& index, Host& host);
  std::size_t n_rows() const { return offsets.size() - 1; }
  const std::uint32_t* begin(std::size_t row) const { return nodes.data() + offsets[row]; }
  const std::uint32_t* end(std::size_t row) const { return nodes.data() + offsets[row + 1]; }

 private:
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t, UninitializedAllocator<std::uint32_t>> nodes;
};

// Pairs [a, b], a < b, that some row takes, ordered by a then b, with their
// taker and event counts.
struct PairBlock {
  std::vector<int> first;
  std::vector<int> second;
  std::vector<std::uint64_t> takers;
  std::vector<std::uint64_t> events;
};

// Every observed pair; first_offset[a] .. first_offset[a + 1] are the pairs
// whose first node is a.
struct PairCounts : PairBlock {
  std::vector<std::uint64_t> first_offset;  // n_nodes + 1
};

// Counts every observed pair from the rows' closures and hands the pairs to
// `take` on the calling thread, one block of first nodes at a time, in the
// order of the pairs (the block's storage is reused by the next call, so
// nothing holds every pair at once). A long count runs in parallel over
// first nodes with at most host.thread_limit() threads (0: the runtime's
// default), a short one on the calling thread; the pairs are the same for
// any team. With few nodes (every pair's counters fit a small budget) the
// pairs are counted in one pass over the rows into dense counters and handed
// over once counted, in the same blocks. Polls the host and reports progress
// (rows or first nodes counted) between blocks.
void count_pair_blocks(const RowIndex& index, const RowClosures& closures, Host& host,
                       const std::function<void(const PairBlock&)>& take);

// Pairs the rows take, counted with repeats: each row's closure size, choose
// 2, summed.
double pair_visits(const RowClosures& closures);

// Every observed pair at once.
PairCounts count_pairs(const RowIndex& index, const RowClosures& closures, Host& host);

// Calls f(i) with the index i in `pairs` of every pair [x, y], x < y, of the
// closure of `row`, in the order of the pairs. Every such pair is observed,
// since the row takes it.
template <typename F>
void for_each_row_pair(const PairCounts& pairs, const RowClosures& closures, std::size_t row,
                       F&& f) {
  const int* second = pairs.second.data();
  for (const std::uint32_t* x = closures.begin(row); x != closures.end(row); ++x) {
    const int* p = second + pairs.first_offset[*x];
    const int* last = second + pairs.first_offset[*x + 1];
    for (const std::uint32_t* y = x + 1; y != closures.end(row); ++y) {
      // Second nodes ascend within a block, as the row's closure does.
      p = std::lower_bound(p, last, static_cast<int>(*y));
      f(static_cast<std::size_t>(p - second));
    }
  }
}

// Event counts of the pairs of `pairs` when only `event_rows` (ascending, each
// once) are events; the taker counts do not change.
std::vector<std::uint64_t> recount_pair_events(const PairCounts& pairs, const RowClosures& closures,
                                               const std::vector<std::uint32_t>& event_rows,
                                               Host& host);

// Fails when a table has more rows than the index can hold (2^32 - 2): the
// limit of every structure keyed by uint32 rows.
void check_row_count(std::size_t n_rows);

}  // namespace mirvane
