// Glue: a patient table's rows as the node-to-rows index reads them (node
// lists back to back, 0/1 events, targets and ids), copied out of the
// PatientData the shared input builders make.
#pragma once

#include <Rcpp.h>

#include <cstddef>
#include <vector>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "core/patient_data.h"
#include "core/row_index.h"
#include "core/tree_structure.h"

struct TableRows {
  std::vector<int> values;
  std::vector<std::size_t> offsets;
  std::vector<unsigned char> events;
  std::vector<double> targets;
  std::vector<int> ids;

  mirvane::RowNodeLists lists() const {
    return mirvane::RowNodeLists{values.data(), offsets.data(), offsets.size() - 1};
  }
};

template <typename T>
TableRows copy_rows(const mirvane::PatientData<T>& data) {
  TableRows out;
  out.offsets.reserve(data.size() + 1);
  out.offsets.push_back(0);
  for (std::size_t r = 0; r < data.size(); ++r) {
    const mirvane::NodeSpan nodes = data.row_nodes(r);
    out.values.insert(out.values.end(), nodes.begin(), nodes.end());
    out.offsets.push_back(out.values.size());
    const T target = data.targets()[r];
    out.events.push_back(target != T(0) ? 1 : 0);  // NaN counts as an event
    out.targets.push_back(static_cast<double>(target));
  }
  out.ids = data.id_values();
  return out;
}

inline TableRows read_table(const Rcpp::DataFrame& patient_data, SEXP node_column,
                            SEXP target_column, const mirvane::tree_structure& tree,
                            SEXP id_column) {
  if (detect_target_type(patient_data, target_column)) {
    return copy_rows(
        r_patient_data<double>(patient_data, node_column, target_column, tree, id_column));
  }
  return copy_rows(
      r_patient_data<int>(patient_data, node_column, target_column, tree, id_column));
}
