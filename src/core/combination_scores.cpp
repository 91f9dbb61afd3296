/*
 * Scores combinations of tree nodes by two routes. A listed combination goes through
 * given_combination_score in blocks: the loop fills result and error slots, then the calling
 * thread reads them in list order and either raises an error or passes the result on. Extensions
 * of base combinations come from screen_extensions first; their score is then computed from the
 * screen's counts when the score type allows it, or by scoring base plus node afresh when it does
 * not. Both routes prepare the row index, and the rank table where it is needed, before the first
 * score.
 */
#include "core/combination_scores.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <exception>
#include <string>

#include "core/error.h"
#include "core/row_index.h"
#include "core/thread_policy.h"

namespace mirvane {

namespace {

// These scores need only the row and event totals of the table and the takers and events of the
// combination, so no rank table is prepared for them.
bool scored_from_counts(ScoreType type) { return type == HYPERGEOMETRIC || type == RELATIVE_RISK; }

}  // namespace

template <typename T>
void score_combinations(const PatientData<T>& data, ScoreType type,
                        const std::vector<Solution>& solutions, Host& host,
                        const std::function<void(std::size_t, ScoreStatsResult&)>& take) {
  // The index and rank table are built here, on the main thread, before any
  // scoring thread reads them.
  data.row_index(host);
  if (!scored_from_counts(type)) data.rank_table();
  // A residuals or bootstrap score is a large task on its own; the others are
  // cheap, so only long blocks of them are split across threads.
  const bool heavy = type == RESIDUALS || type == BOOTSTRAP;
  // The block length bounds how many results are held at once and how long the host goes unpolled:
  // 600 hypergeometric solutions run as blocks of 256, 256 and 88.
  const std::size_t kBlock = type == BOOTSTRAP ? 8 : heavy ? 64 : 256;
  const std::size_t kParallelBlock = heavy ? 2 : 32;
#ifdef _OPENMP
  const int team = team_size(host);
#endif
  std::vector<ScoreStatsResult> results(std::min(kBlock, solutions.size()));
  std::vector<std::string> errors(results.size());
  for (std::size_t start = 0; start < solutions.size(); start += kBlock) {
    host.check_interrupt();
    const std::size_t length = std::min(kBlock, solutions.size() - start);
    std::fill(errors.begin(), errors.end(), std::string());
    const long long n_block = static_cast<long long>(length);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (length >= kParallelBlock && team > 1)
#endif
    for (long long b = 0; b < n_block; ++b) {
      const std::size_t i = static_cast<std::size_t>(b);
      // An exception may not leave the body of an OpenMP loop, so its text is kept in the slot of
      // its iteration and raised after the loop.
      try {
        results[i] = given_combination_score(data, type, solutions[start + i]);
      } catch (const std::exception& e) {
        errors[i] = e.what();
        // An empty text means success to the loop below, so a failure without a message is given
        // one.
        if (errors[i].empty()) errors[i] = "Scoring failed.";
      }
    }
    for (std::size_t i = 0; i < length; ++i) {
      // Results ahead of the failure have already been handed over: if slot 5 failed, take() has
      // received slots 0 to 4 of this block.
      if (!errors[i].empty()) fail(errors[i]);
      take(start + i, results[i]);
    }
  }
}

template <typename T>
ScoredExtensions score_extensions(const PatientData<T>& data,
                                  const std::vector<std::vector<int>>& bases, ScoreType type,
                                  std::uint64_t min_takers, Host& host) {
  const bool from_counts = scored_from_counts(type);
  const RowIndex& index = data.row_index(host);
  if (!from_counts) data.rank_table();
  const TreeBounds bounds(data.get_tree().upper_bound);
  const RowClosures closures(index, host);
  ScoredExtensions out;
  out.found = screen_extensions(index, closures, bounds, bases, min_takers, host);
  const ScreenExtensions& found = out.found;
  // Both vectors run parallel to `found`: entry i belongs to bases[found.base[i]] plus
  // found.node[i].
  out.score.resize(found.size());
  out.counted.resize(found.size());
  std::vector<int> nodes;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (from_counts) {
      const ScoreResult r = score_from_counts(type, index.n_rows(), index.n_events(),
                                              found.takers[i], found.events[i]);
      out.score[i] = r.score;
      out.counted[i] = static_cast<double>(found.takers[i]);
    } else {
      if (i % 256 == 0) host.check_interrupt();
      nodes = bases[found.base[i]];
      // The new node goes last whatever its value, so the list given to Solution need not be
      // ascending.
      nodes.push_back(found.node[i]);
      const ScoreStatsResult r = given_combination_score(data, type, Solution(nodes));
      out.score[i] = r.score;
      out.counted[i] = static_cast<double>(r.n_takers);
    }
  }
  return out;
}

// The template bodies are in this source file, so callers elsewhere can link only against the
// element types instantiated here, int and double.
template void score_combinations(const PatientData<int>&, ScoreType, const std::vector<Solution>&,
                                 Host&,
                                 const std::function<void(std::size_t, ScoreStatsResult&)>&);
template void score_combinations(const PatientData<double>&, ScoreType,
                                 const std::vector<Solution>&, Host&,
                                 const std::function<void(std::size_t, ScoreStatsResult&)>&);
template ScoredExtensions score_extensions(const PatientData<int>&,
                                           const std::vector<std::vector<int>>&, ScoreType,
                                           std::uint64_t, Host&);
template ScoredExtensions score_extensions(const PatientData<double>&,
                                           const std::vector<std::vector<int>>&, ScoreType,
                                           std::uint64_t, Host&);

}  // namespace mirvane
