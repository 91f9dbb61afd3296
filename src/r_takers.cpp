// get_taker: for each listed combination, the patient rows that take it and the
// distinct values two chosen columns hold on those rows.
#include <Rcpp.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_host.h"
#include "core/interrupt_pacer.h"
#include "core/patient_data.h"
#include "core/tree_structure.h"

using namespace mirvane;

namespace {

// An integer column of the patient table selected by name only.
std::vector<int> named_int_column(const Rcpp::DataFrame& patient_data, SEXP column) {
  Rcpp::as<std::string>(column);  // the single-string check
  return read_int_values(column_by_name(patient_data, column));
}

Rcpp::IntegerVector as_vector(const std::set<int>& values) {
  return Rcpp::IntegerVector(values.begin(), values.end());
}

template <typename T>
Rcpp::List collect_takers(const Rcpp::List& cocktail_list, const Rcpp::DataFrame& patient_data,
                          SEXP node_column, SEXP target_column, const tree_structure& tree,
                          const std::vector<int>& takers, const std::vector<int>& hadm) {
  const PatientData<T> data =
      r_patient_data<T>(patient_data, node_column, target_column, tree, R_NilValue, /*scored=*/false);
  // Only a list posing as a data frame can have a column shorter than its rows.
  if (takers.size() < data.size()) {
    Rcpp::stop("takers_column has fewer values than the patient table has rows");
  }
  if (hadm.size() < data.size()) {
    Rcpp::stop("hadm_column has fewer values than the patient table has rows");
  }
  const R_xlen_t n_combinations = cocktail_list.size();
  RHost host;
  const RowIndex& index = with_r_errors([&]() -> const RowIndex& { return data.row_index(host); });
  // Poll about every 2^20 taker rows (and at least once per 1024 combinations).
  InterruptPacer pacer(host, std::uint64_t{1} << 20);
  std::vector<std::uint32_t> taker_rows;
  Rcpp::List takers_set(n_combinations), hadm_set(n_combinations), idx_set(n_combinations);
  for (R_xlen_t k = 0; k < n_combinations; ++k) {
    const std::vector<int> combination = read_node_indices(cocktail_list[k], 0);
    // An index outside the tree has no subtree bound to test against.
    for (int node : combination) {
      if (!tree.contains_node(node)) {
        Rcpp::stop(
            "Element %d of cocktail_list holds node %d, which is not a node of the tree "
            "(0-based node indices 0 to %d are valid).",
            static_cast<int>(k) + 1, node, static_cast<int>(tree.size()) - 1);
      }
    }
    std::set<int> rows, taker_values, hadm_values;
    index.takers(combination.data(), combination.size(), taker_rows);
    for (std::uint32_t r : taker_rows) {
      rows.insert(static_cast<int>(r) + 1);
      taker_values.insert(takers[r]);
      hadm_values.insert(hadm[r]);
    }
    takers_set[k] = as_vector(taker_values);
    hadm_set[k] = as_vector(hadm_values);
    idx_set[k] = as_vector(rows);
    pacer.add(taker_rows.size() + 1024);
  }
  return Rcpp::List::create(Rcpp::Named("cocktail_list") = cocktail_list,
                            Rcpp::Named("Takers_set") = takers_set,
                            Rcpp::Named("hadm_set") = hadm_set, Rcpp::Named("idx_set") = idx_set);
}

}  // namespace

namespace {

Rcpp::List get_taker_impl(Rcpp::List cocktail_list, Rcpp::DataFrame patient_data, SEXP node_column,
                          SEXP target_column, SEXP takers_column, SEXP hadm_column,
                          Rcpp::DataFrame tree, SEXP depth_column, SEXP upper_bound_column,
                          SEXP name_column) {
  const tree_structure t = r_tree_from_frame(tree, depth_column, upper_bound_column, name_column);
  const bool double_target = detect_target_type(patient_data, target_column);
  const std::vector<int> takers = named_int_column(patient_data, takers_column);
  const std::vector<int> hadm = named_int_column(patient_data, hadm_column);
  if (double_target) {
    return collect_takers<double>(cocktail_list, patient_data, node_column, target_column, t,
                                  takers, hadm);
  }
  return collect_takers<int>(cocktail_list, patient_data, node_column, target_column, t, takers,
                             hadm);
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List get_taker(SEXP cocktail_list, SEXP patient_data, SEXP node_column, SEXP target_column,
                     SEXP takers_column, SEXP hadm_column, SEXP tree, SEXP depth_column,
                     SEXP upper_bound_column, SEXP name_column) {
  const Rcpp::List cocktail_list_value = read_list(cocktail_list);
  const Rcpp::DataFrame patient_data_value = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_value = read_data_frame(tree);
  return get_taker_impl(cocktail_list_value, patient_data_value, node_column, target_column,
                        takers_column, hadm_column, tree_value, depth_column, upper_bound_column,
                        name_column);
}
