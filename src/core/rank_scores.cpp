#include "core/rank_scores.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "core/distributions.h"
#include "core/error.h"
#include "core/row_index.h"

namespace mirvane {

namespace {

// NaN after every number, all NaN equivalent: the order the row-scan scores sort by.
inline bool value_less(double a, double b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}

inline bool value_equivalent(double a, double b) { return !value_less(a, b) && !value_less(b, a); }

inline double continuity_corrected(double m) {
  if (m > 0.5) return m - 0.5;
  if (m < -0.5) return m + 0.5;
  return 0.0;
}

// Median of an ascending sequence of n >= 1 values, read through `at`.
template <typename At>
double median_at(std::size_t n, At at) {
  if (n % 2 == 1) return at(n / 2);
  return (at(n / 2 - 1) + at(n / 2)) / 2.0;
}

}  // namespace

RankTable::RankTable(const double* values, std::size_t n_rows, const int* ids, std::size_t n_ids)
    : value(values, values + n_rows) {
  check_row_count(n_rows);
  std::vector<std::uint32_t> order(n_rows);
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t x, std::uint32_t y) { return value_less(value[x], value[y]); });
  position.resize(n_rows);
  sorted.resize(n_rows);
  twice_rank.resize(n_rows);
  for (std::size_t p = 0; p < n_rows; ++p) {
    position[order[p]] = static_cast<std::uint32_t>(p);
    sorted[p] = value[order[p]];
  }
  // Tied blocks share their mean rank; tie terms accumulate in ascending
  // block order, as the row scan adds them.
  std::size_t s = 0;
  while (s < n_rows) {
    std::size_t e = s + 1;
    while (e < n_rows && value_equivalent(sorted[e], sorted[s])) ++e;
    const double t = static_cast<double>(e - s);
    if (e - s > 1) tie_sum += t * t * t - t;
    for (std::size_t i = s; i < e; ++i) twice_rank[i] = s + 1 + e;
    s = e;
  }

  // Without an id for every row only the Wilcoxon score fails, when asked.
  if (ids == nullptr || n_ids < n_rows || n_rows == 0) return;
  with_ids = true;
  patient_id.assign(ids, ids + n_rows);
  std::sort(patient_id.begin(), patient_id.end());
  patient_id.erase(std::unique(patient_id.begin(), patient_id.end()), patient_id.end());
  row_patient.resize(n_rows);
  std::vector<std::vector<double>> patient_values(patient_id.size());
  for (std::size_t r = 0; r < n_rows; ++r) {
    const auto it = std::lower_bound(patient_id.begin(), patient_id.end(), ids[r]);
    row_patient[r] = static_cast<std::uint32_t>(it - patient_id.begin());
    patient_values[row_patient[r]].push_back(value[r]);
  }
  patient_median.resize(patient_id.size());
  for (std::size_t g = 0; g < patient_id.size(); ++g) {
    std::vector<double>& v = patient_values[g];
    std::sort(v.begin(), v.end(), value_less);
    patient_median[g] = median_at(v.size(), [&](std::size_t i) { return v[i]; });
  }
  patients_by_median.resize(patient_id.size());
  std::iota(patients_by_median.begin(), patients_by_median.end(), std::uint32_t{0});
  std::sort(patients_by_median.begin(), patients_by_median.end(), [&](std::uint32_t x, std::uint32_t y) {
    return value_less(patient_median[x], patient_median[y]);
  });

  // Counting ranks needs finite values (no NaN median, plain < order) and
  // counts small enough for exact 64-bit tie terms.
  counted_ranks = patient_id.size() <= kCountedPatients &&
                  std::all_of(value.begin(), value.end(), [](double v) { return std::isfinite(v); });
  if (!counted_ranks) return;
  medians_sorted.resize(patient_id.size());
  for (std::size_t i = 0; i < patient_id.size(); ++i) {
    medians_sorted[i] = patient_median[patients_by_median[i]];
  }
  for (std::size_t s = 0; s < medians_sorted.size();) {
    std::size_t e = s + 1;
    while (e < medians_sorted.size() && medians_sorted[e] == medians_sorted[s]) ++e;
    patient_tie_sum += tie_term(e - s);
    s = e;
  }
}

RankScore RankTable::composite(const std::vector<std::uint32_t>& takers) const {
  RankScore result;
  const std::size_t n_rows = value.size();
  const std::size_t n_takers = takers.size();
  result.n_takers = n_takers;
  if (n_takers == 0 || n_takers >= n_rows) return result;
  const std::size_t n_non_takers = n_rows - n_takers;

  std::vector<std::uint32_t> at(n_takers);
  std::uint64_t twice_taker_ranks = 0;
  for (std::size_t i = 0; i < n_takers; ++i) {
    at[i] = position[takers[i]];
    twice_taker_ranks += twice_rank[at[i]];
  }
  std::sort(at.begin(), at.end());
  const double f = median_at(n_takers, [&](std::size_t i) { return sorted[at[i]]; });
  // The k-th non-taker in ascending order: skip the taker positions at or before it.
  const auto non_taker = [&](std::size_t k) {
    std::size_t p = k;
    for (std::size_t i = 0; i < n_takers && at[i] <= p; ++i) ++p;
    return sorted[p];
  };
  const double h = median_at(n_non_takers, non_taker);

  const double a = static_cast<double>(n_takers);
  const double b = static_cast<double>(n_non_takers);
  const double n = static_cast<double>(n_rows);
  const double variance = (n * n * n - n - tie_sum) * a * b / (12.0 * n * (n - 1.0));
  if (variance <= 0.0) return result;

  const std::uint64_t twice_all = static_cast<std::uint64_t>(n_rows) * (n_rows + 1);
  const double w = static_cast<double>(twice_all - twice_taker_ranks) / 2.0;
  const double u = w - b * (b + 1.0) / 2.0;
  const double m = continuity_corrected(u - a * b / 2.0);
  const double log_p = dist::pnorm(m / std::sqrt(variance), 0.0, 1.0, true, true);
  const double r = 1.0 - 2.0 * u / (a * b);
  if (!(log_p > -2.995732273553991 || f <= 0.0 || r <= 0.0)) {
    result.score = (f - (h > 0.0 ? h : 0.0)) * r;
  }
  result.values.resize(n_takers);
  for (std::size_t i = 0; i < n_takers; ++i) result.values[i] = sorted[at[i]];
  return result;
}

RankScore RankTable::wilcoxon(const std::vector<std::uint32_t>& takers) const {
  RankScore result;
  const std::size_t n_rows = value.size();
  if (takers.empty() || takers.size() >= n_rows) return result;
  if (!with_ids) fail("An id_column is required by this score.");

  // Taker patients' medians over their taker rows, in ascending id order.
  std::vector<std::pair<std::uint32_t, double>> rows(takers.size());
  for (std::size_t i = 0; i < takers.size(); ++i) rows[i] = {row_patient[takers[i]], value[takers[i]]};
  std::sort(rows.begin(), rows.end(), [](const std::pair<std::uint32_t, double>& x,
                                         const std::pair<std::uint32_t, double>& y) {
    return x.first < y.first || (x.first == y.first && value_less(x.second, y.second));
  });
  std::vector<std::uint32_t> taker_patients;
  std::vector<double> medians;
  for (std::size_t s = 0; s < rows.size();) {
    std::size_t e = s + 1;
    while (e < rows.size() && rows[e].first == rows[s].first) ++e;
    medians.push_back(median_at(e - s, [&](std::size_t i) { return rows[s + i].second; }));
    taker_patients.push_back(rows[s].first);
    s = e;
  }

  double w = 0.0;
  double ties = 0.0;
  if (!counted_rank_sum(taker_patients, medians, w, ties)) merged_rank_sum(taker_patients, medians, w, ties);

  const std::size_t n_items = patient_id.size();
  const double a = static_cast<double>(medians.size());
  const double b = static_cast<double>(n_items - medians.size());
  const double n = a + b;
  result.n_takers = medians.size();
  const double variance = a * b / (12.0 * n * (n - 1.0)) * (n * n * n - n - ties);
  if (variance <= 0.0) return result;
  const double m = continuity_corrected(w - b * (b + 1.0) / 2.0 - a * b / 2.0);
  const double z = m / std::sqrt(variance);
  result.score = -dist::pnorm(z, 0.0, 1.0, true, true) / std::sqrt(a);
  result.values = std::move(medians);
  return result;
}

// The rank sum and tie sum of the merged list from one sort of every patient:
// merge the taker medians with the other patients' medians, already sorted
// once per table, so tied blocks come out as a sort would give them.
void RankTable::merged_rank_sum(const std::vector<std::uint32_t>& taker_patients,
                                const std::vector<double>& medians, double& w,
                                double& ties) const {
  std::vector<char> is_taker(patient_id.size(), 0);
  for (std::uint32_t g : taker_patients) is_taker[g] = 1;
  std::vector<double> taker_sorted(medians);
  std::sort(taker_sorted.begin(), taker_sorted.end(), value_less);
  struct Item {
    double value;
    bool non_taker;
  };
  std::vector<Item> items;
  items.reserve(patient_id.size());
  std::size_t t = 0;
  for (std::uint32_t g : patients_by_median) {
    if (is_taker[g]) continue;
    const double v = patient_median[g];
    while (t < taker_sorted.size() && !value_less(v, taker_sorted[t])) items.push_back({taker_sorted[t++], false});
    items.push_back({v, true});
  }
  while (t < taker_sorted.size()) items.push_back({taker_sorted[t++], false});

  const std::size_t n_items = items.size();
  ties = 0.0;
  w = 0.0;
  for (std::size_t s = 0; s < n_items;) {
    std::size_t e = s + 1;
    while (e < n_items && value_equivalent(items[e].value, items[s].value)) ++e;
    const double block = static_cast<double>(e - s);
    const double rank = (static_cast<double>(s) + 1.0 + static_cast<double>(e)) / 2.0;
    if (e - s > 1) ties += block * block * block - block;
    for (std::size_t i = s; i < e; ++i) {
      if (items[i].non_taker) w += rank;
    }
    s = e;
  }
}

// The same sums counted from the takers alone, in integers: the other
// patients' rank sum is b (b + 1) / 2 plus, over the taker medians x, the
// other patients above x and half those equal to x (mid-ranks); the tie sum
// is the whole table's with the blocks the takers change recounted. Every
// quantity is an integer (or a half) below 2^53, so the doubles equal those
// the merge adds up. False, with nothing computed, where that does not hold:
// non-finite values, every patient a taker, or a tie sum of 2^53 or more.
bool RankTable::counted_rank_sum(const std::vector<std::uint32_t>& taker_patients,
                                 const std::vector<double>& medians, double& w,
                                 double& ties) const {
  const std::uint64_t n_patients = patient_id.size();
  const std::uint64_t a = medians.size();
  if (!counted_ranks || a >= n_patients) return false;
  const std::uint64_t b = n_patients - a;
  // The takers' medians over all their rows (their place in the table's
  // order) and over their taker rows, each ascending.
  std::vector<double> own(a);
  for (std::size_t i = 0; i < a; ++i) own[i] = patient_median[taker_patients[i]];
  std::sort(own.begin(), own.end());
  std::vector<double> taken(medians);
  std::sort(taken.begin(), taken.end());
  const auto range = [](const std::vector<double>& v, double x) {
    const auto low = std::lower_bound(v.begin(), v.end(), x);
    const auto high = std::upper_bound(low, v.end(), x);
    return std::make_pair(static_cast<std::uint64_t>(low - v.begin()),
                          static_cast<std::uint64_t>(high - low));
  };
  std::uint64_t twice_u = 0;
  std::uint64_t removed = 0;
  std::uint64_t added = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  // Each distinct value among both lists once, ascending.
  while (i < a || j < a) {
    const double x = j >= a || (i < a && own[i] < taken[j]) ? own[i] : taken[j];
    std::uint64_t own_equal = 0;
    std::uint64_t taken_equal = 0;
    while (i < a && own[i] == x) ++i, ++own_equal;
    while (j < a && taken[j] == x) ++j, ++taken_equal;
    const auto all = range(medians_sorted, x);
    const std::uint64_t all_above = n_patients - all.first - all.second;
    const std::uint64_t own_above = a - i;
    // Patients other than the takers: above x, and equal to x.
    const std::uint64_t above = all_above - own_above;
    const std::uint64_t equal = all.second - own_equal;
    twice_u += taken_equal * (2 * above + equal);
    removed += tie_term(all.second);
    added += tie_term(equal + taken_equal);
  }
  const std::uint64_t tie_sum = patient_tie_sum - removed + added;
  if (tie_sum >= kExactDoubles) return false;
  w = static_cast<double>(b * (b + 1) + twice_u) / 2.0;
  ties = static_cast<double>(tie_sum);
  return true;
}

}  // namespace mirvane
