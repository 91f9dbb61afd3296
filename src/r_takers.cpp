// get_taker: for each listed combination, the patient rows that take it and the
// distinct values two chosen columns hold on those rows.
#include <Rcpp.h>

#include <cstddef>
#include <string>
#include <vector>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_host.h"
#include "r_takers.h"
#include "core/patient_data.h"
#include "core/taker_values.h"
#include "core/tree_structure.h"

using namespace mirvane;

// Decodes the combinations against the tree, has collect_taker_values find the takers of each one
// through the row index, and gathers the results in parallel lists. Both value vectors need an
// entry for each indexed row; that is not checked here, so callers check it first, as
// collect_takers does.
Rcpp::List taker_sets(const Rcpp::List& cocktail_list, const RowIndex& index,
                      const tree_structure& tree, const std::vector<int>& takers,
                      const std::vector<int>& hadm, Host& host) {
  const std::vector<std::vector<int>> combinations =
      read_tree_combinations(cocktail_list, tree, "cocktail_list");
  // The result lists take their length from the input list, and the callback's k indexes them
  // directly. A slot that is not filled stays NULL.
  const R_xlen_t n_combinations = cocktail_list.size();
  Rcpp::List takers_set(n_combinations), hadm_set(n_combinations), idx_set(n_combinations);
  with_r_errors([&] {
    // The callback allocates R vectors, so it has to run on R's own thread. It copies what it
    // needs out of the found values, which are only borrowed for the call.
    collect_taker_values(index, combinations, takers, hadm, host,
                         [&](std::size_t k, const TakerValues& found) {
                           Rcpp::IntegerVector rows(found.rows.size());
                           for (std::size_t i = 0; i < found.rows.size(); ++i) {
                             // Core rows count from 0 and R rows from 1: row 0 is returned as 1
                             // and row 41 as 42.
                             rows[i] = static_cast<int>(found.rows[i]) + 1;
                           }
                           takers_set[k] = Rcpp::IntegerVector(found.first.begin(), found.first.end());
                           hadm_set[k] = Rcpp::IntegerVector(found.second.begin(), found.second.end());
                           idx_set[k] = rows;
                         });
  });
  // The input list is returned as received, so element k of each entry describes the same
  // combination.
  return Rcpp::List::create(Rcpp::Named("cocktail_list") = cocktail_list,
                            Rcpp::Named("Takers_set") = takers_set,
                            Rcpp::Named("hadm_set") = hadm_set, Rcpp::Named("idx_set") = idx_set);
}

namespace {

// An integer column of the patient table selected by name only.
std::vector<int> named_int_column(const Rcpp::DataFrame& patient_data, SEXP column) {
  // The converted string is discarded; the call is there to throw on anything but one string, so a
  // number cannot select a column by position.
  Rcpp::as<std::string>(column);  // the single-string check
  return read_int_values(column_by_name(patient_data, column));
}

// T only decides how the outcome is read. The sets themselves come from the row index and the two
// value columns.
template <typename T>
Rcpp::List collect_takers(const Rcpp::List& cocktail_list, const Rcpp::DataFrame& patient_data,
                          SEXP node_column, SEXP target_column, const tree_structure& tree,
                          const std::vector<int>& takers, const std::vector<int>& hadm) {
  const PatientData<T> data =
      r_patient_data<T>(patient_data, node_column, target_column, tree, R_NilValue, /*scored=*/false);
  // Only a list posing as a data frame can have a column shorter than its rows.
  if (takers.size() < data.size()) {
    // Rows index straight into this vector, so 9 values for 10 rows must stop here. Extra values
    // are accepted and the same rule holds for hadm.
    Rcpp::stop("takers_column has fewer values than the patient table has rows");
  }
  if (hadm.size() < data.size()) {
    Rcpp::stop("hadm_column has fewer values than the patient table has rows");
  }
  RHost host;
  // The explicit return type keeps the lambda from deducing a RowIndex by value. The index is
  // borrowed from data, which therefore has to stay alive until taker_sets returns.
  const RowIndex& index = with_r_errors([&]() -> const RowIndex& { return data.row_index(host); });
  return taker_sets(cocktail_list, index, tree, takers, hadm, host);
}

}  // namespace

namespace {

Rcpp::List get_taker_impl(Rcpp::List cocktail_list, Rcpp::DataFrame patient_data, SEXP node_column,
                          SEXP target_column, SEXP takers_column, SEXP hadm_column,
                          Rcpp::DataFrame tree, SEXP depth_column, SEXP upper_bound_column,
                          SEXP name_column) {
  const tree_structure t = r_tree_from_frame(tree, depth_column, upper_bound_column, name_column);
  // The outcome's type is found at run time, but the table is a template, so the flag picks
  // between two instantiations below.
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
  // The list and both frames are decoded before any column is looked up; the column selectors stay
  // raw until the helpers resolve them against their frame.
  const Rcpp::List cocktail_list_value = read_list(cocktail_list);
  const Rcpp::DataFrame patient_data_value = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_value = read_data_frame(tree);
  return get_taker_impl(cocktail_list_value, patient_data_value, node_column, target_column,
                        takers_column, hadm_column, tree_value, depth_column, upper_bound_column,
                        name_column);
}
