#include "core/pwp_score_context.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "r_argument_decoding.h"
#include "core/patient_marks.h"

namespace mirvane {

namespace {

// First element of `list` whose name is exactly `key`, or nullptr.
SEXP find_element(const Rcpp::List& list, const char* key) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (Rf_isNull(names)) return nullptr;
  const R_xlen_t n = Rf_xlength(list);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), key) == 0) return VECTOR_ELT(list, i);
  }
  return nullptr;
}

// A count option: read as a double and truncated; negative, non-finite and
// unrepresentable values are refused rather than wrapped.
std::size_t read_count_option(SEXP value, const char* key) {
  const double v = Rcpp::as<double>(value);
  if (!std::isfinite(v) || v < 0 || v >= 18446744073709551616.0) {
    Rcpp::stop("PWP context field '%s' must be a finite non-negative count.", key);
  }
  return static_cast<std::size_t>(v);
}

void check_length(R_xlen_t length, const char* key, std::size_t n_rows) {
  if (static_cast<std::size_t>(length) != n_rows) {
    Rcpp::stop("PWP context field '%s' has length %i; expected %i.", key,
               static_cast<long long>(length), static_cast<long long>(n_rows));
  }
}

bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

// Row-major copy of an R (column-major) matrix.
std::vector<double> row_major(const Rcpp::NumericMatrix& m) {
  const std::size_t rows = static_cast<std::size_t>(m.nrow());
  const std::size_t cols = static_cast<std::size_t>(m.ncol());
  std::vector<double> out(rows * cols);
  const double* src = m.begin();
  for (std::size_t j = 0; j < cols; ++j) {
    for (std::size_t i = 0; i < rows; ++i) out[i * cols + j] = src[j * rows + i];
  }
  return out;
}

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

PWPScoreContext::PWPScoreContext(const PatientData<int>& patient_data,
                                 const Rcpp::List& context)
    : data(&patient_data), n_rows(patient_data.size()) {
  static const char* const required[] = {"time", "status", "strata",
                                         "risk", "x",      "nuisance_variance"};
  SEXP found[6];
  for (int k = 0; k < 6; ++k) {
    found[k] = find_element(context, required[k]);
    if (found[k] == nullptr) Rcpp::stop("Incomplete PWP score context.");
  }

  Rcpp::NumericVector time_in = Rcpp::as<Rcpp::NumericVector>(found[0]);
  const std::vector<int> status_in = read_int_values(found[1]);
  const std::vector<int> strata_in = read_int_values(found[2]);
  Rcpp::NumericVector risk_in = Rcpp::as<Rcpp::NumericVector>(found[3]);
  Rcpp::NumericMatrix x_in(found[4]);
  Rcpp::NumericMatrix variance_in(found[5]);
  if (SEXP v = find_element(context, "positive_only")) positive_only = Rcpp::as<bool>(v);
  if (SEXP v = find_element(context, "min_covered_patients")) {
    min_covered_patients = read_count_option(v, "min_covered_patients");
  }
  if (SEXP v = find_element(context, "min_covered_events")) {
    min_covered_events = read_count_option(v, "min_covered_events");
  }

  check_length(time_in.size(), "time", n_rows);
  check_length(static_cast<R_xlen_t>(status_in.size()), "status", n_rows);
  check_length(static_cast<R_xlen_t>(strata_in.size()), "strata", n_rows);
  check_length(risk_in.size(), "risk", n_rows);

  if (static_cast<std::size_t>(x_in.nrow()) != n_rows) {
    Rcpp::stop("PWP context matrix 'x' must have one row per analysis row.");
  }
  n_covariates = static_cast<std::size_t>(x_in.ncol());
  if (static_cast<std::size_t>(variance_in.nrow()) != n_covariates ||
      static_cast<std::size_t>(variance_in.ncol()) != n_covariates) {
    Rcpp::stop("'nuisance_variance' must be a p by p matrix matching 'x'.");
  }
  x = row_major(x_in);
  nuisance_variance = row_major(variance_in);
  const std::size_t p = n_covariates;

  for (std::size_t i = 0; i < n_rows; ++i) {
    if (!finite_positive(time_in[i]) || !finite_positive(risk_in[i])) {
      Rcpp::stop("PWP times and risk weights must be finite and positive.");
    }
    if (status_in[i] != 0 && status_in[i] != 1) {
      Rcpp::stop("PWP status must contain only 0 and 1.");
    }
    for (std::size_t k = 0; k < p; ++k) {
      if (!std::isfinite(x[i * p + k])) {
        Rcpp::stop("PWP nuisance design matrix contains non-finite values.");
      }
    }
  }
  risk.assign(risk_in.begin(), risk_in.end());
  status.assign(status_in.begin(), status_in.end());

  const tree_structure& tree = patient_data.get_tree();
  if (!tree.father_computed) Rcpp::stop("Father of the tree has not been computed.");

  // The nodes whose subtree holds node v, by the tree's upper bounds (the one
  // coverage rule): v itself and its ancestors, ascending. Built only for the
  // nodes that some row holds, by a sweep that keeps the subtrees open at v,
  // so a deep tree costs what the rows need rather than nodes times depth.
  const int n_nodes = static_cast<int>(tree.size());
  std::vector<char> held_by_a_row(static_cast<std::size_t>(n_nodes), 0);
  for (std::size_t i = 0; i < n_rows; ++i) {
    for (int v : patient_data.row_nodes(i)) {
      if (v < 0 || v >= n_nodes) {
        Rcpp::stop("Patient node index %i is outside [0, %i].", v, n_nodes - 1);
      }
      held_by_a_row[v] = 1;
    }
  }
  std::vector<std::vector<int>> closing_at(static_cast<std::size_t>(n_nodes));
  for (int c = 0; c < n_nodes; ++c) closing_at[tree.upper_bound[c]].push_back(c);
  std::vector<std::vector<int>> covering(static_cast<std::size_t>(n_nodes));
  std::set<int> open;
  for (int v = 0; v < n_nodes; ++v) {
    open.insert(v);
    if (held_by_a_row[v]) covering[v].assign(open.begin(), open.end());
    for (int c : closing_at[v]) open.erase(c);
  }
  node_rows.assign(static_cast<std::size_t>(n_nodes), std::vector<int>());
  std::vector<int> held;
  for (std::size_t i = 0; i < n_rows; ++i) {
    held.clear();
    for (int v : patient_data.row_nodes(i)) {
      held.insert(held.end(), covering[v].begin(), covering[v].end());
    }
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    for (int c : held) node_rows[c].push_back(static_cast<int>(i));
  }

  const std::vector<int>& ids = patient_data.id_values();
  row_patient.resize(n_rows);
  std::unordered_map<int, std::size_t> patient_of_id;
  for (std::size_t i = 0; i < n_rows; ++i) {
    if (i >= ids.size()) Rcpp::stop("An id_column is required by this score.");
    auto inserted = patient_of_id.emplace(ids[i], patient_of_id.size());
    row_patient[i] = inserted.first->second;
  }
  patient_mark.assign(patient_of_id.size(), 0u);
  mark_stamp = 0;

  // Event-time groups: strata with events in ascending key order, distinct
  // event times ascending within each.
  std::map<int, std::vector<double>> stratum_times;
  for (std::size_t i = 0; i < n_rows; ++i) {
    if (status[i] == 1) stratum_times[strata_in[i]].push_back(time_in[i]);
  }
  if (stratum_times.empty()) Rcpp::stop("The PWP context contains no event.");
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

  std::vector<double> s0(n_groups, 0.0), s0e(n_groups, 0.0);
  std::vector<double> s1z(n_groups * p, 0.0), s1ze(n_groups * p, 0.0);
  std::vector<std::size_t> n_events(n_groups, 0);
  row_risk_group.assign(n_rows, -1);
  row_event_group.assign(n_rows, -1);
  for (std::size_t i = 0; i < n_rows; ++i) {
    auto found_stratum = stratum_index.find(strata_in[i]);
    if (found_stratum == stratum_index.end()) continue;
    const std::size_t s = found_stratum->second;
    const std::vector<double>& times = *times_of_stratum[s];
    const std::size_t first = stratum_group_begin[s];
    const double t = time_in[i];
    const double* xi = x.data() + i * p;
    const std::size_t h =
        static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), t) - times.begin());
    if (h > 0) {
      const std::size_t g = first + h - 1;
      row_risk_group[i] = static_cast<int>(g);
      s0[g] += risk[i];
      for (std::size_t k = 0; k < p; ++k) s1z[g * p + k] += risk[i] * xi[k];
    }
    if (status[i] == 1) {
      auto at = std::lower_bound(times.begin(), times.end(), t);
      if (at == times.end() || *at != t) Rcpp::stop("Internal error while matching an event time.");
      const std::size_t g = first + static_cast<std::size_t>(at - times.begin());
      row_event_group[i] = static_cast<int>(g);
      s0e[g] += risk[i];
      n_events[g] += 1;
      for (std::size_t k = 0; k < p; ++k) s1ze[g * p + k] += risk[i] * xi[k];
    }
  }
  risk_set_sums(s0, 1, stratum_group_begin, stratum_group_end);
  risk_set_sums(s1z, p, stratum_group_begin, stratum_group_end);

  // Efron's approximation: the d tied events of a group leave the risk set in
  // d equal steps a = l / d.
  sum_inv_den.assign(n_groups, 0.0);
  sum_a_inv_den.assign(n_groups, 0.0);
  sum_inv_den2.assign(n_groups, 0.0);
  sum_a_inv_den2.assign(n_groups, 0.0);
  sum_a2_inv_den2.assign(n_groups, 0.0);
  sum_z_inv_den2.assign(n_groups * p, 0.0);
  sum_a_z_inv_den2.assign(n_groups * p, 0.0);
  for (std::size_t g = 0; g < n_groups; ++g) {
    const std::size_t d = n_events[g];
    if (d < 1) Rcpp::stop("Internal PWP event group without events.");
    for (std::size_t l = 0; l < d; ++l) {
      const double a = static_cast<double>(l) / static_cast<double>(d);
      const double den = s0[g] - a * s0e[g];
      if (!std::isfinite(den) || den <= 0) {
        Rcpp::stop("Non-positive Efron denominator in PWP context.");
      }
      const double q = 1.0 / den;
      const double q2 = q * q;
      sum_inv_den[g] += q;
      sum_a_inv_den[g] += a * q;
      sum_inv_den2[g] += q2;
      sum_a_inv_den2[g] += a * q2;
      sum_a2_inv_den2[g] += a * a * q2;
      for (std::size_t k = 0; k < p; ++k) {
        const double w = s1z[g * p + k] - a * s1ze[g * p + k];
        sum_z_inv_den2[g * p + k] += q2 * w;
        sum_a_z_inv_den2[g * p + k] += a * q2 * w;
      }
    }
  }
}

std::vector<int> PWPScoreContext::covered_rows(const Solution& solution) const {
  const std::vector<int>& nodes = solution.get_nodes();
  const long long n_nodes = static_cast<long long>(node_rows.size());
  std::vector<int> rows;
  if (nodes.empty()) return rows;
  std::size_t shortest = 0;
  for (std::size_t j = 0; j < nodes.size(); ++j) {
    const int c = nodes[j];
    if (c < 0 || c >= n_nodes) Rcpp::stop("Solution node index is outside the tree.");
    if (node_rows[c].empty()) return rows;
    if (node_rows[c].size() < node_rows[nodes[shortest]].size()) shortest = j;
  }
  const int chosen = nodes[shortest];
  rows = node_rows[chosen];
  std::vector<int> merged;
  for (int c : nodes) {
    if (c == chosen) continue;
    const std::vector<int>& other = node_rows[c];
    merged.clear();
    std::set_intersection(rows.begin(), rows.end(), other.begin(), other.end(),
                          std::back_inserter(merged));
    rows.swap(merged);
    if (rows.empty()) break;
  }
  return rows;
}

std::uint64_t PWPScoreContext::count_covered_patients(const std::vector<int>& rows) const {
  for (int r : rows) {
    if (r < 0 || static_cast<std::size_t>(r) >= n_rows) {
      Rcpp::stop("Row index is outside the analysis rows.");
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
  result.p_value_model_based = R::pchisq(z * z, 1.0, 0, 0);
  if (result.covered_patients >= min_covered_patients &&
      result.covered_events >= min_covered_events) {
    result.eligible = true;
    result.fitness = (positive_only && !(z > 0)) ? 0.0 : z;
  }
  return result;
}

}  // namespace mirvane
