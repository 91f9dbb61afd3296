// Scores of many combinations on one patient table: combinations a caller
// lists, and the extensions the combination screen finds. Both build the
// table's index through the caller's host and poll it between blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/combination_screen.h"
#include "core/host.h"
#include "core/patient_data.h"
#include "core/score_functions.h"
#include "core/solution.h"

namespace mirvane {

// Scores every solution with given_combination_score and hands each result to
// `take(i, result)` on the calling thread, in list order. Solutions are scored
// in blocks; a block runs in parallel (team_size(host) threads) when it is
// long enough to pay for a team. A failure is raised after its block, the
// first in list order, so results and messages never depend on the team.
template <typename T>
void score_combinations(const PatientData<T>& data, ScoreType type,
                        const std::vector<Solution>& solutions, Host& host,
                        const std::function<void(std::size_t, ScoreStatsResult&)>& take);

// The screen's extensions of `bases` (see screen_extensions) with the score of
// each: the binary scores from the counts, the others from the extension's
// takers. `counted` is the taker count as the score counts it: rows, or
// patients for the scores built on ids.
struct ScoredExtensions {
  ScreenExtensions found;
  std::vector<double> score;
  std::vector<double> counted;
};

template <typename T>
ScoredExtensions score_extensions(const PatientData<T>& data,
                                  const std::vector<std::vector<int>>& bases, ScoreType type,
                                  std::uint64_t min_takers, Host& host);

}  // namespace mirvane
