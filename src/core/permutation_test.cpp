#include "core/permutation_test.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <numeric>

#include "core/error.h"
#include "core/machine_memory.h"
#include "core/random_draws.h"
#include "core/thread_policy.h"

namespace mirvane {

namespace {

// Scores by taker count and event count, each computed once and only on the
// calling thread (the score functions reach the host's distribution
// functions). Each taker count keeps a contiguous range of event counts;
// parallel passes only read the table and report what they miss.
class ScoreTable {
 public:
  ScoreTable(ScoreType type, std::uint64_t n_rows, std::uint64_t n_events,
             std::vector<std::uint64_t> takers)
      : type_(type), n_rows_(n_rows), n_events_(n_events), takers_(std::move(takers)),
        ranges_(takers_.size()), zero_(takers_.size()) {
    for (std::size_t c = 0; c < takers_.size(); ++c) {
      zero_[c] = compute(c, 0);
      if (!(zero_[c] == zero_[0])) uniform_zero_ = false;
    }
  }

  std::uint64_t takers(std::size_t c) const { return takers_[c]; }
  // The score of a pair without events.
  double zero(std::size_t c) const { return zero_[c]; }
  // Whether every taker count scores no events alike and no score computed
  // so far lies below that (or is NaN): then a pair's score is the zero
  // score or more whatever its events.
  bool zero_is_floor() const { return uniform_zero_ && floor_holds_; }
  double common_zero() const { return zero_.empty() ? 0.0 : zero_[0]; }

  bool find(std::size_t c, std::uint64_t events, double& value) const {
    const Range& r = ranges_[c];
    const std::uint64_t i = events - r.low;  // wraps below the range
    if (i >= r.values.size()) return false;
    value = r.values[i];
    return true;
  }

  // Computes the missing scores of count c for events lo .. hi, clipped to
  // what a pair of that many takers can have.
  void cover(std::size_t c, std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t t = takers_[c];
    const std::uint64_t non_events = n_rows_ - n_events_;
    lo = std::max(lo, t > non_events ? t - non_events : std::uint64_t{0});
    hi = std::min(hi, std::min(t, n_events_));
    if (lo > hi) return;
    Range& r = ranges_[c];
    if (r.values.empty()) {
      r.low = lo;
      for (std::uint64_t e = lo; e <= hi; ++e) r.values.push_back(compute(c, e));
      return;
    }
    if (lo < r.low) {
      std::vector<double> front;
      for (std::uint64_t e = lo; e < r.low; ++e) front.push_back(compute(c, e));
      r.values.insert(r.values.begin(), front.begin(), front.end());
      r.low = lo;
    }
    while (r.low + r.values.size() <= hi) r.values.push_back(compute(c, r.low + r.values.size()));
  }

  double score(std::size_t c, std::uint64_t events) {
    cover(c, events, events);
    double value = 0.0;
    if (!find(c, events, value)) fail("A pair has more events than the table allows.");
    return value;
  }

 private:
  struct Range {
    std::uint64_t low = 0;
    std::vector<double> values;
  };
  double compute(std::size_t c, std::uint64_t events) {
    const double value = score_from_counts(type_, n_rows_, n_events_, takers_[c], events).score;
    if (events > 0 && !(value >= zero_[c])) floor_holds_ = false;
    return value;
  }
  ScoreType type_;
  std::uint64_t n_rows_, n_events_;
  std::vector<std::uint64_t> takers_;
  std::vector<Range> ranges_;
  std::vector<double> zero_;
  bool uniform_zero_ = true;
  bool floor_holds_ = true;
};

}  // namespace

namespace {

// The slot of every pair by its two nodes, when that table fits.
RowSlots slots_by_pair(const PairCounts& pairs, const std::vector<std::uint32_t>& position,
                       std::size_t n_nodes, double memory_limit) {
  RowSlots out;
  const double bytes = static_cast<double>(n_nodes) * static_cast<double>(n_nodes) *
                       sizeof(std::uint32_t);
  if (n_nodes == 0 || bytes > memory_limit) return out;
  try {
    out.by_pair.assign(n_nodes * n_nodes, 0);
  } catch (const std::bad_alloc&) {
    return RowSlots();
  }
  out.n_nodes = n_nodes;
  for (std::size_t a = 0; a < n_nodes; ++a) {
    std::uint32_t* line = out.by_pair.data() + a * n_nodes;
    for (std::uint64_t k = pairs.first_offset[a]; k < pairs.first_offset[a + 1]; ++k) {
      line[pairs.second[k]] = position[k];
    }
  }
  return out;
}

}  // namespace

// Filled one first node at a time: the node's pairs are spread over a table
// by second node, so each row that takes the node finds its pairs' slots by
// lookup, written where the row's pairs with that first node lie.
RowSlots row_slots(const PairCounts& pairs, const RowClosures& closures,
                   const std::vector<std::uint32_t>& position, double total, double memory_limit,
                   int team, Host& host) {
  RowSlots out;
  const std::size_t n_rows = closures.n_rows();
  const std::size_t n_nodes = pairs.first_offset.empty() ? 0 : pairs.first_offset.size() - 1;
  std::uint64_t entries = 0;
  for (std::size_t r = 0; r < n_rows; ++r) entries += static_cast<std::uint64_t>(closures.end(r) - closures.begin(r));
  // Besides the lists: the row offsets, each node's rows and places, and
  // the threads' lookup tables.
  const double other_bytes = (n_rows + 1.0) * sizeof(std::uint64_t) +
                             static_cast<double>(entries) * 2 * sizeof(std::uint32_t) +
                             (n_nodes + 1.0) * sizeof(std::uint64_t) +
                             static_cast<double>(team) * n_nodes * sizeof(std::uint32_t);
  std::size_t listed = n_rows;
  RowSlots table;
  if (total * sizeof(std::uint32_t) + other_bytes > memory_limit) {
    // Too many for every row: the table by pair, and the lists of as many
    // first rows as fit beside it.
    table = slots_by_pair(pairs, position, n_nodes, memory_limit);
    if (!table.by_pair_built()) return table;
    double room = memory_limit - other_bytes -
                  static_cast<double>(table.by_pair.size()) * sizeof(std::uint32_t);
    listed = 0;
    for (; listed < n_rows; ++listed) {
      const double c = static_cast<double>(closures.end(listed) - closures.begin(listed));
      room -= c * (c - 1) / 2 * sizeof(std::uint32_t);
      if (room < 0) break;
    }
    if (listed == 0) return table;
  }
  // Per node, the listed rows taking it and the node's place in each row's
  // closure.
  std::vector<std::uint64_t> node_start(n_nodes + 1, 0);
  std::vector<std::uint32_t, UninitializedAllocator<std::uint32_t>> node_row, node_place;
  std::vector<std::vector<std::uint32_t>> slot_of;
  try {
    out.offsets.resize(n_rows + 1);
    out.offsets[0] = 0;
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::uint64_t c =
          r < listed ? static_cast<std::uint64_t>(closures.end(r) - closures.begin(r)) : 0;
      out.offsets[r + 1] = out.offsets[r] + c * (c - 1) / 2;
      if (r >= listed) continue;
      for (const std::uint32_t* x = closures.begin(r); x != closures.end(r); ++x) ++node_start[*x + 1];
    }
    out.slots.resize(out.offsets[n_rows]);
    for (std::size_t v = 0; v < n_nodes; ++v) node_start[v + 1] += node_start[v];
    node_row.resize(node_start[n_nodes]);
    node_place.resize(node_start[n_nodes]);
    slot_of.assign(static_cast<std::size_t>(team), std::vector<std::uint32_t>(n_nodes));
  } catch (const std::bad_alloc&) {
    out = RowSlots();
    node_row = node_place = decltype(node_row)();
    slot_of.clear();
    return table.by_pair_built() ? table : slots_by_pair(pairs, position, n_nodes, memory_limit);
  }
  out.listed_rows = listed;
  out.by_pair = std::move(table.by_pair);
  out.n_nodes = table.n_nodes;
  {
    std::vector<std::uint64_t> cursor(node_start.begin(), node_start.end() - 1);
    for (std::size_t r = 0; r < listed; ++r) {
      if (r % (1 << 16) == 0) host.check_interrupt();
      std::uint32_t place = 0;
      for (const std::uint32_t* x = closures.begin(r); x != closures.end(r); ++x, ++place) {
        const std::uint64_t at = cursor[*x]++;
        node_row[at] = static_cast<std::uint32_t>(r);
        node_place[at] = place;
      }
    }
  }
  constexpr std::size_t kNodeBlock = 256;
  for (std::size_t start = 0; start < n_nodes; start += kNodeBlock) {
    host.check_interrupt();
    const std::ptrdiff_t stop = static_cast<std::ptrdiff_t>(std::min(n_nodes, start + kNodeBlock));
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
    for (std::ptrdiff_t x = static_cast<std::ptrdiff_t>(start); x < stop; ++x) {
      int t = 0;
#ifdef _OPENMP
      t = omp_get_thread_num();
#endif
      std::uint32_t* slot = slot_of[static_cast<std::size_t>(t)].data();
      for (std::uint64_t k = pairs.first_offset[static_cast<std::size_t>(x)];
           k < pairs.first_offset[static_cast<std::size_t>(x) + 1]; ++k) {
        slot[pairs.second[k]] = position[k];
      }
      for (std::uint64_t at = node_start[static_cast<std::size_t>(x)];
           at < node_start[static_cast<std::size_t>(x) + 1]; ++at) {
        const std::size_t r = node_row[at];
        const std::uint64_t i = node_place[at];
        const std::uint64_t c = static_cast<std::uint64_t>(closures.end(r) - closures.begin(r));
        // Row r's pairs come by first node: before node i of its closure lie
        // i (c - 1) - i (i - 1) / 2 of them.
        std::uint32_t* out_slot = out.slots.data() + out.offsets[r] + i * (c - 1) - i * (i - 1) / 2;
        for (const std::uint32_t* y = closures.begin(r) + i + 1; y != closures.end(r); ++y) {
          *out_slot++ = slot[*y];
        }
      }
    }
  }
  return out;
}

void draw_event_rows(Engine& rng, std::vector<std::uint32_t>& rows, std::size_t n_events,
                     std::vector<std::uint32_t>& out) {
  // The first n_events places of a partial Fisher-Yates shuffle (it stays
  // uniform from any arrangement). The places to swap with are drawn a few
  // steps ahead, in the same order, so that each is fetched before its swap.
  const std::size_t n_rows = rows.size();
  constexpr std::size_t kAhead = 8;
  std::size_t ahead[kAhead];
  for (std::size_t i = 0; i < std::min(kAhead, n_events); ++i) {
    ahead[i] = draw_int<std::size_t>(rng, i, n_rows - 1);
    __builtin_prefetch(rows.data() + ahead[i], 1);
  }
  for (std::size_t i = 0; i < n_events; ++i) {
    const std::size_t j = ahead[i % kAhead];
    if (i + kAhead < n_events) {
      const std::size_t next = draw_int<std::size_t>(rng, i + kAhead, n_rows - 1);
      ahead[i % kAhead] = next;
      __builtin_prefetch(rows.data() + next, 1);
    }
    std::swap(rows[i], rows[j]);
  }
  std::copy(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n_events), out.begin());
}

void max_t_p_values(const std::vector<double>& score, const std::vector<std::size_t>& order,
                    const std::vector<double>& null_max, const std::vector<std::uint64_t>& exceed,
                    std::vector<double>& p_adjusted, std::vector<double>& p_stepdown) {
  const std::size_t m = order.size();
  const double denominator = static_cast<double>(null_max.size()) + 1.0;
  std::vector<double> sorted_max(null_max);
  std::sort(sorted_max.begin(), sorted_max.end());
  p_adjusted.assign(score.size(), std::numeric_limits<double>::quiet_NaN());
  p_stepdown.assign(score.size(), std::numeric_limits<double>::quiet_NaN());
  double previous = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t i = order[j];
    const std::size_t at_least = static_cast<std::size_t>(
        sorted_max.end() - std::lower_bound(sorted_max.begin(), sorted_max.end(), score[i]));
    p_adjusted[i] = (1.0 + static_cast<double>(at_least)) / denominator;
    // Step-down p-values never fall below those of higher-scoring pairs.
    previous = std::max(previous, (1.0 + static_cast<double>(exceed[j])) / denominator);
    p_stepdown[i] = previous;
  }
}

namespace {

// Positions [first, last] where a permutation's running maximum reaches the
// observed score.
struct Span {
  std::uint32_t first, last;
};

struct Miss {
  std::uint32_t count;
  std::uint32_t events;
};

// One thread's scratch space; events and both bitsets are left cleared after
// each permutation.
struct Workspace {
  // Events per position modulo 2^16 (half the memory 32-bit counters would
  // have the increments wander over); a counter that wraps to zero adds its
  // position to `wrapped`, once per 2^16 events.
  std::vector<std::uint16_t> events;
  std::vector<std::uint32_t> wrapped;
  std::vector<std::uint64_t> touched;      // positions with events
  std::vector<std::uint64_t> event_rows;   // rows that are events
  std::vector<std::uint32_t> sorted_rows;  // the same, ascending
  std::vector<std::uint32_t> exceed_diff;  // differences of the step-down counts, modulo 2^32
  std::vector<Span> spans;
  std::vector<Miss> misses;
};

// Everything a permutation reads, fixed for the run.
struct PermutationData {
  const PairCounts& pairs;
  const RowClosures& closures;
  const RowSlots& slots;
  const std::vector<std::uint32_t>& position;  // pair -> position
  const std::vector<std::uint32_t>& count;     // position -> taker count index
  const std::vector<double>& observed;         // position -> observed score, non-increasing
};

inline void add_span(std::vector<Span>& spans, std::size_t first, std::size_t last) {
  spans.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)});
}

// Counts and scores one permutation's event rows. Returns false, with the
// scores it lacks appended to w.misses, when the table misses some; otherwise
// adds its step-down counts to w.exceed_diff and stores its largest score.
// `sparse`: the pairs without events all score table.common_zero(), the
// least score there is, so only the pairs with events are visited.
bool run_permutation(const PermutationData& d, const ScoreTable& table, bool sparse,
                     const std::vector<std::uint32_t>& rows, Workspace& w, double& maximum) {
  std::uint16_t* events = w.events.data();
  for (std::uint32_t r : rows) w.event_rows[r >> 6] |= std::uint64_t{1} << (r & 63);
  std::uint64_t* touched = w.touched.data();
  const auto add = [&](std::uint32_t s) {
    if (++events[s] == 0) w.wrapped.push_back(s);
    touched[s >> 6] |= std::uint64_t{1} << (s & 63);
  };
  // Rows in ascending order, so the slot lists are read front to back.
  std::vector<std::uint32_t>& sorted = w.sorted_rows;
  sorted.clear();
  for (std::size_t word = 0; word < w.event_rows.size(); ++word) {
    std::uint64_t bits = w.event_rows[word];
    w.event_rows[word] = 0;
    while (bits != 0) {
      sorted.push_back(static_cast<std::uint32_t>(word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))));
      bits &= bits - 1;
    }
  }
  const std::size_t n_sorted = sorted.size();
  // The rows with a slot list come first.
  const std::size_t n_listed = static_cast<std::size_t>(
      std::lower_bound(sorted.begin(), sorted.end(), d.slots.listed_rows) - sorted.begin());
  if (n_listed > 0) {
    // A large table's event rows lie far apart, so each row's slot list and
    // the counters it names would be a wait on memory: the slot lists are
    // fetched kAhead rows ahead and the counters kAhead / 2 rows ahead.
    constexpr std::size_t kAhead = 16;
    constexpr std::size_t kLineSlots = 64 / sizeof(std::uint32_t);
    const std::uint32_t* slots = d.slots.slots.data();
    const std::uint64_t* offsets = d.slots.offsets.data();
    for (std::size_t i = 0; i < n_listed; ++i) {
      if (i + kAhead < n_listed) {
        const std::size_t r = sorted[i + kAhead];
        for (std::uint64_t at = offsets[r]; at < offsets[r + 1]; at += kLineSlots) {
          __builtin_prefetch(slots + at);
        }
      }
      if (i + kAhead / 2 < n_listed) {
        const std::size_t r = sorted[i + kAhead / 2];
        for (std::uint64_t at = offsets[r]; at < offsets[r + 1]; ++at) {
          __builtin_prefetch(events + slots[at], 1);
        }
      }
      const std::size_t r = sorted[i];
      for (std::uint64_t at = offsets[r]; at < offsets[r + 1]; ++at) add(slots[at]);
    }
  }
  if (n_listed < n_sorted && d.slots.by_pair_built()) {
    // The same wait on memory, twice over: each pair's slot is read from the
    // table by pair, then its counter. The slots of a row kAhead rows ahead
    // and the counters of a row kAhead / 2 rows ahead are fetched.
    constexpr std::size_t kAhead = 16;
    const std::uint32_t* table = d.slots.by_pair.data();
    const std::size_t n_nodes = d.slots.n_nodes;
    const auto each_line = [&](std::size_t r, auto&& f) {
      for (const std::uint32_t* x = d.closures.begin(r); x != d.closures.end(r); ++x) {
        f(table + static_cast<std::size_t>(*x) * n_nodes, x + 1, d.closures.end(r));
      }
    };
    for (std::size_t i = n_listed; i < n_sorted; ++i) {
      if (i + kAhead < n_sorted) {
        each_line(sorted[i + kAhead], [](const std::uint32_t* line, const std::uint32_t* y,
                                         const std::uint32_t* end) {
          for (; y != end; ++y) __builtin_prefetch(line + *y);
        });
      }
      if (i + kAhead / 2 < n_sorted) {
        each_line(sorted[i + kAhead / 2], [&](const std::uint32_t* line, const std::uint32_t* y,
                                              const std::uint32_t* end) {
          for (; y != end; ++y) __builtin_prefetch(events + line[*y], 1);
        });
      }
      each_line(sorted[i], [&](const std::uint32_t* line, const std::uint32_t* y,
                               const std::uint32_t* end) {
        for (; y != end; ++y) add(line[*y]);
      });
    }
  } else {
    for (std::size_t i = n_listed; i < n_sorted; ++i) {
      for_each_row_slot(d.slots, d.pairs, d.closures, d.position, sorted[i], add);
    }
  }

  // Both walks below visit positions in descending order: so are the
  // wrapped ones read, to restore the counts beyond 16 bits.
  std::sort(w.wrapped.begin(), w.wrapped.end(), std::greater<std::uint32_t>());
  std::size_t next_wrap = 0;
  const auto events_at = [&](std::size_t j) {
    std::uint32_t e = events[j];
    events[j] = 0;
    for (; next_wrap < w.wrapped.size() && w.wrapped[next_wrap] == j; ++next_wrap) e += 1u << 16;
    return e;
  };
  const std::size_t m = d.observed.size();
  const double* observed = d.observed.data();
  const std::uint32_t* count = d.count.data();
  w.spans.clear();
  bool complete = true;
  double running = -std::numeric_limits<double>::infinity();
  if (sparse) {
    // The running maximum from the lowest observed score up is constant
    // between the pairs with events that raise it; on each such stretch the
    // positions whose observed score it reaches form a tail.
    running = table.common_zero();
    std::size_t high = m - 1;
    const auto close = [&](std::size_t low, std::size_t top, double value) {
      const std::size_t from = static_cast<std::size_t>(
          std::partition_point(observed, observed + m, [value](double o) { return o > value; }) -
          observed);
      if (std::max(low, from) <= top) add_span(w.spans, std::max(low, from), top);
    };
    for (std::size_t word = w.touched.size(); word-- > 0;) {
      std::uint64_t bits = touched[word];
      touched[word] = 0;
      while (bits != 0) {
        const int bit = 63 - __builtin_clzll(bits);
        bits &= ~(std::uint64_t{1} << bit);
        const std::size_t j = word * 64 + static_cast<std::size_t>(bit);
        const std::uint32_t e = events_at(j);
        double score = 0.0;
        if (!table.find(count[j], e, score)) {
          w.misses.push_back({count[j], e});
          complete = false;
          continue;
        }
        if (running < score) {
          if (j + 1 <= high) close(j + 1, high, running);
          high = j;
          running = score;
        }
      }
    }
    if (complete) close(0, high, running);
  } else {
    // Successive maxima from the lowest observed score up, pair by pair.
    std::fill(w.touched.begin(), w.touched.end(), std::uint64_t{0});
    for (std::size_t j = m; j-- > 0;) {
      const std::uint32_t e = events_at(j);
      double score = table.zero(count[j]);
      if (e > 0) {
        if (!table.find(count[j], e, score)) {
          w.misses.push_back({count[j], e});
          complete = false;
          continue;
        }
      }
      if (running < score) running = score;
      if (running >= observed[j]) {
        if (!w.spans.empty() && w.spans.back().first == j + 1) {
          w.spans.back().first = static_cast<std::uint32_t>(j);
        } else {
          add_span(w.spans, j, j);
        }
      }
    }
  }
  w.wrapped.clear();
  if (!complete) return false;
  for (const Span& s : w.spans) {
    ++w.exceed_diff[s.first];
    --w.exceed_diff[static_cast<std::size_t>(s.last) + 1];
  }
  maximum = running;
  return true;
}

// Score ranges a permutation's event counts reach in all but the rarest
// draws: under permutation a pair's events follow the hypergeometric law of
// its taker count, so its mean plus or minus `spread` standard deviations.
void cover_likely_events(ScoreTable& table, std::size_t n_counts, std::uint64_t n_pairs,
                         std::uint64_t n_rows, std::uint64_t n_events, double spread) {
  // A permutation that misses a score is counted twice, so with many pairs
  // the spread grows until about one permutation in a hundred would miss one
  // if every pair had events: under a normal tail a pair lies above z
  // standard deviations with probability erfc(z / sqrt 2) / 2, and as often
  // below.
  const double target = 0.01 / (2.0 * static_cast<double>(std::max<std::uint64_t>(n_pairs, 1)));
  double low = spread, high = 40;
  if (0.5 * std::erfc(spread / std::sqrt(2.0)) > target) {
    for (int i = 0; i < 60; ++i) {
      const double mid = 0.5 * (low + high);
      (0.5 * std::erfc(mid / std::sqrt(2.0)) > target ? low : high) = mid;
    }
    spread = high;
  }
  const double n = static_cast<double>(n_rows);
  const double p = static_cast<double>(n_events) / n;
  // Few takers: the tail is far heavier than a normal one, and every event
  // count is cheap to cover.
  constexpr std::uint64_t kAllEvents = 256;
  for (std::size_t c = 0; c < n_counts; ++c) {
    if (table.takers(c) <= kAllEvents) {
      table.cover(c, 0, table.takers(c));
      continue;
    }
    const double t = static_cast<double>(table.takers(c));
    const double mean = t * p;
    const double sd = n > 1 ? std::sqrt(t * p * (1 - p) * (n - t) / (n - 1)) : 0.0;
    const double lo = std::max(0.0, std::floor(mean - spread * sd));
    const double hi = std::ceil(mean + spread * sd);
    table.cover(c, static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi));
  }
}

// Workspaces of `team` threads for `m` pairs and `n_rows` rows.
std::vector<Workspace> make_workspaces(int team, std::size_t m, std::size_t n_rows) {
  std::vector<Workspace> work(static_cast<std::size_t>(team));
  for (Workspace& w : work) {
    w.events.assign(m, 0);
    w.touched.assign((m + 63) / 64, 0);
    w.event_rows.assign((n_rows + 63) / 64, 0);
    w.exceed_diff.assign(m + 1, 0);
  }
  return work;
}

// The observed side of the test: each pair's score, the pairs ranked by it
// (highest first, ties in pair order; a pair's rank is its position in every
// permutation's counts) and the score table the permutations read.
struct PermutationPlan {
  explicit PermutationPlan(ScoreTable scores) : table(std::move(scores)) {}
  ScoreTable table;
  std::vector<double> score;             // per pair
  std::vector<std::size_t> order;        // position -> pair
  std::vector<std::uint32_t> position;   // pair -> position
  std::vector<std::uint32_t> count;      // position -> taker count index
  std::vector<double> observed;          // position -> observed score, non-increasing
  bool observed_nan = false;
};

PermutationPlan plan_permutations(const PairCounts& pairs, std::uint64_t n_rows,
                                  std::uint64_t n_events, ScoreType type, double likely_spread) {
  const std::size_t m = pairs.first.size();
  // Each pair's taker count as an index into the score table.
  std::vector<std::uint64_t> distinct(pairs.takers);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::uint32_t> count_of(m);
  for (std::size_t i = 0; i < m; ++i) {
    count_of[i] = static_cast<std::uint32_t>(
        std::lower_bound(distinct.begin(), distinct.end(), pairs.takers[i]) - distinct.begin());
  }
  const std::size_t n_counts = distinct.size();
  PermutationPlan plan(ScoreTable(type, n_rows, n_events, std::move(distinct)));

  plan.score.resize(m);
  for (std::size_t i = 0; i < m; ++i) plan.score[i] = plan.table.score(count_of[i], pairs.events[i]);
  plan.order.resize(m);
  std::iota(plan.order.begin(), plan.order.end(), std::size_t{0});
  std::stable_sort(plan.order.begin(), plan.order.end(),
                   [&](std::size_t a, std::size_t b) { return plan.score[a] > plan.score[b]; });
  plan.position.resize(m);
  plan.count.resize(m);
  plan.observed.resize(m);
  for (std::size_t j = 0; j < m; ++j) {
    plan.position[plan.order[j]] = static_cast<std::uint32_t>(j);
    plan.count[j] = count_of[plan.order[j]];
    plan.observed[j] = plan.score[plan.order[j]];
    if (std::isnan(plan.observed[j])) plan.observed_nan = true;
  }
  if (m > 0 && n_events > 0 && likely_spread > 0) {
    cover_likely_events(plan.table, n_counts, m, n_rows, n_events, likely_spread);
  }
  return plan;
}

// Counts and scores the permutations whose event rows are rows[0 .. size),
// storing each one's largest score in maximum[k]. Permutations whose scores
// the table lacks run again once the calling thread has computed them; the
// second time they find every score.
void count_block(const PermutationData& data, ScoreTable& table, bool visit_only_events,
                 bool observed_nan, int team, std::vector<Workspace>& work,
                 const std::vector<std::vector<std::uint32_t>>& rows, std::size_t size,
                 double* maximum, std::vector<std::size_t>& pending, std::vector<char>& done) {
  const std::size_t m = data.observed.size();
  pending.resize(size);
  std::iota(pending.begin(), pending.end(), std::size_t{0});
  for (int round = 0; !pending.empty(); ++round) {
    if (round == 2) fail("The permutation test's score table missed scores it had computed.");
    const bool sparse = visit_only_events && table.zero_is_floor() && !observed_nan && m > 0;
    parallel_items(0, pending.size(), team, "The permutation counts would not fit in memory.",
                   [&](std::size_t k, int t) {
                     const std::size_t p = pending[k];
                     Workspace& w = work[static_cast<std::size_t>(t)];
                     done[p] = run_permutation(data, table, sparse, rows[p], w, maximum[p]);
                   });
    for (Workspace& w : work) {
      for (const Miss& miss : w.misses) table.cover(miss.count, miss.events, miss.events);
      w.misses.clear();
    }
    std::size_t kept = 0;
    for (std::size_t p : pending) {
      if (!done[p]) pending[kept++] = p;
    }
    pending.resize(kept);
  }
}

// Step-down counts by position: the threads' differences summed (modulo
// 2^32, exact since there are fewer permutations), then accumulated.
std::vector<std::uint64_t> exceed_counts(const std::vector<Workspace>& work, std::size_t m) {
  std::vector<std::uint64_t> exceed(m, 0);
  std::uint32_t level = 0;
  for (std::size_t j = 0; j < m; ++j) {
    for (const Workspace& w : work) level += w.exceed_diff[j];
    exceed[j] = level;
  }
  return exceed;
}

}  // namespace

PairPermutationTest permute_pairs(const PairCounts& pairs, const RowClosures& closures,
                                  std::uint64_t n_events, ScoreType type,
                                  std::size_t permutations, int seed, Host& host,
                                  const PermutationLayout& layout) {
  if (type != HYPERGEOMETRIC && type != RELATIVE_RISK) {
    fail("The permutation test supports only the binary scores (\"hypergeometric\" and "
         "\"relative_risk\") for now.");
  }
  const std::size_t n_rows = closures.n_rows();
  const std::size_t m = pairs.first.size();
  if (n_events > n_rows) fail("The table has more events than rows.");
  if (m >= std::numeric_limits<std::uint32_t>::max()) fail("Too many observed pairs to permute.");

  PermutationPlan plan = plan_permutations(pairs, n_rows, n_events, type, layout.likely_spread);

  const int max_team = std::max(1, team_size(host));
  const double visits = pair_visits(closures);
  const double slot_memory = layout.slot_memory < 0 ? physical_memory_bytes() / 4 : layout.slot_memory;
  const RowSlots slots = row_slots(pairs, closures, plan.position, visits, slot_memory,
                                   visits >= layout.parallel_work ? max_team : 1, host);
  const PermutationData data{pairs, closures, slots, plan.position, plan.count, plan.observed};
  const BlockLayout blocks =
      block_layout(visits, n_rows, n_events, static_cast<double>(m) / 8,
                   slots.any(),
                   permutations, max_team, layout.parallel_work);

  std::vector<Workspace> work = make_workspaces(blocks.team, m, n_rows);
  std::vector<std::vector<std::uint32_t>> block_rows(blocks.block,
                                                     std::vector<std::uint32_t>(n_events));
  std::vector<std::size_t> pending;
  std::vector<char> done(blocks.block);

  PairPermutationTest out;
  Engine rng;
  seed_engine(rng, seed);
  std::vector<std::uint32_t> rows(n_rows);
  std::iota(rows.begin(), rows.end(), std::uint32_t{0});
  out.null_max.assign(permutations, 0.0);
  for (std::size_t start = 0; start < permutations; start += blocks.block) {
    host.check_interrupt();
    const std::size_t size = std::min(blocks.block, permutations - start);
    for (std::size_t k = 0; k < size; ++k) draw_event_rows(rng, rows, n_events, block_rows[k]);
    count_block(data, plan.table, layout.visit_only_events, plan.observed_nan, blocks.team,
                work, block_rows, size, out.null_max.data() + start, pending, done);
    host.progress(static_cast<double>(start + size), static_cast<double>(permutations));
  }

  max_t_p_values(plan.score, plan.order, out.null_max, exceed_counts(work, m), out.p_adjusted,
                 out.p_stepdown);
  out.score = std::move(plan.score);
  out.ranking = std::move(plan.order);
  return out;
}

BlockLayout block_layout(double visits, std::size_t n_rows, std::uint64_t n_events,
                         double pair_work, bool slots_built, std::size_t permutations,
                         int max_team, double parallel_work) {
  const double per_permutation =
      (n_rows > 0 ? visits * static_cast<double>(n_events) / static_cast<double>(n_rows) : 0.0) *
          (slots_built ? 1.0 : 8.0) +
      pair_work + 1;
  constexpr double kBlockWork = 3e7;
  constexpr double kBlockRowsBytes = 256.0 * 1024 * 1024;
  const double rows_fit = kBlockRowsBytes / (4.0 * static_cast<double>(n_events) + 1);
  std::size_t block = static_cast<std::size_t>(
      std::min(256.0, std::max(1.0, std::min(kBlockWork / per_permutation, rows_fit))));
  // Large tables: a block of one permutation would leave every thread but one
  // idle, so a block holds a permutation per thread when their rows fit.
  block = std::max(block, static_cast<std::size_t>(std::max(
                              1.0, std::min(static_cast<double>(max_team), rows_fit))));
  block = std::min(block, std::max<std::size_t>(permutations, 1));
  const int team = block > 1 && per_permutation * static_cast<double>(block) >= parallel_work
                       ? static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(max_team), block))
                       : 1;
  return {block, team};
}

struct SummedPairTest::State {
  explicit State(PermutationPlan p) : plan(std::move(p)) {}
  PermutationPlan plan;
  std::vector<double> null_max;
  std::vector<std::uint64_t> exceed;  // by position
  // Differences of the step-down counts of add_touched(), by position.
  std::vector<std::int64_t> exceed_diff;
  std::vector<std::pair<std::uint32_t, double>> visited;  // position, score
};

SummedPairTest::SummedPairTest(const PairCounts& pairs, std::uint64_t n_rows,
                               std::uint64_t n_events, ScoreType type) {
  if (type != HYPERGEOMETRIC && type != RELATIVE_RISK) {
    fail("The permutation test supports only the binary scores (\"hypergeometric\" and "
         "\"relative_risk\") for now.");
  }
  if (n_events > n_rows) fail("The table has more events than rows.");
  if (pairs.first.size() >= std::numeric_limits<std::uint32_t>::max()) {
    fail("Too many observed pairs to permute.");
  }
  state_ = std::make_unique<State>(
      plan_permutations(pairs, n_rows, n_events, type, PermutationLayout().likely_spread));
  state_->exceed.assign(pairs.first.size(), 0);
  state_->exceed_diff.assign(pairs.first.size() + 1, 0);
}

SummedPairTest::~SummedPairTest() = default;

std::size_t SummedPairTest::n_pairs() const { return state_->plan.order.size(); }

void SummedPairTest::add(const int* events) {
  // Successive maxima from the lowest observed score up, as a permutation
  // that visits every pair finds them.
  PermutationPlan& plan = state_->plan;
  const std::size_t m = plan.order.size();
  double running = -std::numeric_limits<double>::infinity();
  for (std::size_t j = m; j-- > 0;) {
    const int e = events[plan.order[j]];
    if (e < 0) fail("A permutation's event count is negative.");
    const double score = plan.table.score(plan.count[j], static_cast<std::uint64_t>(e));
    if (running < score) running = score;
    if (running >= plan.observed[j]) ++state_->exceed[j];
  }
  state_->null_max.push_back(running);
}

void SummedPairTest::add_touched(const std::vector<std::uint32_t>& touched, const int* events) {
  PermutationPlan& plan = state_->plan;
  const std::size_t m = plan.order.size();
  std::vector<std::pair<std::uint32_t, double>>& visited = state_->visited;
  visited.clear();
  for (std::uint32_t i : touched) {
    if (i >= m) fail("A touched pair lies outside the pairs.");
    const int e = events[i];
    if (e < 0) fail("A permutation's event count is negative.");
    const std::uint32_t j = plan.position[i];
    visited.emplace_back(j, plan.table.score(plan.count[j], static_cast<std::uint64_t>(e)));
  }
  // Every pair left out scores the common score of no events; when no score
  // lies below it, the running maximum from the lowest observed score up
  // changes only at the pairs visited. Otherwise every pair is walked.
  if (!plan.table.zero_is_floor() || plan.observed_nan || m == 0) {
    add(events);
    return;
  }
  std::sort(visited.begin(), visited.end(),
            [](const std::pair<std::uint32_t, double>& a, const std::pair<std::uint32_t, double>& b) {
              return a.first > b.first;
            });
  const double* observed = plan.observed.data();
  std::vector<std::int64_t>& diff = state_->exceed_diff;
  // Positions low .. high share the running maximum `value`: those whose
  // observed score it reaches form a tail.
  const auto close = [&](std::size_t low, std::size_t high, double value) {
    const std::size_t from = static_cast<std::size_t>(
        std::partition_point(observed, observed + m, [value](double o) { return o > value; }) -
        observed);
    const std::size_t start = std::max(low, from);
    if (start <= high) {
      ++diff[start];
      --diff[high + 1];
    }
  };
  double running = plan.table.common_zero();
  std::size_t high = m - 1;
  for (const auto& v : visited) {
    if (running < v.second) {
      if (v.first + 1 <= high) close(v.first + 1, high, running);
      high = v.first;
      running = v.second;
    }
  }
  close(0, high, running);
  state_->null_max.push_back(running);
}

PairPermutationTest SummedPairTest::finish() {
  PermutationPlan& plan = state_->plan;
  std::int64_t level = 0;
  for (std::size_t j = 0; j < state_->exceed.size(); ++j) {
    level += state_->exceed_diff[j];
    state_->exceed[j] += static_cast<std::uint64_t>(level);
  }
  std::fill(state_->exceed_diff.begin(), state_->exceed_diff.end(), 0);
  PairPermutationTest out;
  out.null_max = state_->null_max;
  max_t_p_values(plan.score, plan.order, out.null_max, state_->exceed, out.p_adjusted,
                 out.p_stepdown);
  out.score = plan.score;
  out.ranking = plan.order;
  return out;
}

}  // namespace mirvane
