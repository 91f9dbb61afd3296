#include "core/pwp_score_context.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "core/distributions.h"
#include "core/error.h"
#include "core/patient_marks.h"

namespace mirvane {

namespace {

// Rows between two interrupt polls in the row passes of the build.
constexpr std::size_t kRowsPerPoll = std::size_t{1} << 14;

void check_length(std::size_t length, const char* key, std::size_t n_rows) {
  if (length != n_rows) {
    fail(format("PWP context field '%s' has length %lld; expected %lld.", key,
                static_cast<long long>(length), static_cast<long long>(n_rows)));
  }
}

bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

// Within each stratum, from its last group down to its first, each group's
// value (a block of `width` doubles) becomes the sum of its own and all later
// groups' values: the sums over the risk set of each event time.
void risk_set_sums(std::vector<double>& values, std::size_t width,
                   const std::vector<std::size_t>& begin, const std::vector<std::size_t>& end) {
  for (std::size_t s = 0; s < begin.size(); ++s) {
    if (end[s] - begin[s] < 2) continue;
    for (std::size_t g = end[s] - 1; g-- > begin[s];) {
      for (std::size_t k = 0; k < width; ++k) values[g * width + k] += values[(g + 1) * width + k];
    }
  }
}

}  // namespace

PWPScoreContext::PWPScoreContext(const PatientData<int>& patient_data, PWPInputs inputs,
                                 Host& host)
    : data(&patient_data), n_rows(patient_data.size()) {
  check_inputs(inputs);
  n_covariates = inputs.x_cols;
  positive_only = inputs.positive_only;
  min_covered_patients = inputs.min_covered_patients;
  min_covered_events = inputs.min_covered_events;
  risk = std::move(inputs.risk);
  x = std::move(inputs.x);
  nuisance_variance = std::move(inputs.nuisance_variance);
  status = std::move(inputs.status);

  attach_row_index(host);
  assign_patients(host);
  const GroupSums sums = build_event_groups(inputs.time, inputs.start, inputs.strata, host);
  compute_efron_sums(sums);
}

void PWPScoreContext::check_inputs(const PWPInputs& in) const {
  check_length(in.time.size(), "time", n_rows);
  check_length(in.status.size(), "status", n_rows);
  check_length(in.strata.size(), "strata", n_rows);
  check_length(in.risk.size(), "risk", n_rows);
  if (in.start) check_length(in.start->size(), "start", n_rows);
  if (in.x_rows != n_rows) fail("PWP context matrix 'x' must have one row per analysis row.");
  const std::size_t p = in.x_cols;
  if (in.variance_rows != p || in.variance_cols != p) {
    fail("'nuisance_variance' must be a p by p matrix matching 'x'.");
  }
  if (in.x.size() != n_rows * p || in.nuisance_variance.size() != p * p) {
    fail("PWP context matrices do not hold their stated number of values.");
  }
  for (std::size_t i = 0; i < n_rows; ++i) {
    // An empty interval is named as such even when it ends at time 0.
    if (in.start) {
      const double entry = (*in.start)[i];
      if (!std::isfinite(entry)) fail("PWP start times must be finite.");
      if (std::isfinite(in.time[i]) && !(entry < in.time[i])) {
        fail(format("PWP intervals must satisfy start < time; row %lld has start %g and time %g "
                    "(a zero-length or negative interval).",
                    static_cast<long long>(i) + 1, entry, in.time[i]));
      }
    }
    if (!finite_positive(in.time[i]) || !finite_positive(in.risk[i])) {
      fail("PWP times and risk weights must be finite and positive.");
    }
    if (in.status[i] != 0 && in.status[i] != 1) fail("PWP status must contain only 0 and 1.");
    for (std::size_t k = 0; k < p; ++k) {
      if (!std::isfinite(in.x[i * p + k])) {
        fail("PWP nuisance design matrix contains non-finite values.");
      }
    }
  }
}

// Every held node must lie in the tree; the table's node-to-rows index is
// then built (once per table) to answer which rows take a combination.
void PWPScoreContext::attach_row_index(Host& host) {
  const int n_nodes = static_cast<int>(data->get_tree().size());
  for (std::size_t i = 0; i < n_rows; ++i) {
    for (int v : data->row_nodes(i)) {
      if (v < 0 || v >= n_nodes) {
        fail(format("Patient node index %d is outside [0, %d].", v, n_nodes - 1));
      }
    }
    if ((i + 1) % kRowsPerPoll == 0) host.check_interrupt();
  }
  index = &data->row_index(host);
}

// Patients numbered in order of first appearance of their id.
void PWPScoreContext::assign_patients(Host& host) {
  const std::vector<int>& ids = data->id_values();
  row_patient.resize(n_rows);
  std::unordered_map<int, std::size_t> patient_of_id;
  for (std::size_t i = 0; i < n_rows; ++i) {
    if (i >= ids.size()) fail("An id_column is required by this score.");
    auto inserted = patient_of_id.emplace(ids[i], patient_of_id.size());
    row_patient[i] = inserted.first->second;
    if ((i + 1) % kRowsPerPoll == 0) host.check_interrupt();
  }
  patient_mark.assign(patient_of_id.size(), 0u);
  mark_stamp = 0;
}

// Event-time groups: strata with events in ascending key order, distinct event
// times ascending within each. Each row joins the risk set of the last group
// of its stratum not after its time, and the event group of its own time;
// with a start time it leaves the risk sets again at the last group not after
// its start, so that the suffix sums count it only where start < t <= time.
PWPScoreContext::GroupSums PWPScoreContext::build_event_groups(
    const std::vector<double>& time, const std::optional<std::vector<double>>& start,
    const std::vector<int>& strata, Host& host) {
  std::map<int, std::vector<double>> stratum_times;
  for (std::size_t i = 0; i < n_rows; ++i) {
    if (status[i] == 1) stratum_times[strata[i]].push_back(time[i]);
  }
  if (stratum_times.empty()) fail("The PWP context contains no event.");
  std::map<int, std::size_t> stratum_index;
  std::size_t n_groups = 0;
  for (auto& entry : stratum_times) {
    std::vector<double>& times = entry.second;
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    stratum_index.emplace(entry.first, stratum_group_begin.size());
    stratum_group_begin.push_back(n_groups);
    n_groups += times.size();
    stratum_group_end.push_back(n_groups);
  }
  std::vector<const std::vector<double>*> times_of_stratum;
  for (const auto& entry : stratum_times) times_of_stratum.push_back(&entry.second);

  const std::size_t p = n_covariates;
  GroupSums sums;
  sums.s0.assign(n_groups, 0.0);
  sums.s0e.assign(n_groups, 0.0);
  sums.s1z.assign(n_groups * p, 0.0);
  sums.s1ze.assign(n_groups * p, 0.0);
  sums.n_events.assign(n_groups, 0);
  row_risk_group.assign(n_rows, -1);
  row_event_group.assign(n_rows, -1);
  row_entry_group.assign(n_rows, -1);
  for (std::size_t i = 0; i < n_rows; ++i) {
    if ((i + 1) % kRowsPerPoll == 0) host.check_interrupt();
    auto found_stratum = stratum_index.find(strata[i]);
    if (found_stratum == stratum_index.end()) continue;
    const std::size_t s = found_stratum->second;
    const std::vector<double>& times = *times_of_stratum[s];
    const std::size_t first = stratum_group_begin[s];
    const double t = time[i];
    const double* xi = x.data() + i * p;
    const std::size_t h =
        static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), t) - times.begin());
    const std::size_t h_entry =
        start ? static_cast<std::size_t>(
                    std::upper_bound(times.begin(), times.end(), (*start)[i]) - times.begin())
              : 0;
    // At risk at the stratum's groups h_entry .. h - 1, none when no event
    // time falls inside the interval.
    if (h > h_entry) {
      const std::size_t g = first + h - 1;
      row_risk_group[i] = static_cast<int>(g);
      sums.s0[g] += risk[i];
      for (std::size_t k = 0; k < p; ++k) sums.s1z[g * p + k] += risk[i] * xi[k];
      if (h_entry > 0) {
        const std::size_t ge = first + h_entry - 1;
        row_entry_group[i] = static_cast<int>(ge);
        sums.s0[ge] -= risk[i];
        for (std::size_t k = 0; k < p; ++k) sums.s1z[ge * p + k] -= risk[i] * xi[k];
      }
    }
    if (status[i] == 1) {
      auto at = std::lower_bound(times.begin(), times.end(), t);
      if (at == times.end() || *at != t) fail("Internal error while matching an event time.");
      const std::size_t g = first + static_cast<std::size_t>(at - times.begin());
      row_event_group[i] = static_cast<int>(g);
      sums.s0e[g] += risk[i];
      sums.n_events[g] += 1;
      for (std::size_t k = 0; k < p; ++k) sums.s1ze[g * p + k] += risk[i] * xi[k];
    }
  }
  risk_set_sums(sums.s0, 1, stratum_group_begin, stratum_group_end);
  risk_set_sums(sums.s1z, p, stratum_group_begin, stratum_group_end);
  return sums;
}

// Efron's approximation: the d tied events of a group leave the risk set in
// d equal steps a = l / d.
void PWPScoreContext::compute_efron_sums(const GroupSums& sums) {
  const std::size_t n_groups = sums.s0.size();
  const std::size_t p = n_covariates;
  sum_inv_den.assign(n_groups, 0.0);
  sum_a_inv_den.assign(n_groups, 0.0);
  sum_inv_den2.assign(n_groups, 0.0);
  sum_a_inv_den2.assign(n_groups, 0.0);
  sum_a2_inv_den2.assign(n_groups, 0.0);
  sum_z_inv_den2.assign(n_groups * p, 0.0);
  sum_a_z_inv_den2.assign(n_groups * p, 0.0);
  for (std::size_t g = 0; g < n_groups; ++g) {
    const std::size_t d = sums.n_events[g];
    if (d < 1) fail("Internal PWP event group without events.");
    for (std::size_t l = 0; l < d; ++l) {
      const double a = static_cast<double>(l) / static_cast<double>(d);
      const double den = sums.s0[g] - a * sums.s0e[g];
      if (!std::isfinite(den) || den <= 0) fail("Non-positive Efron denominator in PWP context.");
      const double q = 1.0 / den;
      const double q2 = q * q;
      sum_inv_den[g] += q;
      sum_a_inv_den[g] += a * q;
      sum_inv_den2[g] += q2;
      sum_a_inv_den2[g] += a * q2;
      sum_a2_inv_den2[g] += a * a * q2;
      for (std::size_t k = 0; k < p; ++k) {
        const double w = sums.s1z[g * p + k] - a * sums.s1ze[g * p + k];
        sum_z_inv_den2[g * p + k] += q2 * w;
        sum_a_z_inv_den2[g * p + k] += a * q2 * w;
      }
    }
  }
}

std::vector<int> PWPScoreContext::covered_rows(const Solution& solution) const {
  const std::vector<int>& nodes = solution.get_nodes();
  const long long n_nodes = static_cast<long long>(index->n_nodes());
  std::vector<int> rows;
  // The index takes an empty combination as "every row"; here it covers none.
  if (nodes.empty()) return rows;
  // Nodes are checked up to the first one no row takes, which settles the answer.
  for (int c : nodes) {
    if (c < 0 || c >= n_nodes) fail("Solution node index is outside the tree.");
    if (index->taker_count(c) == 0) return rows;
  }
  std::vector<std::uint32_t> takers;
  index->takers(nodes.data(), nodes.size(), takers);
  rows.assign(takers.begin(), takers.end());
  return rows;
}

std::uint64_t PWPScoreContext::count_covered_patients(const std::vector<int>& rows) const {
  for (int r : rows) {
    if (r < 0 || static_cast<std::size_t>(r) >= n_rows) {
      fail("Row index is outside the analysis rows.");
    }
  }
  return count_distinct_marked(rows, row_patient, patient_mark, mark_stamp);
}

PWPScoreResult PWPScoreContext::compute(const Solution& solution) const {
  PWPScoreResult result;
  const std::vector<int> rows = covered_rows(solution);
  result.covered_intervals = rows.size();
  if (rows.empty()) return result;
  result.covered_patients = count_covered_patients(rows);

  const std::size_t n_groups = sum_inv_den.size();
  const std::size_t p = n_covariates;
  std::vector<double> e(n_groups, 0.0), f(n_groups, 0.0), events(n_groups, 0.0);
  std::vector<double> ez(n_groups * p, 0.0), fz(n_groups * p, 0.0);
  for (int u : rows) {
    const double r = risk[u];
    const double* xu = x.data() + static_cast<std::size_t>(u) * p;
    const int g = row_risk_group[u];
    if (g >= 0) {
      e[g] += r;
      for (std::size_t k = 0; k < p; ++k) ez[g * p + k] += r * xu[k];
      const int entry = row_entry_group[u];
      if (entry >= 0) {
        e[entry] -= r;
        for (std::size_t k = 0; k < p; ++k) ez[entry * p + k] -= r * xu[k];
      }
    }
    const int ev = row_event_group[u];
    if (ev >= 0) {
      events[ev] += 1.0;
      f[ev] += r;
      for (std::size_t k = 0; k < p; ++k) fz[ev * p + k] += r * xu[k];
      result.covered_events += 1;
    }
  }
  risk_set_sums(e, 1, stratum_group_begin, stratum_group_end);
  risk_set_sums(ez, p, stratum_group_begin, stratum_group_end);

  double u_score = 0.0;
  double info = 0.0;
  std::vector<double> w(p, 0.0);
  for (std::size_t g = 0; g < n_groups; ++g) {
    const double expected = sum_inv_den[g] * e[g] - sum_a_inv_den[g] * f[g];
    u_score += events[g] - expected;
    info += expected - (sum_a2_inv_den2[g] * f[g] * f[g] + sum_inv_den2[g] * e[g] * e[g] -
                        2.0 * sum_a_inv_den2[g] * e[g] * f[g]);
    for (std::size_t k = 0; k < p; ++k) {
      w[k] += sum_inv_den[g] * ez[g * p + k] - sum_a_inv_den[g] * fz[g * p + k] -
              sum_z_inv_den2[g * p + k] * e[g] + sum_a_z_inv_den2[g * p + k] * f[g];
    }
  }
  // The nuisance covariates take their share of the indicator's information.
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t k = 0; k < p; ++k) info -= nuisance_variance[j * p + k] * w[j] * w[k];
  }
  result.score_u = u_score;
  result.efficient_information = info;
  if (!std::isfinite(info) || info <= 1e-12) return result;

  const double z = u_score / std::sqrt(info);
  result.signed_z = z;
  result.rao_chisq = z * z;
  result.p_value_model_based = dist::pchisq(z * z, 1.0, false, false);
  if (result.covered_patients >= min_covered_patients &&
      result.covered_events >= min_covered_events) {
    result.eligible = true;
    result.fitness = (positive_only && !(z > 0)) ? 0.0 : z;
  }
  return result;
}

}  // namespace mirvane
