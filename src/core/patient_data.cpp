/*
 * Turns decoded columns into a checked table and answers questions about its rows. The constructor
 * validates every length before moving the columns in, and the accessors and row passes then rely
 * on those checks. Node lists sit in one shared block read through raw pointers. The node-to-rows
 * index and the rank table are derived from the columns on first request and cached, without
 * locking, so they have to be requested once before threads read them.
 */
#include "core/patient_data.h"

#include <algorithm>
#include <stdexcept>

#include "core/error.h"
#include "core/machine_memory.h"

namespace mirvane {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// The tree is kept by address, so it must outlive this table, its copies and the tables made from
// it by with_target().
template <typename T>
PatientData<T>::PatientData(PatientRows<T> rows, const tree_structure& tree) : tree(&tree) {
  check_row_count(rows.n_patients);
  n_patients = rows.n_patients;
  check_id_count(rows.ids, n_patients);
  if (rows.target.size() != n_patients) {
    fail("Target column size doesn't match number of patients");
  }
  // A data frame's columns share its row count; this guards row_nodes() anyway.
  if (rows.row_offsets.size() != n_patients + 1) {
    fail("Node column size doesn't match number of patients");
  }
  // front() and back() are valid because the check above left at least two offsets. Offsets 0, 2,
  // 2, 5 with five node values pass, and row 1 is then an empty list.
  if (rows.row_offsets.front() != 0 || rows.row_offsets.back() != rows.node_values.size() ||
      !std::is_sorted(rows.row_offsets.begin(), rows.row_offsets.end())) {
    fail("Row offsets must ascend from 0 to the number of node values.");
  }
  target = std::move(rows.target);
  ids = std::move(rows.ids);
  auto lists = std::make_shared<PatientNodeLists>();
  lists->values = std::move(rows.node_values);
  lists->offsets = std::move(rows.row_offsets);
  // These pointers aim into the vectors' heap storage, which stays put when the shared_ptr is
  // moved below. Copies of the table share the block, so it must not be resized afterwards.
  values_ = lists->values.data();
  offsets_ = lists->offsets.data();
  lists_ = std::move(lists);
}

template <typename T>
void PatientData<T>::check_row_count(std::uint64_t rows) {
  if (rows == 0) fail("DataFrame is empty");
}

template <typename T>
void PatientData<T>::check_id_count(const std::vector<int>& values, std::uint64_t rows) {
  if (!values.empty() && values.size() != rows) {
    fail("Id column size doesn't match number of patients");
  }
}

template <typename T>
void PatientData<T>::set_ids(std::vector<int> new_ids) {
  // Unlike the constructor, this rejects an empty vector, since a table has at least one row.
  if (new_ids.size() != n_patients) fail("Id column size doesn't match number of patients");
  ids = std::move(new_ids);
  // The index stays because it depends on nodes, tree and targets, not ids. A reference taken
  // earlier from rank_table() may dangle after this.
  ranks_.reset();  // its patient medians follow the ids
}

template <typename T>
std::vector<unsigned char> PatientData<T>::event_flags() const {
  std::vector<unsigned char> events(size());
  // NaN compares unequal to 0 and so counts as an event, as in the scores.
  for (std::size_t r = 0; r < size(); ++r) events[r] = target[r] != T(0) ? 1 : 0;
  return events;
}

template <typename T>
RowNodeLists PatientData<T>::in_tree_lists(std::vector<int>& kept_values,
                                           std::vector<std::size_t>& kept_offsets) const {
  const int n_nodes = static_cast<int>(tree->size());
  const auto outside = [n_nodes](int v) { return v < 0 || v >= n_nodes; };
  const std::vector<int>& node_values = lists_->values;
  // With nothing to drop, the view points into the table and both output vectors are left
  // untouched.
  if (!std::any_of(node_values.begin(), node_values.end(), outside)) return node_lists();
  kept_values.clear();
  kept_offsets.clear();
  kept_values.reserve(node_values.size());
  kept_offsets.reserve(size() + 1);
  // Every row keeps an offset, even when it loses all its nodes, so row numbers don't shift. In a
  // 4-node tree, rows {1, 9}, {7}, {3} become values 1, 3 with offsets 0, 1, 1, 2.
  kept_offsets.push_back(0);
  for (std::size_t r = 0; r < size(); ++r) {
    for (std::size_t j = offsets_[r]; j < offsets_[r + 1]; ++j) {
      if (!outside(node_values[j])) kept_values.push_back(node_values[j]);
    }
    kept_offsets.push_back(kept_values.size());
  }
  return RowNodeLists{kept_values.data(), kept_offsets.data(), size()};
}

template <typename T>
std::shared_ptr<const RowIndex> PatientData<T>::build_row_index(Host& host, double memory_limit,
                                                                std::size_t dense_divisor) const {
  const TreeBounds bounds(tree->upper_bound);
  // Both vectors must live through the RowIndex constructor, as the lists may point into them.
  std::vector<int> kept_values;
  std::vector<std::size_t> kept_offsets;
  const RowNodeLists lists = in_tree_lists(kept_values, kept_offsets);
  const std::vector<unsigned char> events = event_flags();
  return std::make_shared<const RowIndex>(bounds, lists, events.data(), memory_limit, host,
                                          dense_divisor);
}

template <typename T>
const RowIndex& PatientData<T>::row_index(Host& host) const {
  // If the build throws, nothing is cached and the next call tries again.
  if (!index_) index_ = build_row_index(host, physical_memory_bytes(), RowIndex::kDenseDivisor);
  return *index_;
}

template <typename T>
const RowIndex& PatientData<T>::row_index() const {
  if (!index_) fail("The node-to-rows index is read before the caller built it.");
  return *index_;
}

template <typename T>
const RankTable& PatientData<T>::rank_table() const {
  if (!ranks_) {
    const std::vector<double> values(target.begin(), target.end());
    ranks_ = std::make_shared<const RankTable>(values.data(), values.size(),
                                               ids.empty() ? nullptr : ids.data(), ids.size());
  }
  return *ranks_;
}

template <typename T>
T PatientData<T>::get_target(std::size_t i) const {
  if (i >= n_patients) fail("Patient index out of bounds");
  return target[i];
}

template <typename T>
NodeSpan PatientData<T>::get_patient_nodes(std::size_t i) const {
  if (i >= n_patients) fail("Patient index out of bounds");
  return row_nodes(i);
}

template <typename T>
int PatientData<T>::get_id(std::size_t i) const {
  // Comparing with ids.size() covers both a table without ids and a row out of range.
  if (i >= ids.size()) fail("An id_column is required by this score.");
  return ids[i];
}

template <typename T>
std::vector<int> PatientData<T>::parse_node_string(const std::string& text, Host& host) {
  std::vector<int> values;
  std::size_t start = 0;
  // The bound is inclusive so that empty text or a trailing comma gives one last empty token,
  // which is skipped. "4, 7x,,b" yields 4 and 7 and warns about "b".
  while (start <= text.size()) {
    std::size_t stop = text.find(',', start);
    if (stop == std::string::npos) stop = text.size();
    std::size_t first = start;
    std::size_t last = stop;
    while (first < last && is_blank(text[first])) ++first;
    while (last > first && is_blank(text[last - 1])) --last;
    if (first < last) {
      const std::string token = text.substr(first, last - first);
      try {
        // std::stoi stops at the first character that doesn't fit, so "2.9" is stored as 2.
        // Negative numbers are accepted here and dropped later by in_tree_lists().
        values.push_back(std::stoi(token));
      } catch (const std::logic_error&) {  // no leading number, or outside int
        host.warning("Could not parse node value: " + token);
      }
    }
    start = stop + 1;
  }
  return values;
}

template <typename T>
double PatientData<T>::mean_patient_nodes() const {
  // Counts stored entries, so repeated nodes and nodes outside the tree are included.
  return static_cast<double>(lists_->values.size()) / static_cast<double>(n_patients);
}

template <typename T>
bool PatientData<T>::patient_has_combination(std::size_t i,
                                             const std::vector<int>& combination) const {
  // Nodes are checked before the row index, so a bad node is an error even for a row out of range.
  // row_takes() uses each node as an unchecked index into the tree's bounds.
  for (int node : combination) {
    if (!tree->contains_node(node)) {
      fail(format("Combination node %d is not a node of the tree (valid nodes are 0 to %d).",
                  node, static_cast<int>(tree->size()) - 1));
    }
  }
  if (i >= n_patients) return false;
  return row_takes(i, combination.data(), combination.size());
}

// The member bodies above are visible only here, so a table with another target type needs its own
// instantiation to link.
template class PatientData<int>;
template class PatientData<double>;

}  // namespace mirvane
