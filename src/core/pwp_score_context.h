// Precomputed state of the PWP Rao score test (stratified Cox model with Efron
// ties and fixed nuisance covariates) and the evaluation of one combination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/host.h"
#include "core/patient_data.h"
#include "core/solution.h"

namespace mirvane {

struct PWPScoreResult {
  bool eligible = false;
  double fitness = 0.0;
  double signed_z = 0.0;
  double rao_chisq = 0.0;
  double p_value_model_based = 1.0;
  double score_u = 0.0;
  double efficient_information = 0.0;
  std::uint64_t covered_intervals = 0;
  std::uint64_t covered_patients = 0;
  std::uint64_t covered_events = 0;
};

// The model inputs, one entry per analysis row: interval end time, event
// status, stratum, the fitted risk weight exp(linear predictor) and the
// nuisance design row; then the nuisance covariates' variance matrix and the
// eligibility options. Matrices are row-major with their own dimensions.
// Without `start` a row is at risk at the event times t <= time of its
// stratum (gap time); with it, at those with start < t <= time (counting
// process).
struct PWPInputs {
  std::vector<double> time;
  std::optional<std::vector<double>> start;
  std::vector<int> status;
  std::vector<int> strata;
  std::vector<double> risk;
  std::size_t x_rows = 0;
  std::size_t x_cols = 0;
  std::vector<double> x;
  std::size_t variance_rows = 0;
  std::size_t variance_cols = 0;
  std::vector<double> nuisance_variance;
  bool positive_only = true;
  std::size_t min_covered_patients = 1;
  std::size_t min_covered_events = 1;
};

class PWPScoreContext {
 public:
  // Validates the inputs against the table, builds the table's node-to-rows
  // index if it has none yet, then precomputes patients, event-time groups
  // and the Efron sums, polling the host as it goes. Build it on the main
  // thread: the index is built on first use.
  PWPScoreContext(const PatientData<int>& data, PWPInputs inputs, Host& host);

  // Ascending analysis rows that take the combination.
  std::vector<int> covered_rows(const Solution& solution) const;
  // Distinct patients among `rows`; uses the scratch marks.
  std::uint64_t count_covered_patients(const std::vector<int>& rows) const;
  PWPScoreResult compute(const Solution& solution) const;

  std::size_t event_time_groups() const { return sum_inv_den.size(); }
  std::size_t nuisance_covariates() const { return n_covariates; }

 private:
  void check_inputs(const PWPInputs& inputs) const;
  void attach_row_index(Host& host);
  void assign_patients(Host& host);
  // Per event-time group: the risk-set sums of the weights (s0) and weighted
  // covariates (s1z), the same over the group's events only, and its events.
  struct GroupSums {
    std::vector<double> s0, s0e, s1z, s1ze;
    std::vector<std::size_t> n_events;
  };
  GroupSums build_event_groups(const std::vector<double>& time,
                               const std::optional<std::vector<double>>& start,
                               const std::vector<int>& strata, Host& host);
  void compute_efron_sums(const GroupSums& sums);

  const PatientData<int>* data;
  std::size_t n_rows = 0;
  std::size_t n_covariates = 0;
  bool positive_only = true;
  std::size_t min_covered_patients = 1;
  std::size_t min_covered_events = 1;
  std::vector<double> risk;
  std::vector<double> x;
  std::vector<double> nuisance_variance;
  std::vector<int> status;
  const RowIndex* index = nullptr;  // owned by the table
  std::vector<std::size_t> stratum_group_begin;
  std::vector<std::size_t> stratum_group_end;
  std::vector<int> row_risk_group;
  std::vector<int> row_event_group;
  // The last group of the row's stratum not after its start, or -1: the risk
  // set sums drop the row from there on down.
  std::vector<int> row_entry_group;
  std::vector<double> sum_inv_den;
  std::vector<double> sum_a_inv_den;
  std::vector<double> sum_inv_den2;
  std::vector<double> sum_a_inv_den2;
  std::vector<double> sum_a2_inv_den2;
  std::vector<double> sum_z_inv_den2;
  std::vector<double> sum_a_z_inv_den2;
  std::vector<std::size_t> row_patient;
  mutable std::vector<std::uint32_t> patient_mark;
  mutable std::uint32_t mark_stamp = 0;
};

}  // namespace mirvane
