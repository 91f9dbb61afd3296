// Row-level score functions, the relative risk and the engine dispatch.
#include "core/score_functions.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/distributions.h"
#include "core/error.h"
#include "core/pwp_score_context.h"

namespace mirvane {

namespace {

// A strict weak order on doubles with NaN after every number, so that sorting
// target values holding NaN stays well defined. Two NaN are equivalent.
inline bool value_less(double a, double b) {
  // NaN has to be tested first: a plain a < b is false whenever NaN is involved, which would make
  // NaN equivalent to all numbers at once and break the ordering std::sort relies on.
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}

// The index reads combination nodes unchecked, so they are checked first.
void check_solution_nodes(const tree_structure& tree, const Solution& solution) {
  for (int node : solution.get_nodes()) {
    if (!tree.contains_node(node)) fail("Solution node index is outside the tree.");
  }
}

struct LabelledValue {
  double value;
  int label;  // 1 = non-taker row, 2 = taker row
};

// takers and non_takers count rows, not patients, and add up to rows.size(); patient_medians uses
// them to reserve its two lists.
struct Labelling {
  std::vector<LabelledValue> rows;  // one slot per row, in row order
  std::uint64_t takers = 0;
  std::uint64_t non_takers = 0;
};

// Labels every row as taker (2) or non-taker (1) with its target as a double.
template <typename T>
Labelling label_rows(const PatientData<T>& data, const Solution& solution) {
  check_solution_nodes(data.get_tree(), solution);
  std::vector<std::uint32_t> takers;
  data.row_index().takers(solution.get_nodes().data(), solution.size(), takers);
  Labelling out;
  const std::size_t n = data.size();
  const T* target = data.targets().data();
  out.rows.resize(n);
  // Each row starts as a non-taker, and the loop after this one overwrites the label of the rows
  // the index returned, so the order of the two loops matters.
  for (std::size_t i = 0; i < n; ++i) out.rows[i] = {static_cast<double>(target[i]), 1};
  for (std::uint32_t r : takers) out.rows[r].label = 2;
  out.takers = takers.size();
  // The unsigned subtraction relies on the index listing a row at most once; duplicates would skew
  // both counts.
  out.non_takers = n - takers.size();
  return out;
}

// The rows taking the solution, ascending.
template <typename T>
std::vector<std::uint32_t> taker_rows(const PatientData<T>& data, const Solution& solution) {
  check_solution_nodes(data.get_tree(), solution);
  std::vector<std::uint32_t> takers;
  data.row_index().takers(solution.get_nodes().data(), solution.size(), takers);
  return takers;
}

struct PatientMedians {
  std::vector<double> takers;      // A
  std::vector<double> non_takers;  // B
};

struct IdValue {
  int id;
  double value;
};

// The value is the second key so that each id's values lie sorted next to each other and the
// median can be read off by position.
inline bool id_value_less(const IdValue& a, const IdValue& b) {
  return a.id < b.id || (a.id == b.id && value_less(a.value, b.value));
}

// Sorts by id, then value, and appends each id's median (ascending ids).
void append_id_medians(std::vector<IdValue>& rows, std::vector<int>& ids,
                       std::vector<double>& medians) {
  std::sort(rows.begin(), rows.end(), id_value_less);
  std::size_t s = 0;
  while (s < rows.size()) {
    std::size_t e = s + 1;
    while (e < rows.size() && rows[e].id == rows[s].id) ++e;
    const std::size_t count = e - s;
    // A group of 3 starting at s = 4 has its middle at 5. A group of 4 has middle = 6, so rows 5
    // and 6 are averaged. NaN sorts last within its id, so {1, 2, NaN} still gives 2, while {1,
    // NaN} gives NaN.
    const std::size_t middle = s + count / 2;
    medians.push_back(count % 2 == 1 ? rows[middle].value
                                     : (rows[middle - 1].value + rows[middle].value) / 2.0);
    ids.push_back(rows[s].id);
    s = e;
  }
}

// Groups the labelled rows by patient id and takes each patient's median; a
// patient with any taker row counts only as a taker. Fails when a row has no
// id. Optionally collects the taker row values in row order. Groups come in
// ascending id order.
template <typename T>
PatientMedians patient_medians(const PatientData<T>& data, const Labelling& labelling,
                               std::vector<double>* taker_row_values) {
  const std::vector<int>& ids = data.id_values();
  // Ids are matched to rows by position, so a shorter list has to be refused before ids[i] is read
  // below.
  if (ids.size() < labelling.rows.size()) fail("An id_column is required by this score.");
  std::vector<IdValue> taker_rows;
  std::vector<IdValue> non_taker_rows;
  taker_rows.reserve(static_cast<std::size_t>(labelling.takers));
  non_taker_rows.reserve(static_cast<std::size_t>(labelling.non_takers));
  for (std::size_t i = 0; i < labelling.rows.size(); ++i) {
    const LabelledValue& row = labelling.rows[i];
    if (row.label == 2) {
      taker_rows.push_back({ids[i], row.value});
      if (taker_row_values != nullptr) taker_row_values->push_back(row.value);
    } else {
      non_taker_rows.push_back({ids[i], row.value});
    }
  }
  PatientMedians out;
  std::vector<int> taker_ids;
  std::vector<int> non_taker_ids;
  std::vector<double> non_taker_medians;
  append_id_medians(taker_rows, taker_ids, out.takers);
  append_id_medians(non_taker_rows, non_taker_ids, non_taker_medians);
  // Both id lists ascend: drop the non-taker ids that also took it.
  std::size_t t = 0;
  // One forward merge is enough because t never has to move back. With taker ids {2, 5} and
  // non-taker ids {1, 2, 7}, patients 1 and 7 are kept and 2 is dropped. The non-taker rows of
  // patient 2 are thereby ignored altogether: its taker median comes from its taker rows alone.
  for (std::size_t g = 0; g < non_taker_ids.size(); ++g) {
    while (t < taker_ids.size() && taker_ids[t] < non_taker_ids[g]) ++t;
    if (t < taker_ids.size() && taker_ids[t] == non_taker_ids[g]) continue;
    out.non_takers.push_back(non_taker_medians[g]);
  }
  return out;
}

// A factor that shrinks with the number of nodes and keeps the sign of the score: 1 for an empty
// solution, about 0.82 for one node and 0.67 for two.
inline double size_penalty(const Solution& solution) {
  return std::exp(-0.2 * static_cast<double>(solution.size()));
}

// Maps doubles to unsigned keys whose order is the numeric order (-0 before +0).
inline std::uint64_t ordered_key(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Negative doubles grow in magnitude as their bits grow, so all their bits are flipped to
  // reverse that order; the others get the top bit set, which puts them above every negative. The
  // two zeros become neighbours: -0 maps to 0x7FFF...F and +0 to 0x8000...0.
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Inverse of ordered_key: a key with the top bit set came from a number without a sign bit, so
// that bit is cleared; otherwise all bits are flipped back.
inline double from_ordered_key(std::uint64_t key) {
  const std::uint64_t bits = (key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key;
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// Order statistics of the |A| * |B| differences a - b. For finite values the
// differences are never formed: a - b rounds monotonically in a and b, so the
// number of differences <= x is counted in one merge of the sorted lists and
// each order statistic is found by bisection over the doubles. Memory stays
// linear when both patient groups are large. Non-finite values (whose
// differences may be NaN) fall back to forming the differences.
class PairwiseDifferences {
 public:
  PairwiseDifferences(std::vector<double> a, std::vector<double> b)
      : A(std::move(a)), B(std::move(b)) {
    const auto finite = [](double v) { return std::isfinite(v); };
    // One non-finite value in either list switches the whole object to the explicit mode. In the
    // implicit mode there is no NaN, so the plain sort below is well defined.
    implicit = std::all_of(A.begin(), A.end(), finite) && std::all_of(B.begin(), B.end(), finite);
    if (implicit) {
      std::sort(A.begin(), A.end());
      std::sort(B.begin(), B.end());
    } else {
      // This mode needs memory for |A| * |B| doubles, unlike the implicit one.
      all.reserve(A.size() * B.size());
      for (double x : A) {
        for (double y : B) all.push_back(x - y);
      }
    }
  }

  // The cast comes before the multiplication so that the product is formed in 64 bits even where
  // std::size_t is narrower.
  std::uint64_t size() const { return static_cast<std::uint64_t>(A.size()) * B.size(); }

  // The k-th smallest (0-based), k < size().
  double kth(std::uint64_t k) {
    if (!implicit) {
      // nth_element only reorders the differences, so later calls with another k still see the
      // same set and stay correct.
      auto position = all.begin() + static_cast<std::ptrdiff_t>(k);
      std::nth_element(all.begin(), position, all.end(), value_less);
      return *position;
    }
    // The smallest difference is the least a minus the greatest b, the largest the reverse. Should
    // a subtraction overflow to an infinity, its key still orders correctly, and the keys between
    // the two ends never stand for NaN. Both lists must be non-empty here, which k < size()
    // implies.
    std::uint64_t low = ordered_key(A.front() - B.back());
    std::uint64_t high = ordered_key(A.back() - B.front());
    // The answer stays within [low, high], and the loop ends on the smallest double that has more
    // than k differences at or below it. The count only steps up at a real difference, so that
    // double is one of them. For A = {3, 5} and B = {1, 2} the differences are 1, 2, 3, 4; with k
    // = 1 the count is 2 at x = 2 but 1 just below it, so the result is 2. The key range halves
    // each time, so about 64 rounds are the limit.
    while (low < high) {
      const std::uint64_t middle = low + (high - low) / 2;
      if (count_at_most(from_ordered_key(middle)) > k) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    const double value = from_ordered_key(low);
    // The count is the same for -0 and +0, so the search can stop on -0, which has the lower key;
    // zero is returned as +0.
    return value == 0.0 ? 0.0 : value;
  }

  // Needs at least one pair. For the four differences 1, 2, 3, 4 it averages kth(2) = 3 and kth(1)
  // = 2 to 2.5.
  double median() {
    const std::uint64_t n = size();
    const double upper = kth(n / 2);
    if (n % 2 == 1) return upper;
    return (kth(n / 2 - 1) + upper) / 2.0;
  }

 private:
  // For a fixed a, the difference falls as b rises, so the b values that qualify form the tail of
  // B from p on. With A = {3, 5}, B = {1, 2} and x = 2, a = 3 leaves p at 0 and adds 2, then a = 5
  // moves p to 2 and adds 0. The test subtracts exactly as the differences are defined;
  // rearranging it to compare b with a - x would round differently and could miscount. Requires
  // both lists sorted.
  std::uint64_t count_at_most(double x) const {
    const std::size_t nb = B.size();
    std::uint64_t count = 0;
    std::size_t p = 0;  // first b with a - b <= x; only moves right as a grows
    for (double a : A) {
      while (p < nb && a - B[p] > x) ++p;
      count += nb - p;
    }
    return count;
  }

  // A and B are sorted only in the implicit mode; otherwise they keep the order they were given
  // in.
  std::vector<double> A;
  std::vector<double> B;
  bool implicit = true;
  // Filled only when implicit is false, and permuted by kth, which is why kth and median are not
  // const.
  std::vector<double> all;
};

// Shared by the residuals and bootstrap scores: the early exit on no taker
// row, then the patient medians and the taker row values.
template <typename T>
bool residual_medians(const PatientData<T>& data, const Solution& solution,
                      PatientMedians& medians, std::vector<double>& taker_values) {
  const Labelling labelling = label_rows(data, solution);
  // Tested before the medians are taken, so a missing id column is reported only when some row
  // takes the solution. On false, both output arguments are left untouched.
  if (labelling.takers == 0) return false;
  taker_values.reserve(static_cast<std::size_t>(labelling.takers));
  medians = patient_medians(data, labelling, &taker_values);
  return true;
}

}  // namespace

// The match is exact and case-sensitive, so only the spellings listed are accepted: "rr" and "RR"
// work, "Rr" fails. A new score type needs its spellings added to this table.
ScoreType parse_score_type(const std::string& text) {
  static const std::pair<const char*, ScoreType> table[] = {
      {"hypergeometric", HYPERGEOMETRIC}, {"HYPERGEOMETRIC", HYPERGEOMETRIC},
      {"relative_risk", RELATIVE_RISK},   {"RELATIVE_RISK", RELATIVE_RISK},
      {"rr", RELATIVE_RISK},              {"RR", RELATIVE_RISK},
      {"Wilcoxon", WILCOXON},             {"WILCOXON", WILCOXON},
      {"wilcoxon", WILCOXON},             {"wilc", WILCOXON},
      {"composite", COMPOSITE},           {"Composite", COMPOSITE},
      {"QT", COMPOSITE},                  {"residuals", RESIDUALS},
      {"RESIDUALS", RESIDUALS},           {"LMM", RESIDUALS},
      {"bootstrap", BOOTSTRAP},           {"BOOTSTRAP", BOOTSTRAP},
      {"Boot", BOOTSTRAP},                {"pwp_rao", PWP_RAO},
      {"PWP_RAO", PWP_RAO},               {"rao", PWP_RAO}};
  for (const auto& entry : table) {
    if (text == entry.first) return entry.second;
  }
  fail("Unknown score type: '" + text +
             "'. Use one of 'hypergeometric', 'relative_risk', 'wilcoxon'.");
}

ScoreResult score_from_counts(ScoreType type, std::uint64_t n_rows, std::uint64_t events,
                              std::uint64_t takers, std::uint64_t taker_events) {
  if (type == HYPERGEOMETRIC) return hypergeometric_from_counts(n_rows, events, takers, taker_events);
  if (type != RELATIVE_RISK) fail("Only the hypergeometric score and the relative risk count events.");
  return relative_risk_from_counts(n_rows, events, takers, taker_events);
}

ScoreResult hypergeometric_from_counts(std::uint64_t n_rows, std::uint64_t events,
                                       std::uint64_t takers, std::uint64_t taker_events) {
  ScoreResult result;
  result.n_takers = takers;
  result.n_taker_events = taker_events;
  // With no taker the score stays 0.
  if (takers == 0) return result;
  const double n = static_cast<double>(n_rows);
  const double k = static_cast<double>(taker_events);
  const double K = static_cast<double>(events);
  // The tail is the upper one and strict, so k - 1 is passed to get the chance of at least k
  // events among the takers, and the score is minus its logarithm. With 10 rows, 4 events, 2
  // takers and 2 taker events the chance is 6/45, giving a score of about 2.01. Larger scores mean
  // a less likely surplus of events.
  result.score = -dist::phyper(k - 1.0, K, n - K, static_cast<double>(takers), false, true);
  return result;
}

ScoreResult relative_risk_from_counts(std::uint64_t n_rows, std::uint64_t events,
                                      std::uint64_t takers, std::uint64_t taker_events) {
  ScoreResult result;
  const std::uint64_t n = takers;
  const std::uint64_t k = taker_events;
  // Both subtractions are unsigned, so callers must pass takers <= n_rows and taker_events <=
  // events, or the results wrap around.
  const std::uint64_t m = n_rows - n;
  const std::uint64_t j = events - k;
  result.n_takers = n;
  result.n_taker_events = k;
  // If nobody or everybody takes the combination, one of the two rates has no denominator; the
  // score stays 0, but the counts are already filled in.
  if (n == 0 || m == 0) return result;
  const double r1 = static_cast<double>(k) / static_cast<double>(n);
  const double r0 = static_cast<double>(j) / static_cast<double>(m);
  // With 10 rows, 4 events, 2 takers and 1 taker event, r1 = 1/2 and r0 = 3/8, so the score is
  // about 1.33. When no non-taker has an event, the ratio is infinite if a taker has one and 1 if
  // neither group has any.
  if (r0 != 0.0) {
    result.score = r1 / r0;
  } else {
    result.score = r1 > 0.0 ? std::numeric_limits<double>::infinity() : 1.0;
  }
  return result;
}

template <typename T>
ScoreResult ScoreFunctions<T>::compute_hypergeometric_with_data(const PatientData<T>& data,
                                                                const Solution& solution) {
  // An empty table returns before the node check, so an invalid node goes unreported there.
  if (data.size() == 0) return ScoreResult{};
  const std::vector<std::uint32_t> takers = taker_rows(data, solution);
  const RowIndex& index = data.row_index();
  return hypergeometric_from_counts(data.size(), index.n_events(), takers.size(),
                                    index.count_events(takers));
}

template <typename T>
ScoreResult compute_relative_risk(const PatientData<T>& data, const Solution& solution) {
  if (data.size() == 0) return ScoreResult{};
  const std::vector<std::uint32_t> takers = taker_rows(data, solution);
  const RowIndex& index = data.row_index();
  return relative_risk_from_counts(data.size(), index.n_events(), takers.size(),
                                   index.count_events(takers));
}

namespace {

// Takes the rank score by value so that its vector can be moved out instead of copied.
// n_taker_events keeps its default of 0, as a rank score does not count events.
ScoreStatsResult rank_stats(RankScore rank) {
  ScoreStatsResult result;
  result.score = rank.score;
  result.n_takers = rank.n_takers;
  result.values = std::move(rank.values);
  return result;
}

// A score with its statistics, without the takers' values.
ScoreResult without_values(const ScoreStatsResult& full) {
  // The fields are filled by position. The two counts have the same type, so reordering them in
  // ScoreResult would still compile but swap them here.
  return ScoreResult{full.score, full.n_takers, full.n_taker_events};
}

}  // namespace

template <typename T>
ScoreStatsResult ScoreFunctions<T>::compute_wilcoxon_risk_with_stats(const PatientData<T>& data,
                                                                     const Solution& solution) {
  return rank_stats(data.rank_table().wilcoxon(taker_rows(data, solution)));
}

template <typename T>
ScoreResult ScoreFunctions<T>::compute_wilcoxon_risk_with_data(const PatientData<T>& data,
                                                               const Solution& solution) {
  // Runs the full version and drops the values, so the scalar and the detailed score cannot drift
  // apart.
  return without_values(compute_wilcoxon_risk_with_stats(data, solution));
}

template <typename T>
ScoreStatsResult ScoreFunctions<T>::compute_multifactor_risk_QT_with_stats(
    const PatientData<T>& data, const Solution& solution) {
  return rank_stats(data.rank_table().composite(taker_rows(data, solution)));
}

template <typename T>
ScoreResult ScoreFunctions<T>::compute_multifactor_risk_QT_with_data(const PatientData<T>& data,
                                                                     const Solution& solution) {
  return without_values(compute_multifactor_risk_QT_with_stats(data, solution));
}

template <typename T>
ScoreStatsResult ScoreFunctions<T>::compute_residuals_risk_with_stats(const PatientData<T>& data,
                                                                      const Solution& solution) {
  ScoreStatsResult result;
  PatientMedians medians;
  std::vector<double> taker_values;
  if (!residual_medians(data, solution, medians, taker_values)) return result;
  const std::vector<double>& A = medians.takers;
  const std::vector<double>& B = medians.non_takers;
  // Counts patients, whereas values holds one entry per taker row, so the two sizes can differ.
  result.n_takers = A.size();

  const double na = static_cast<double>(A.size());
  const double nb = static_cast<double>(B.size());
  const double h = (na + nb + 1.0) * na * nb / 12.0;
  // There is at least one taker patient by now, so this exit is for a table where no patient is
  // left as a non-taker. The score stays 0 and values stays empty.
  if (!(h > 0.0)) return result;

  // With 10 patients on each side, h = 175 and the bound is 50 - 25.9 = 24.07, so k = 24 picks the
  // 25th smallest of 100 differences. With 1 against 4, h = 2 and the bound is about -0.77, so k
  // is 0 and the smallest difference is used. The branch on the sign matters because converting a
  // negative double to an unsigned integer is undefined.
  const double bound = na * nb / 2.0 - 1.96 * std::sqrt(h);
  // Truncated toward zero. Past 2^31 pairs a 32-bit position would overflow,
  // so it is kept in 64 bits; the bound never reaches |A||B|.
  const std::uint64_t k = bound > 0.0 ? static_cast<std::uint64_t>(bound) : 0;
  PairwiseDifferences differences(A, B);
  result.score = differences.kth(k) * size_penalty(solution);
  result.values = std::move(taker_values);
  return result;
}

template <typename T>
ScoreStatsResult ScoreFunctions<T>::compute_residuals_risk_bootstrap_with_stats(
    const PatientData<T>& data, const Solution& solution) {
  ScoreStatsResult result;
  PatientMedians medians;
  std::vector<double> taker_values;
  if (!residual_medians(data, solution, medians, taker_values)) return result;
  const std::vector<double>& A = medians.takers;
  const std::vector<double>& B = medians.non_takers;
  result.n_takers = A.size();
  // Without a non-taker patient there is nothing to compare against.
  if (B.empty()) return result;

  constexpr int kRepetitions = 2000;
  // Zero-based, so 100 of the 2000 sorted medians, or 5 percent, come before the one that is
  // reported. It must stay below kRepetitions.
  constexpr std::size_t kLowerPosition = 100;
  // The non-taker sample is capped at 1000 draws to bound the work of each repetition, while the
  // taker sample keeps its full size: 5000 non-taker patients give 1000 draws, 300 give 300.
  const std::size_t m = std::min<std::size_t>(B.size(), 1000);
  std::vector<double> bootstrap_medians;
  bootstrap_medians.reserve(kRepetitions);
  std::vector<double> drawn_a(A.size());
  std::vector<double> drawn_b(m);
  for (int rep = 0; rep < kRepetitions; ++rep) {
    // The engine is seeded afresh from the random device in each repetition, so two calls with the
    // same input can return different scores.
    std::mt19937 engine;
    {
      std::random_device device;
      engine.seed(device());
    }
    // The upper bound is inclusive, hence size() - 1. Neither list is empty here: there is a taker
    // row, and an empty B has returned above.
    std::uniform_int_distribution<std::size_t> pick_a(0, A.size() - 1);
    for (double& v : drawn_a) v = A[pick_a(engine)];
    std::uniform_int_distribution<std::size_t> pick_b(0, B.size() - 1);
    for (double& v : drawn_b) v = B[pick_b(engine)];
    // The constructor takes its lists by value and sorts its own copies, so the two sample buffers
    // can be refilled in the next repetition.
    const double median = PairwiseDifferences(drawn_a, drawn_b).median();
    bootstrap_medians.push_back(median);
  }
  // Non-finite patient medians can make a bootstrap median NaN, so the sort needs value_less
  // rather than the default order.
  std::sort(bootstrap_medians.begin(), bootstrap_medians.end(), value_less);
  result.score = bootstrap_medians[kLowerPosition] * size_penalty(solution);
  result.values = std::move(taker_values);
  return result;
}

template <typename T>
ScoreResult engine_score(const PatientData<T>& data, std::int32_t score_type,
                         const PWPScoreContext* pwp_context, const Solution& solution) {
  switch (score_type) {
    case HYPERGEOMETRIC:
      return ScoreFunctions<T>::compute_hypergeometric_with_data(data, solution);
    case RELATIVE_RISK:
      return compute_relative_risk(data, solution);
    case WILCOXON:
      return ScoreFunctions<T>::compute_wilcoxon_risk_with_data(data, solution);
    case COMPOSITE:
      return ScoreFunctions<T>::compute_multifactor_risk_QT_with_data(data, solution);
    case RESIDUALS:
      return without_values(ScoreFunctions<T>::compute_residuals_risk_with_stats(data, solution));
    case PWP_RAO: {
      // Only this score uses the context, so callers may pass null for the other types.
      if (pwp_context == nullptr) fail("PWP Rao scoring requires a PWP score context.");
      const PWPScoreResult pwp = pwp_context->compute(solution);
      // In this case the taker count holds covered patients rather than taker rows.
      return ScoreResult{pwp.fitness, pwp.covered_patients, pwp.covered_events};
    }
    default:  // BOOTSTRAP and values outside the enumeration
      fail("Unknown score type");
  }
}

ScoreStatsResult given_combination_score(const PatientData<int>& data, ScoreType score_type,
                                         const Solution& solution) {
  ScoreResult scalar;
  switch (score_type) {
    case HYPERGEOMETRIC:
      scalar = ScoreFunctions<int>::compute_hypergeometric_with_data(data, solution);
      break;
    case RELATIVE_RISK:
      scalar = compute_relative_risk(data, solution);
      break;
    // On a 0/1 target the rank, residuals and PWP scores are refused here, although engine_score
    // accepts them for both target types.
    default:
      fail("Unknown score type");
  }
  ScoreStatsResult result;
  result.score = scalar.score;
  result.n_takers = scalar.n_takers;
  result.n_taker_events = scalar.n_taker_events;
  return result;
}

ScoreStatsResult given_combination_score(const PatientData<double>& data, ScoreType score_type,
                                         const Solution& solution) {
  using F = ScoreFunctions<double>;
  switch (score_type) {
    case WILCOXON:
      return F::compute_wilcoxon_risk_with_stats(data, solution);
    case COMPOSITE:
      return F::compute_multifactor_risk_QT_with_stats(data, solution);
    case RESIDUALS:
      return F::compute_residuals_risk_with_stats(data, solution);
    case BOOTSTRAP:
      return F::compute_residuals_risk_bootstrap_with_stats(data, solution);
    default:
      fail("Wrong score type");
  }
}

// Both target types get every member: the engines use the rank scores on 0/1
// targets too, and the extra members cost nothing.
template class ScoreFunctions<int>;
template class ScoreFunctions<double>;
// The template bodies are defined in the .cpp, so other sources can link only against the
// instantiations listed here; another target type needs its own line for each template.
template ScoreResult compute_relative_risk<int>(const PatientData<int>&, const Solution&);
template ScoreResult compute_relative_risk<double>(const PatientData<double>&, const Solution&);
template ScoreResult engine_score<int>(const PatientData<int>&, std::int32_t,
                                       const PWPScoreContext*, const Solution&);
template ScoreResult engine_score<double>(const PatientData<double>&, std::int32_t,
                                          const PWPScoreContext*, const Solution&);

}  // namespace mirvane
