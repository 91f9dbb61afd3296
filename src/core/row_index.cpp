#include "core/row_index.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/thread_policy.h"

namespace mirvane {

namespace {

// Rows are stored as uint32 and each row's closure is stamped with row + 1.
constexpr std::size_t kMaxRows = std::numeric_limits<std::uint32_t>::max() - 1;
constexpr std::size_t kPollNodes = 256;
// Pair visits (summed over rows, closure size choose 2) below which pairs are counted on one thread.
constexpr double kParallelPairVisits = 5e7;

const char* const kIndexTooLarge = "The patient table's node-to-rows index would not fit in memory.";

inline std::size_t words_for(std::size_t n_rows) { return (n_rows + 63) / 64; }

// Full index builds in this process.
std::atomic<std::uint64_t>& build_counter() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

}  // namespace

void check_row_count(std::size_t n_rows) {
  if (n_rows > kMaxRows) {
    fail(format("The patient table has %.0f rows; the node-to-rows index holds at most %.0f.",
                static_cast<double>(n_rows), static_cast<double>(kMaxRows)));
  }
}

TreeBounds::TreeBounds(const std::vector<int>& upper_bound)
    : upper(upper_bound), parent(upper_bound.size(), -1) {
  const int n = static_cast<int>(upper.size());
  if (upper.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    fail("The tree has too many nodes for the node-to-rows index.");
  }
  // Pre-order with nested subtrees: the father of v is the innermost open
  // subtree that still contains v.
  std::vector<int> open;
  for (int v = 0; v < n; ++v) {
    const int bound = upper[static_cast<std::size_t>(v)];
    if (bound < v || bound >= n) {
      fail(format("Upper bound %d of node %d lies outside [%d, %d].", bound, v, v, n - 1));
    }
    while (!open.empty() && upper[static_cast<std::size_t>(open.back())] < v) open.pop_back();
    if (!open.empty()) {
      if (upper[static_cast<std::size_t>(open.back())] < bound) {
        fail(format("The subtree of node %d does not nest in that of node %d.", v, open.back()));
      }
      parent[static_cast<std::size_t>(v)] = open.back();
    }
    open.push_back(v);
  }
}

void TreeBounds::append_closure(const int* first, const int* last,
                                std::vector<std::uint32_t>& stamp, std::uint32_t mark,
                                std::vector<std::uint32_t>& out, bool ascending) const {
  const std::size_t start = out.size();
  const int n = static_cast<int>(upper.size());
  for (const int* v = first; v != last; ++v) {
    if (*v < 0 || *v >= n) fail(format("Patient node %d is not a node of the tree.", *v));
    for (int x = *v; x >= 0 && stamp[static_cast<std::size_t>(x)] != mark;
         x = parent[static_cast<std::size_t>(x)]) {
      stamp[static_cast<std::size_t>(x)] = mark;
      out.push_back(static_cast<std::uint32_t>(x));
    }
  }
  if (ascending) std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
}

namespace {

// The rows of a long table in chunks (interrupts are polled between them),
// each chunk cut into one contiguous block per thread, so that the index
// fills the same way whatever the team.
struct RowBlocks {
  std::size_t n_rows;
  std::size_t chunk;
  int team;
  std::size_t chunks() const { return (n_rows + chunk - 1) / chunk; }
  std::size_t begin(std::size_t c, int t) const { return row_at(c, t); }
  std::size_t end(std::size_t c, int t) const { return row_at(c, t + 1); }

 private:
  std::size_t row_at(std::size_t c, int t) const {
    const std::size_t first = c * chunk;
    const std::size_t size = std::min(chunk, n_rows - first);
    return first + size * static_cast<std::size_t>(t) / static_cast<std::size_t>(team);
  }
};

// Runs `work(block, thread)` for every block of chunk `c` on the team; the
// first failure (in block order) is raised after the team has finished.
template <typename Work>
void for_chunk_blocks(const RowBlocks& blocks, std::size_t c, Work work) {
  std::vector<std::string> errors(static_cast<std::size_t>(blocks.team));
#pragma omp parallel for num_threads(blocks.team) schedule(static, 1)
  for (int t = 0; t < blocks.team; ++t) {
    try {
      work(c * static_cast<std::size_t>(blocks.team) + static_cast<std::size_t>(t), t);
    } catch (const std::exception& e) {
      errors[static_cast<std::size_t>(t)] = e.what();
      if (errors[static_cast<std::size_t>(t)].empty()) errors[static_cast<std::size_t>(t)] = "?";
    } catch (...) {
      errors[static_cast<std::size_t>(t)] = kIndexTooLarge;
    }
  }
  for (const std::string& e : errors) {
    if (!e.empty()) fail(e);
  }
}

// Rows from which building the index on a team pays off.
constexpr std::size_t kParallelIndexRows = std::size_t{1} << 18;
constexpr std::size_t kIndexChunkRows = std::size_t{1} << 20;

RowBlocks index_blocks(std::size_t n_rows, const Host& host) {
  const int team = n_rows < kParallelIndexRows ? 1 : std::max(1, team_size(host));
  return RowBlocks{n_rows, kIndexChunkRows, team};
}

// Per thread of a team: stamps and a buffer for the rows' closures.
class ClosureScratch {
 public:
  ClosureScratch(const TreeBounds& tree, RowNodeLists rows, int team)
      : tree_(tree), rows_(rows), stamps_(static_cast<std::size_t>(team)),
        closures_(static_cast<std::size_t>(team)) {
    reset();
  }
  // Before the rows are visited again: their marks are in the stamps.
  void reset() {
    for (auto& stamp : stamps_) stamp.assign(tree_.size(), 0);
  }
  // The closure of row r (in no particular order), in thread t's buffer.
  const std::vector<std::uint32_t>& of(std::size_t r, int t) {
    std::vector<std::uint32_t>& closure = closures_[static_cast<std::size_t>(t)];
    closure.clear();
    tree_.append_closure(rows_.values + rows_.offsets[r], rows_.values + rows_.offsets[r + 1],
                         stamps_[static_cast<std::size_t>(t)], static_cast<std::uint32_t>(r + 1),
                         closure, false);
    return closure;
  }

 private:
  const TreeBounds& tree_;
  RowNodeLists rows_;
  std::vector<std::vector<std::uint32_t>> stamps_;
  std::vector<std::vector<std::uint32_t>> closures_;
};

// Rows taking each node, counted per block of `blocks` (chunk-major, then
// thread), on the team.
std::vector<std::vector<std::uint32_t>> block_taker_counts(std::size_t n_nodes,
                                                           const RowBlocks& blocks,
                                                           ClosureScratch& scratch, Host& host) {
  std::vector<std::vector<std::uint32_t>> counts(blocks.chunks() *
                                                 static_cast<std::size_t>(blocks.team));
  for (std::size_t c = 0; c < blocks.chunks(); ++c) {
    host.check_interrupt();
    for_chunk_blocks(blocks, c, [&](std::size_t b, int t) {
      std::vector<std::uint32_t>& block = counts[b];
      block.assign(n_nodes, 0);
      for (std::size_t r = blocks.begin(c, t); r < blocks.end(c, t); ++r) {
        for (std::uint32_t node : scratch.of(r, t)) ++block[node];
      }
    });
  }
  return counts;
}

std::vector<std::uint64_t> summed_counts(std::size_t n_nodes,
                                         const std::vector<std::vector<std::uint32_t>>& blocks) {
  std::vector<std::uint64_t> counts(n_nodes, 0);
  for (const auto& block : blocks) {
    for (std::size_t v = 0; v < n_nodes; ++v) counts[v] += block[v];
  }
  return counts;
}

}  // namespace

std::vector<std::uint64_t> RowIndex::count_takers(const TreeBounds& tree, RowNodeLists rows,
                                                  Host& host) {
  check_row_count(rows.n_rows);
  const RowBlocks blocks = index_blocks(rows.n_rows, host);
  ClosureScratch scratch(tree, rows, blocks.team);
  return summed_counts(tree.size(), block_taker_counts(tree.size(), blocks, scratch, host));
}

double RowIndex::bytes_for(const std::vector<std::uint64_t>& counts, std::size_t n_rows,
                           std::size_t dense_divisor) {
  double entries = 0;
  double dense = 0;
  for (std::uint64_t c : counts) {
    entries += static_cast<double>(c);
    if (c > 0 && c * dense_divisor >= n_rows) dense += 1;
  }
  const double n = static_cast<double>(counts.size());
  const double words = static_cast<double>(words_for(n_rows));
  return entries * sizeof(std::uint32_t) + (n + 1) * sizeof(std::uint64_t) + n * sizeof(int) +
         (dense + 1) * words * sizeof(std::uint64_t);
}

double RowIndex::required_bytes(const TreeBounds& tree, RowNodeLists rows,
                                std::size_t dense_divisor, Host& host) {
  return bytes_for(count_takers(tree, rows, host), rows.n_rows, dense_divisor);
}

RowIndex::RowIndex(const TreeBounds& tree, RowNodeLists rows, const unsigned char* events,
                   double memory_limit, Host& host, std::size_t dense_divisor)
    : rows_(rows.n_rows), words(words_for(rows.n_rows)) {
  if (dense_divisor == 0) fail("The dense-list divisor must be positive.");
  check_row_count(rows.n_rows);
  const auto lists = std::make_shared<Lists>();
  std::vector<std::uint64_t>& offsets = lists->offsets;
  auto& entries = lists->entries;
  std::vector<int>& dense_slot = lists->dense_slot;
  std::vector<std::uint64_t>& dense_bits = lists->dense_bits;
  const std::size_t n = tree.size();
  const RowBlocks blocks = index_blocks(rows_, host);
  const int team = blocks.team;
  ClosureScratch scratch(tree, rows, team);
  const std::vector<std::vector<std::uint32_t>> block_counts =
      block_taker_counts(n, blocks, scratch, host);
  {
    const std::vector<std::uint64_t> counts = summed_counts(n, block_counts);
    if (bytes_for(counts, rows_, dense_divisor) > memory_limit) fail(kIndexTooLarge);
    offsets.assign(n + 1, 0);
    for (std::size_t v = 0; v < n; ++v) offsets[v + 1] = offsets[v] + counts[v];
  }

  // Each block writes its rows after those of the blocks before it, rows in
  // order, so every list comes out ascending.
  entries.resize(offsets[n]);
  scratch.reset();
  std::vector<std::uint64_t> next(offsets.begin(), offsets.end() - 1);
  std::vector<std::vector<std::uint64_t>> cursors(static_cast<std::size_t>(team));
  for (std::size_t c = 0; c < blocks.chunks(); ++c) {
    host.check_interrupt();
    for (int t = 0; t < team; ++t) {
      const std::vector<std::uint32_t>& counts =
          block_counts[c * static_cast<std::size_t>(team) + static_cast<std::size_t>(t)];
      cursors[static_cast<std::size_t>(t)] = next;
      for (std::size_t v = 0; v < n; ++v) next[v] += counts[v];
    }
    for_chunk_blocks(blocks, c, [&](std::size_t, int t) {
      std::vector<std::uint64_t>& cursor = cursors[static_cast<std::size_t>(t)];
      for (std::size_t r = blocks.begin(c, t); r < blocks.end(c, t); ++r) {
        for (std::uint32_t node : scratch.of(r, t)) {
          entries[cursor[node]++] = static_cast<std::uint32_t>(r);
        }
      }
    });
  }

  dense_slot.assign(n, -1);
  int slots = 0;
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint64_t count = offsets[v + 1] - offsets[v];
    if (count > 0 && count * dense_divisor >= rows_) dense_slot[v] = slots++;
  }
  dense_bits.assign(static_cast<std::size_t>(slots) * words, 0);
  for (std::size_t v = 0; v < n; ++v) {
    if (dense_slot[v] < 0) continue;
    std::uint64_t* b = dense_bits.data() + static_cast<std::size_t>(dense_slot[v]) * words;
    for (std::uint64_t e = offsets[v]; e < offsets[v + 1]; ++e) {
      b[entries[e] >> 6] |= std::uint64_t{1} << (entries[e] & 63);
    }
  }

  lists_ = lists;
  set_events(events);
  build_counter().fetch_add(1);
}

void RowIndex::set_events(const unsigned char* events) {
  event_bits.assign(words, 0);
  events_ = 0;
  if (events == nullptr) return;
  for (std::size_t r = 0; r < rows_; ++r) {
    if (events[r] != 0) {
      event_bits[r >> 6] |= std::uint64_t{1} << (r & 63);
      ++events_;
    }
  }
}

std::shared_ptr<const RowIndex> RowIndex::with_events(const unsigned char* events) const {
  std::shared_ptr<RowIndex> out(new RowIndex());
  out->rows_ = rows_;
  out->words = words;
  out->lists_ = lists_;
  out->set_events(events);
  return out;
}

std::uint64_t RowIndex::builds() { return build_counter().load(); }

double RowIndex::bytes() const {
  return static_cast<double>(lists_->entries.size() * sizeof(std::uint32_t) +
                             lists_->offsets.size() * sizeof(std::uint64_t) +
                             lists_->dense_slot.size() * sizeof(int) +
                             lists_->dense_bits.size() * sizeof(std::uint64_t) +
                             event_bits.size() * sizeof(std::uint64_t));
}

bool RowIndex::order_nodes(const int* comb, std::size_t k, std::vector<int>& order) const {
  order.assign(comb, comb + k);
  std::sort(order.begin(), order.end(), [this](int x, int y) {
    return taker_count(x) < taker_count(y) || (taker_count(x) == taker_count(y) && x < y);
  });
  return taker_count(order.front()) > 0;
}

void RowIndex::takers(const int* comb, std::size_t k, std::vector<std::uint32_t>& out) const {
  out.clear();
  if (k == 0) {
    out.resize(rows_);
    std::iota(out.begin(), out.end(), std::uint32_t{0});
    return;
  }
  std::vector<int> order;
  if (!order_nodes(comb, k, order)) return;
  out.assign(list_begin(order[0]), list_end(order[0]));
  for (std::size_t i = 1; i < order.size() && !out.empty(); ++i) {
    const int node = order[i];
    std::size_t kept = 0;
    if (is_dense(node)) {
      const std::uint64_t* b = bits(node);
      for (std::uint32_t row : out) {
        if ((b[row >> 6] >> (row & 63)) & 1u) out[kept++] = row;
      }
    } else {
      // Both ascending: the cursor into the longer list only moves forward,
      // by exponential then binary search so a short list skips long runs.
      const std::uint32_t* p = list_begin(node);
      const std::uint32_t* last = list_end(node);
      for (std::uint32_t row : out) {
        const std::uint32_t* low = p;
        std::size_t step = 1;
        while (step < static_cast<std::size_t>(last - low) && low[step] < row) {
          low += step;
          step *= 2;
        }
        p = std::lower_bound(low, low + std::min(step, static_cast<std::size_t>(last - low)), row);
        if (p == last) break;
        if (*p == row) out[kept++] = row;
      }
    }
    out.resize(kept);
  }
}

bool RowIndex::any_taker(const int* comb, std::size_t k) const {
  if (k == 0) return rows_ > 0;
  std::vector<int> order;
  if (!order_nodes(comb, k, order)) return false;
  if (k == 1) return true;
  std::vector<const std::uint32_t*> cursor(k);
  for (std::size_t i = 1; i < k; ++i) cursor[i] = list_begin(order[i]);
  for (const std::uint32_t* c = list_begin(order[0]); c != list_end(order[0]); ++c) {
    const std::uint32_t row = *c;
    bool all = true;
    for (std::size_t i = 1; i < k && all; ++i) {
      const int node = order[i];
      if (is_dense(node)) {
        all = (bits(node)[row >> 6] >> (row & 63)) & 1u;
      } else {
        cursor[i] = std::lower_bound(cursor[i], list_end(node), row);
        if (cursor[i] == list_end(node)) return false;
        all = *cursor[i] == row;
      }
    }
    if (all) return true;
  }
  return false;
}

std::uint64_t RowIndex::count_events(const std::vector<std::uint32_t>& rows) const {
  std::uint64_t count = 0;
  for (std::uint32_t r : rows) count += is_event(r) ? 1 : 0;
  return count;
}

RowClosures::RowClosures(const RowIndex& index, Host& host) {
  const std::size_t n_rows = index.n_rows();
  const std::size_t n = index.n_nodes();
  // Each row's closure size into offsets[r + 1], then offsets[r] serves as
  // row r's cursor while the nodes are placed in ascending order, ending at
  // the start of row r + 1; shifting by one restores the starts.
  offsets.assign(n_rows + 1, 0);
  for (std::size_t a = 0; a < n; ++a) {
    if (a % kPollNodes == 0) host.check_interrupt();
    for (const std::uint32_t* r = index.list_begin(static_cast<int>(a));
         r != index.list_end(static_cast<int>(a)); ++r) {
      ++offsets[*r + 1];
    }
  }
  std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
  nodes.resize(offsets.back());
  for (std::size_t a = 0; a < n; ++a) {
    if (a % kPollNodes == 0) host.check_interrupt();
    for (const std::uint32_t* r = index.list_begin(static_cast<int>(a));
         r != index.list_end(static_cast<int>(a)); ++r) {
      nodes[offsets[*r]++] = static_cast<std::uint32_t>(a);
    }
  }
  std::copy_backward(offsets.begin(), offsets.end() - 1, offsets.end());
  offsets[0] = 0;
}

double pair_visits(const RowClosures& closures) {
  double visits = 0;
  for (std::size_t r = 0; r < closures.n_rows(); ++r) {
    const double c = static_cast<double>(closures.end(r) - closures.begin(r));
    visits += c * (c - 1) / 2;
  }
  return visits;
}

namespace {

// Bytes the dense pair counters of all threads may take.
constexpr double kDenseCounterBytes = 64.0 * 1024 * 1024;
// Rows counted between two polls of the host on the dense path.
constexpr std::size_t kDenseChunkRows = std::size_t{1} << 18;
// Pairs handed over at a time: the pairs of this many first nodes.
constexpr std::size_t kFirstNodeBlock = 64;

// Position of pair [a, b], a < b, among the n (n - 1) / 2 pairs ordered by a
// then b.
inline std::size_t triangle_at(std::size_t n, std::size_t a, std::size_t b) {
  return a * (2 * n - a - 1) / 2 + (b - a - 1);
}

// Few nodes: every pair of nodes gets a taker and an event counter in a
// triangular matrix per thread, filled in one pass over the rows' closures
// (each thread a contiguous block of each chunk of rows), summed, and read
// off in pair order. The sums do not depend on the team.
void count_pair_blocks_dense(const RowIndex& index, const RowClosures& closures, Host& host,
                             int team, const std::function<void(const PairBlock&)>& take) {
  const std::size_t n = index.n_nodes();
  const std::size_t n_rows = closures.n_rows();
  const std::size_t cells = n * (n - 1) / 2;
  std::vector<std::vector<std::uint32_t>> takers(static_cast<std::size_t>(team));
  std::vector<std::vector<std::uint32_t>> events(static_cast<std::size_t>(team));
  for (int t = 0; t < team; ++t) {
    takers[static_cast<std::size_t>(t)].assign(cells, 0);
    events[static_cast<std::size_t>(t)].assign(cells, 0);
  }
  // Where the pairs of first node a start, less a + 1, so that pair [a, b]
  // sits at row_base[a] + b.
  std::vector<std::size_t> row_base(n);
  for (std::size_t a = 0; a < n; ++a) row_base[a] = triangle_at(n, a, a + 1) - (a + 1);
  const std::size_t chunks = (n_rows + kDenseChunkRows - 1) / kDenseChunkRows;
  for (std::size_t c = 0; c < chunks; ++c) {
    host.check_interrupt();
    const std::size_t first_row = c * kDenseChunkRows;
    const std::size_t size = std::min(kDenseChunkRows, n_rows - first_row);
#pragma omp parallel for num_threads(team) schedule(static, 1)
    for (int t = 0; t < team; ++t) {
      std::uint32_t* taken = takers[static_cast<std::size_t>(t)].data();
      std::uint32_t* hit = events[static_cast<std::size_t>(t)].data();
      const std::size_t begin = first_row + size * static_cast<std::size_t>(t) / static_cast<std::size_t>(team);
      const std::size_t end = first_row + size * (static_cast<std::size_t>(t) + 1) / static_cast<std::size_t>(team);
      for (std::size_t r = begin; r < end; ++r) {
        const std::uint32_t* last = closures.end(r);
        const bool event = index.is_event(r);
        for (const std::uint32_t* x = closures.begin(r); x != last; ++x) {
          const std::size_t base = row_base[*x];
          if (event) {
            for (const std::uint32_t* y = x + 1; y != last; ++y) {
              ++taken[base + *y];
              ++hit[base + *y];
            }
          } else {
            for (const std::uint32_t* y = x + 1; y != last; ++y) ++taken[base + *y];
          }
        }
      }
    }
    host.progress(static_cast<double>(first_row + size), static_cast<double>(n_rows));
  }
  for (int t = 1; t < team; ++t) {
    const std::uint32_t* more_takers = takers[static_cast<std::size_t>(t)].data();
    const std::uint32_t* more_events = events[static_cast<std::size_t>(t)].data();
    for (std::size_t i = 0; i < cells; ++i) {
      takers[0][i] += more_takers[i];
      events[0][i] += more_events[i];
    }
  }
  PairBlock pairs;
  for (std::size_t start = 0; start < n; start += kFirstNodeBlock) {
    host.check_interrupt();
    const std::size_t stop = std::min(n, start + kFirstNodeBlock);
    pairs.first.clear();
    pairs.second.clear();
    pairs.takers.clear();
    pairs.events.clear();
    for (std::size_t a = start; a < stop; ++a) {
      for (std::size_t b = a + 1; b < n; ++b) {
        const std::size_t at = row_base[a] + b;
        if (takers[0][at] == 0) continue;
        pairs.first.push_back(static_cast<int>(a));
        pairs.second.push_back(static_cast<int>(b));
        pairs.takers.push_back(takers[0][at]);
        pairs.events.push_back(events[0][at]);
      }
    }
    take(pairs);
  }
}

}  // namespace

void count_pair_blocks(const RowIndex& index, const RowClosures& closures, Host& host,
                       const std::function<void(const PairBlock&)>& take) {
  if (closures.n_rows() != index.n_rows()) fail("The closures and the index describe different tables.");
  const std::size_t n = index.n_nodes();
  struct Entry {
    int second;
    std::uint64_t takers;
    std::uint64_t events;
  };
  // A team only pays off when the count is long: on busy cores a team for a
  // short count costs more than it saves.
  const double visits = pair_visits(closures);
  const int team = visits < kParallelPairVisits ? 1 : std::max(1, team_size(host));
  // Few nodes and many visits: dense counters, when they fit the budget and
  // reading off the matrix costs less than the visits.
  const double cells = n < 2 ? 0.0 : static_cast<double>(n) * static_cast<double>(n - 1) / 2;
  if (n >= 2 && cells * 2 * sizeof(std::uint32_t) * team <= kDenseCounterBytes &&
      cells <= visits) {
    count_pair_blocks_dense(index, closures, host, team, take);
    return;
  }
  // Per thread: counters over second nodes and the ones touched.
  std::vector<std::vector<std::uint64_t>> taker_count(static_cast<std::size_t>(team));
  std::vector<std::vector<std::uint64_t>> event_count(static_cast<std::size_t>(team));
  std::vector<std::vector<int>> touched(static_cast<std::size_t>(team));
  for (int t = 0; t < team; ++t) {
    taker_count[static_cast<std::size_t>(t)].assign(n, 0);
    event_count[static_cast<std::size_t>(t)].assign(n, 0);
  }
  // A row's closure ascends, and one thread meets the row once per node of
  // it in that order: a cursor per row then gives the nodes after the first
  // node without a search. A team searches.
  std::vector<std::uint32_t> next_position;
  if (team == 1) next_position.assign(closures.n_rows(), 0);

  PairBlock pairs;
  std::vector<std::vector<Entry>> block(kFirstNodeBlock);
  for (std::size_t start = 0; start < n; start += kFirstNodeBlock) {
    host.check_interrupt();
    const std::size_t stop = std::min(n, start + kFirstNodeBlock);
    parallel_items(start, stop, team, "The pair counts would not fit in memory.",
                   [&](std::size_t a, int t) {
        std::vector<Entry>& result = block[a - start];
        result.clear();
        std::vector<std::uint64_t>& takers = taker_count[static_cast<std::size_t>(t)];
        std::vector<std::uint64_t>& events = event_count[static_cast<std::size_t>(t)];
        std::vector<int>& seen = touched[static_cast<std::size_t>(t)];
        seen.clear();
        const std::uint32_t first = static_cast<std::uint32_t>(a);
        for (const std::uint32_t* r = index.list_begin(static_cast<int>(a));
             r != index.list_end(static_cast<int>(a)); ++r) {
          const std::uint32_t* c =
              next_position.empty()
                  ? std::upper_bound(closures.begin(*r), closures.end(*r), first)
                  : closures.begin(*r) + ++next_position[*r];
          const std::uint32_t* last = closures.end(*r);
          const std::uint64_t event = index.is_event(*r) ? 1 : 0;
          for (; c != last; ++c) {
            if (takers[*c]++ == 0) seen.push_back(static_cast<int>(*c));
            events[*c] += event;
          }
        }
        result.reserve(seen.size());
        const auto read_off = [&](int b) {
          result.push_back({b, takers[static_cast<std::size_t>(b)], events[static_cast<std::size_t>(b)]});
          takers[static_cast<std::size_t>(b)] = 0;
          events[static_cast<std::size_t>(b)] = 0;
        };
        // Second nodes ascending: read off the counters when they are many
        // for the range, else sort the few touched.
        const std::size_t range = n - a - 1;
        if (seen.size() * 8 >= range) {
          for (std::size_t b = a + 1; b < n; ++b) {
            if (takers[b] != 0) read_off(static_cast<int>(b));
          }
        } else {
          std::sort(seen.begin(), seen.end());
          for (int b : seen) read_off(b);
        }
    });
    pairs.first.clear();
    pairs.second.clear();
    pairs.takers.clear();
    pairs.events.clear();
    for (std::size_t a = start; a < stop; ++a) {
      for (const Entry& e : block[a - start]) {
        pairs.first.push_back(static_cast<int>(a));
        pairs.second.push_back(e.second);
        pairs.takers.push_back(e.takers);
        pairs.events.push_back(e.events);
      }
    }
    take(pairs);
    host.progress(static_cast<double>(stop), static_cast<double>(n));
  }
}

PairCounts count_pairs(const RowIndex& index, const RowClosures& closures, Host& host) {
  const std::size_t n = index.n_nodes();
  PairCounts out;
  out.first_offset.assign(n + 1, 0);
  // Room for the pairs up front (at most every pair of nodes, and at most the
  // visits), capped so a huge table grows as it goes instead.
  const double node_pairs = n < 2 ? 0.0 : static_cast<double>(n) * static_cast<double>(n - 1) / 2;
  const std::size_t room = static_cast<std::size_t>(
      std::min({pair_visits(closures), node_pairs, static_cast<double>(std::size_t{1} << 22)}));
  out.first.reserve(room);
  out.second.reserve(room);
  out.takers.reserve(room);
  out.events.reserve(room);
  count_pair_blocks(index, closures, host, [&out](const PairBlock& block) {
    out.first.insert(out.first.end(), block.first.begin(), block.first.end());
    out.second.insert(out.second.end(), block.second.begin(), block.second.end());
    out.takers.insert(out.takers.end(), block.takers.begin(), block.takers.end());
    out.events.insert(out.events.end(), block.events.begin(), block.events.end());
    for (int a : block.first) ++out.first_offset[static_cast<std::size_t>(a) + 1];
  });
  std::partial_sum(out.first_offset.begin(), out.first_offset.end(), out.first_offset.begin());
  return out;
}

std::vector<std::uint64_t> recount_pair_events(const PairCounts& pairs, const RowClosures& closures,
                                               const std::vector<std::uint32_t>& event_rows,
                                               Host& host) {
  std::vector<std::uint64_t> events(pairs.first.size(), 0);
  for (std::size_t i = 0; i < event_rows.size(); ++i) {
    if (i % 4096 == 0) host.check_interrupt();
    const std::size_t r = event_rows[i];
    if (r >= closures.n_rows()) fail(format("Event row %.0f is not a row of the table.", static_cast<double>(r)));
    for_each_row_pair(pairs, closures, r, [&](std::size_t pair) { ++events[pair]; });
  }
  return events;
}

}  // namespace mirvane
