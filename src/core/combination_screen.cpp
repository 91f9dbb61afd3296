/*
 * Counts the takers and events of the one-node extensions of each base combination and keeps those
 * that pass the threshold and the overlap tests. Bases are first checked and entered in a position
 * map, then handled in blocks: each thread tallies into its own node-sized arrays, writes the kept
 * extensions to the slot of its base and zeroes the counts it touched. The slots are then appended
 * in base order, so the output does not depend on which thread did what. The position map keeps a
 * combination reachable from several bases from being listed twice.
 */
#include "core/combination_screen.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/thread_policy.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace mirvane {

namespace {

// Row-closure visits below which the screen stays on the calling thread: on
// busy cores a team for a short screen costs more than it saves.
constexpr double kParallelScreenVisits = 2e7;
constexpr std::size_t kBlock = 32;

// The hash depends on the order of the nodes, as vector equality does, so a combination is found
// only when it is looked up in ascending order, the form in which bases are stored.
struct NodesHash {
  std::size_t operator()(const std::vector<int>& v) const {
    std::size_t h = v.size();
    for (int x : v) h ^= std::hash<int>()(x) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

using BasePositions = std::unordered_map<std::vector<int>, std::uint32_t, NodesHash>;

// Whether node c lies in the subtree of a node of `base` or has one in its own.
bool nested_with(const TreeBounds& tree, const std::vector<int>& base, int c) {
  for (int b : base) {
    // This relies on a subtree being the unbroken range from a node to its upper_bound: if
    // upper_bound(3) is 7, a base holding 3 rules out candidates 3 to 7. The second half tests the
    // same with the roles swapped.
    if ((b <= c && c <= tree.upper_bound(b)) || (c <= b && b <= tree.upper_bound(c))) return true;
  }
  return false;
}

// Whether base + {c} is also base' + {x} for a base' listed before `position`:
// then it was counted there and is left out here.
bool listed_earlier(const BasePositions& positions, const std::vector<int>& base, int c,
                    std::uint32_t position, std::vector<int>& other) {
  if (base.empty()) return false;
  // Each pass drops one base node and adds c. For base {2, 5} and c = 3 the lookups are {3, 5} and
  // {2, 3}; if either is listed before this base, {2, 3, 5} is left out here.
  for (std::size_t drop = 0; drop < base.size(); ++drop) {
    other.clear();
    for (std::size_t i = 0; i < base.size(); ++i) {
      if (i != drop) other.push_back(base[i]);
    }
    // Inserting at the sorted place keeps the key ascending, without which the lookup would miss.
    other.insert(std::upper_bound(other.begin(), other.end(), c), c);
    const auto hit = positions.find(other);
    if (hit != positions.end() && hit->second < position) return true;
  }
  return false;
}

// A kept extension; its base is not stored because the slot that holds the entry implies it.
struct Entry {
  int node;
  std::uint64_t takers;
  std::uint64_t events;
};

}  // namespace

ScreenExtensions screen_extensions(const RowIndex& index, const RowClosures& closures,
                                   const TreeBounds& tree,
                                   const std::vector<std::vector<int>>& bases,
                                   std::uint64_t min_takers, Host& host) {
  if (closures.n_rows() != index.n_rows()) fail("The closures and the index describe different tables.");
  // The count arrays are sized by the tree but indexed by the nodes in the closures, so the sizes
  // must agree.
  if (tree.size() != index.n_nodes()) fail("The tree and the index have different numbers of nodes.");
  // Positions are stored in 32 bits, both in the map and in the output.
  if (bases.size() > static_cast<std::size_t>(UINT32_MAX)) fail("Too many base combinations.");
  const int n = static_cast<int>(tree.size());
  BasePositions positions;
  double visits = 0;
  // The closures of all rows lie end to end, so the distance from the first begin to the last end
  // is their total length: 10 rows with 35 entries give a mean of 3.5.
  double mean_closure = index.n_rows() == 0
                            ? 0
                            : static_cast<double>(closures.end(index.n_rows() - 1) - closures.begin(0)) /
                                  static_cast<double>(index.n_rows());
  for (std::size_t i = 0; i < bases.size(); ++i) {
    const std::vector<int>& base = bases[i];
    for (std::size_t j = 0; j < base.size(); ++j) {
      if (base[j] < 0 || base[j] >= n) {
        fail(format("Base combination %d holds node %d, which is not a node of the tree.",
                    static_cast<int>(i) + 1, base[j]));
      }
      // Strictly ascending order is what the binary search and the map lookups below depend on.
      if (j > 0 && base[j] <= base[j - 1]) {
        fail(format("Base combination %d must hold distinct nodes in ascending order.",
                    static_cast<int>(i) + 1));
      }
    }
    // emplace() leaves an existing key alone, so a repeated base keeps its first position; the
    // repeat test in the loop relies on this.
    positions.emplace(base, static_cast<std::uint32_t>(i));
    // Upper bound of the work: the base's least-taken node's takers.
    double takers = static_cast<double>(index.n_rows());
    // With nodes taken by 40 and 300 rows and a mean closure of 5, the base adds 40 * 5 = 200
    // visits.
    for (int b : base) takers = std::min(takers, static_cast<double>(index.taker_count(b)));
    visits += takers * mean_closure;
  }
  const std::uint64_t floor = std::max<std::uint64_t>(min_takers, 1);
  const int team = visits < kParallelScreenVisits ? 1 : std::max(1, team_size(host));

  std::vector<std::vector<std::uint64_t>> taker_count(static_cast<std::size_t>(team));
  std::vector<std::vector<std::uint64_t>> event_count(static_cast<std::size_t>(team));
  std::vector<std::vector<int>> touched(static_cast<std::size_t>(team));
  std::vector<std::vector<std::uint32_t>> rows(static_cast<std::size_t>(team));
  std::vector<std::vector<int>> scratch(static_cast<std::size_t>(team));
  for (int t = 0; t < team; ++t) {
    // The counts must be all zero whenever a thread starts a base; they are filled once here and
    // afterwards only the touched entries are reset.
    taker_count[static_cast<std::size_t>(t)].assign(static_cast<std::size_t>(n), 0);
    event_count[static_cast<std::size_t>(t)].assign(static_cast<std::size_t>(n), 0);
  }

  ScreenExtensions out;
  std::vector<std::vector<Entry>> block(kBlock);
  const std::size_t n_bases = bases.size();
  for (std::size_t start = 0; start < n_bases; start += kBlock) {
    host.check_interrupt();
    const std::size_t stop = std::min(n_bases, start + kBlock);
    parallel_items(start, stop, team, "The combination screen would not fit in memory.",
                   [&](std::size_t position, int t) {
        std::vector<Entry>& result = block[position - start];
        result.clear();
        const std::vector<int>& base = bases[position];
        std::vector<std::uint64_t>& takers = taker_count[static_cast<std::size_t>(t)];
        std::vector<std::uint64_t>& events = event_count[static_cast<std::size_t>(t)];
        std::vector<int>& seen = touched[static_cast<std::size_t>(t)];
        std::vector<std::uint32_t>& base_rows = rows[static_cast<std::size_t>(t)];
        seen.clear();
        // A repeated base was screened at its first position.
        const bool repeated = positions.find(base)->second != position;
        if (!repeated) index.takers(base.data(), base.size(), base_rows);
        // The takers of an extension are a subset of the base's takers, so a base below the
        // threshold cannot yield one that reaches it.
        if (!repeated && base_rows.size() >= floor) {
          for (std::uint32_t r : base_rows) {
            const std::uint64_t event = index.is_event(r) ? 1 : 0;
            for (const std::uint32_t* c = closures.begin(r); c != closures.end(r); ++c) {
              // A count of zero marks a node not yet met for this base, so each node enters `seen`
              // once.
              if (takers[*c]++ == 0) seen.push_back(static_cast<int>(*c));
              events[*c] += event;
            }
          }
        }
        // Sorting gives the ascending node order within a base that the output promises.
        std::sort(seen.begin(), seen.end());
        for (int c : seen) {
          const std::size_t k = static_cast<std::size_t>(c);
          // The threshold test comes first, so the map lookups, which build a key for each dropped
          // node, run only for candidates that passed the rest.
          if (takers[k] >= floor && !std::binary_search(base.begin(), base.end(), c) &&
              !nested_with(tree, base, c) &&
              !listed_earlier(positions, base, c, static_cast<std::uint32_t>(position),
                              scratch[static_cast<std::size_t>(t)])) {
            result.push_back({c, takers[k], events[k]});
          }
          // Rejected nodes are reset too; a leftover count would inflate the thread's next base
          // and keep the node out of its `seen` list.
          takers[k] = 0;
          events[k] = 0;
        }
    });
    for (std::size_t i = start; i < stop; ++i) {
      for (const Entry& e : block[i - start]) {
        out.base.push_back(static_cast<std::uint32_t>(i));
        out.node.push_back(e.node);
        out.takers.push_back(e.takers);
        out.events.push_back(e.events);
      }
    }
  }
  return out;
}

}  // namespace mirvane
