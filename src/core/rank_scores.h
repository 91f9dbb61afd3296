// Rank statistics of a combination's takers: the ranks of a table's target
// values computed once, so that the rank-sum (Wilcoxon) and composite scores
// of a combination only touch its takers and the patients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirvane {

struct RankScore {
  double score = 0.0;
  std::uint64_t n_takers = 0;
  std::vector<double> values;
};

// Ranks of the target values computed once per table, so that the rank-sum
// and composite scores of a combination only touch its takers and the
// patients. Same numbers as the row-scan scores.
class RankTable {
 public:
  // Without an id for every row (`ids` null or n_ids < n_rows) the Wilcoxon
  // score fails as the row scan does; the composite score needs no ids.
  RankTable(const double* values, std::size_t n_rows, const int* ids, std::size_t n_ids);

  // Composite (QT) score; `values` gets the taker values ascending.
  RankScore composite(const std::vector<std::uint32_t>& takers) const;
  // Wilcoxon rank-sum score over patient medians; `values` gets the taker
  // patients' medians in ascending id order.
  RankScore wilcoxon(const std::vector<std::uint32_t>& takers) const;

 private:
  std::vector<double> value;              // per row
  std::vector<std::uint32_t> position;    // per row, in the ascending order
  std::vector<double> sorted;             // the values ascending
  std::vector<std::uint64_t> twice_rank;  // per sorted position, 2 * mean rank
  double tie_sum = 0.0;
  // Patients: ids ascending, each row's patient, each patient's median over
  // all its rows, and the patients ordered by that median.
  bool with_ids = false;
  std::vector<int> patient_id;
  std::vector<std::uint32_t> row_patient;
  std::vector<double> patient_median;
  std::vector<std::uint32_t> patients_by_median;

  // Counting a combination's ranks from its takers (rather than merging
  // with every patient) needs finite values and at most this many patients,
  // so that each tie term and their sum stay exact in 64 bits.
  static constexpr std::size_t kCountedPatients = (std::size_t{1} << 21) - 1;
  static constexpr std::uint64_t kExactDoubles = std::uint64_t{1} << 53;
  static std::uint64_t tie_term(std::uint64_t t) { return t * t * t - t; }
  bool counted_ranks = false;
  std::vector<double> medians_sorted;  // every patient's median, ascending
  std::uint64_t patient_tie_sum = 0;   // over the blocks of medians_sorted
  // The non-takers' rank sum `w` and the tie sum `ties` of the patients'
  // medians, the takers' taken over their taker rows.
  void merged_rank_sum(const std::vector<std::uint32_t>& taker_patients,
                       const std::vector<double>& medians, double& w, double& ties) const;
  bool counted_rank_sum(const std::vector<std::uint32_t>& taker_patients,
                        const std::vector<double>& medians, double& w, double& ties) const;
};

}  // namespace mirvane
