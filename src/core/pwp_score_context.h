// Precomputed state of the PWP Rao score test (stratified Cox model with Efron
// ties and fixed nuisance covariates) and the evaluation of one combination.
#pragma once

#include <Rcpp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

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

class PWPScoreContext {
 public:
  PWPScoreContext(const PatientData<int>& data, const Rcpp::List& context);

  // Ascending analysis rows that take the combination.
  std::vector<int> covered_rows(const Solution& solution) const;
  // Distinct patients among `rows`; uses the scratch marks.
  std::uint64_t count_covered_patients(const std::vector<int>& rows) const;
  PWPScoreResult compute(const Solution& solution) const;

  std::size_t event_time_groups() const { return sum_inv_den.size(); }
  std::size_t nuisance_covariates() const { return n_covariates; }

 private:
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
  std::vector<std::vector<int>> node_rows;
  std::vector<std::size_t> stratum_group_begin;
  std::vector<std::size_t> stratum_group_end;
  std::vector<int> row_risk_group;
  std::vector<int> row_event_group;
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
