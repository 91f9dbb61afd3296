// Score types, score records, the row-level score functions and the dispatch
// from a score type to a score function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/patient_data.h"
#include "core/solution.h"

namespace mirvane {

enum ScoreType : std::int32_t {
  HYPERGEOMETRIC = 0,
  RELATIVE_RISK = 1,
  WILCOXON = 2,
  COMPOSITE = 3,
  RESIDUALS = 4,
  BOOTSTRAP = 5,
  PWP_RAO = 6
};

// "Unknown score type: '<text>'. Use one of ..." for any other string.
ScoreType parse_score_type(const std::string& text);

struct ScoreResult {
  double score = 0.0;
  std::uint64_t n_takers = 0;
  std::uint64_t n_taker_events = 0;
};

struct ScoreStatsResult {
  double score = 0.0;
  std::uint64_t n_takers = 0;
  std::uint64_t n_taker_events = 0;
  std::vector<double> values;
};

template <typename T>
class ScoreFunctions {
 public:
  static ScoreResult compute_hypergeometric_with_data(const PatientData<T>& data,
                                                      const Solution& solution);
  static ScoreResult compute_wilcoxon_risk_with_data(const PatientData<T>& data,
                                                     const Solution& solution);
  static ScoreStatsResult compute_wilcoxon_risk_with_stats(const PatientData<T>& data,
                                                           const Solution& solution);
  static ScoreResult compute_multifactor_risk_QT_with_data(const PatientData<T>& data,
                                                           const Solution& solution);
  static ScoreStatsResult compute_multifactor_risk_QT_with_stats(const PatientData<T>& data,
                                                                 const Solution& solution);
  static ScoreStatsResult compute_residuals_risk_with_stats(const PatientData<T>& data,
                                                            const Solution& solution);
  static ScoreStatsResult compute_residuals_risk_bootstrap_with_stats(
      const PatientData<T>& data, const Solution& solution);
};

// Every score reads its takers from the table's node-to-rows index and runs
// on the calling thread; build the index (PatientData::row_index(host))
// before scoring from several threads.
//
// Relative risk of takers against non-takers. The one
// implementation used by both engines and by the scoring of given combinations.
template <typename T>
ScoreResult compute_relative_risk(const PatientData<T>& data, const Solution& solution);

// The hypergeometric score and the relative risk from a table's row and
// event counts and a combination's taker and event counts.
ScoreResult hypergeometric_from_counts(std::uint64_t n_rows, std::uint64_t events,
                                       std::uint64_t takers, std::uint64_t taker_events);
ScoreResult relative_risk_from_counts(std::uint64_t n_rows, std::uint64_t events,
                                      std::uint64_t takers, std::uint64_t taker_events);
// The one of the two that `type` names, as the row-scan score functions give
// it; fails for a score that does not count events.
ScoreResult score_from_counts(ScoreType type, std::uint64_t n_rows, std::uint64_t events,
                              std::uint64_t takers, std::uint64_t taker_events);

class PWPScoreContext;

// Engine dispatch shared by the MCMC sampler and the genetic algorithm:
// "Unknown score type" for a stored value above 6 or for BOOTSTRAP, and "PWP Rao
// scoring requires a PWP score context." when the context is missing.
template <typename T>
ScoreResult engine_score(const PatientData<T>& data, std::int32_t score_type,
                         const PWPScoreContext* pwp_context, const Solution& solution);

// Dispatch for scoring given combinations: a 0/1 target serves the
// hypergeometric score and the relative risk ("Unknown score type" otherwise),
// a continuous target the Wilcoxon, composite, residuals and bootstrap scores
// ("Wrong score type" otherwise). Scalar scores come back with empty values.
ScoreStatsResult given_combination_score(const PatientData<int>& data, ScoreType score_type,
                                         const Solution& solution);
ScoreStatsResult given_combination_score(const PatientData<double>& data, ScoreType score_type,
                                         const Solution& solution);

}  // namespace mirvane
