// The patient table: one row per observation with its node list, target and
// optional patient id. Node lists are stored back to back (row r holds
// node_values[row_offsets[r] .. row_offsets[r + 1])) so row passes stay on
// contiguous memory. T is int for a 0/1 outcome, double for a continuous one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/host.h"
#include "core/rank_scores.h"
#include "core/row_index.h"
#include "core/tree_structure.h"

namespace mirvane {

// Read-only view of one row's node list.
struct NodeSpan {
  const int* first;
  const int* last;
  const int* begin() const { return first; }
  const int* end() const { return last; }
  std::size_t size() const { return static_cast<std::size_t>(last - first); }
  bool empty() const { return first == last; }
};

// The decoded columns of a patient table. Row r holds the nodes
// node_values[row_offsets[r] .. row_offsets[r + 1]); `ids` is empty when the
// table has no identifiers.
template <typename T>
struct PatientRows {
  std::uint64_t n_patients = 0;
  std::vector<T> target;
  std::vector<int> ids;
  std::vector<int> node_values;
  std::vector<std::size_t> row_offsets;
};

// The node lists of a table's rows, shared by the tables of one set of rows
// with other targets.
struct PatientNodeLists {
  std::vector<int> values;
  std::vector<std::size_t> offsets;  // n_patients + 1 entries
};

template <typename T>
class PatientData {
 public:
  // Checks the row count, then the id, target and node-list lengths.
  PatientData(PatientRows<T> rows, const tree_structure& tree);

  // This table's rows with another target and ids: the node lists and the
  // node-to-rows index (built here through `host` when it is not yet) are
  // shared, so the new table costs its target, ids and event bits. Checks the
  // target and id lengths as the constructor does.
  template <typename U>
  PatientData<U> with_target(std::vector<U> new_target, std::vector<int> new_ids, Host& host) const;

  // "DataFrame is empty" for a table without rows.
  static void check_row_count(std::uint64_t n_patients);
  // "Id column size doesn't match number of patients" unless one id per row.
  static void check_id_count(const std::vector<int>& ids, std::uint64_t n_patients);

  void set_ids(std::vector<int> new_ids);

  // Checked accessors ("Patient index out of bounds").
  T get_target(std::size_t i) const;
  NodeSpan get_patient_nodes(std::size_t i) const;
  // "An id_column is required by this score." unless row i has an id.
  int get_id(std::size_t i) const;

  // One cell of a character node column: comma-separated integers; a token
  // without a leading number warns "Could not parse node value: <token>".
  static std::vector<int> parse_node_string(const std::string& text, Host& host);
  double mean_patient_nodes() const;
  // False for a row index out of range; every combination node must lie in
  // the tree (checked, with an error otherwise).
  bool patient_has_combination(std::size_t i, const std::vector<int>& combination) const;

  std::size_t size() const { return static_cast<std::size_t>(n_patients); }
  const tree_structure& get_tree() const { return *tree; }

  // Unchecked row access for hot loops; callers guarantee i < size().
  NodeSpan row_nodes(std::size_t i) const {
    return NodeSpan{values_ + offsets_[i], values_ + offsets_[i + 1]};
  }
  const std::vector<T>& targets() const { return target; }
  const std::vector<int>& id_values() const { return ids; }

  RowNodeLists node_lists() const { return RowNodeLists{values_, offsets_, size()}; }

  // The node-to-rows index (events: rows whose target is not 0), built on
  // first use and shared by every later question about this table's takers.
  // Every build goes through the caller's host (its polls, its warnings, its
  // thread limit), on the main thread before any parallel pass. Fails with a
  // clear error when the index would not fit in memory.
  const RowIndex& row_index(Host& host) const;
  // The index already built through row_index(host), for the scores that
  // read it from any thread; an error when no caller built it.
  const RowIndex& row_index() const;
  // A fresh index of this table with its own memory limit and dense divisor
  // (row_index(host) is this one with the machine's memory and the default
  // divisor, kept for later questions). Nodes outside the tree are left out.
  // The rows' node lists as the index reads them: nodes outside the tree
  // (which lie in no combination's subtree, so no taker changes) left out.
  // The lists point into `kept` when something was left out, else into the
  // table; either must outlive them.
  RowNodeLists in_tree_lists(std::vector<int>& kept_values,
                             std::vector<std::size_t>& kept_offsets) const;
  std::shared_ptr<const RowIndex> build_row_index(Host& host, double memory_limit,
                                                  std::size_t dense_divisor) const;
  // Events as the index counts them: rows whose target is not 0 (NaN counts).
  std::vector<unsigned char> event_flags() const;
  // Ranks of the targets (and patient medians when every row has an id),
  // built on first use like the index.
  const RankTable& rank_table() const;

  // The coverage rule shared by every part of the library: row i takes the
  // combination [comb, comb + k) when, for each node c, it holds a node v with
  // c <= v <= upper_bound[c]. The empty combination is taken by every row.
  // Unchecked: combination nodes must lie in the tree and i < size().
  bool row_takes(std::size_t i, const int* comb, std::size_t k) const {
    const int* row_first = values_ + offsets_[i];
    const int* row_last = values_ + offsets_[i + 1];
    const int* bounds = tree->upper_bound.data();
    for (std::size_t c = 0; c < k; ++c) {
      const int low = comb[c];
      const int high = bounds[low];
      const int* v = row_first;
      while (v != row_last && (*v < low || *v > high)) ++v;
      if (v == row_last) return false;
    }
    return true;
  }

 private:
  template <typename U>
  friend class PatientData;
  PatientData() = default;
  std::shared_ptr<const PatientNodeLists> lists_;
  const int* values_ = nullptr;
  const std::size_t* offsets_ = nullptr;
  std::vector<T> target;
  std::vector<int> ids;
  std::uint64_t n_patients = 0;
  const tree_structure* tree = nullptr;
  // Derived from the rows and never changed once built, so copies may share them.
  mutable std::shared_ptr<const RowIndex> index_;
  mutable std::shared_ptr<const RankTable> ranks_;
};

template <typename T>
template <typename U>
PatientData<U> PatientData<T>::with_target(std::vector<U> new_target, std::vector<int> new_ids,
                                           Host& host) const {
  PatientData<U>::check_id_count(new_ids, n_patients);
  if (new_target.size() != n_patients) fail("Target column size doesn't match number of patients");
  const RowIndex& index = row_index(host);
  PatientData<U> out;
  out.n_patients = n_patients;
  out.tree = tree;
  out.lists_ = lists_;
  out.values_ = values_;
  out.offsets_ = offsets_;
  out.target = std::move(new_target);
  out.ids = std::move(new_ids);
  out.index_ = index.with_events(out.event_flags().data());
  return out;
}

}  // namespace mirvane
