// Handle routines over patient tables. A patient-data handle holds the tree
// handle it was built on as its protected value, so the tree outlives the table.
#include <Rcpp.h>

#include <cstddef>
#include <memory>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_handles.h"
#include "r_host.h"
#include "core/patient_data.h"
#include "core/tree_structure.h"

using namespace mirvane;

namespace {

// T and kind must agree: the handle records only the kind, and with_patient_data() picks the type
// to read the table as from it. A mismatch would read the object as the wrong type.
template <typename T>
SEXP create_patient_data(const Rcpp::DataFrame& patient_data, SEXP node_column,
                         SEXP target_column, SEXP tree, HandleKind kind) {
  const tree_structure& t = decode_handle<tree_structure>(tree, HandleKind::tree);
  // The table is owned by a unique_ptr until the handle takes over. No id column is passed
  // (R_NilValue), and the table is built as not scored.
  auto object = std::make_unique<PatientData<T>>(
      r_patient_data<T>(patient_data, node_column, target_column, t, R_NilValue,
                        /*scored=*/false));
  // Ownership passes to the handle here, and the tree handle goes along to be kept alive with it.
  return make_handle(object.release(), kind, tree);
}

// Calls `f` with the table behind a handle of either patient-data kind.
template <typename F>
auto with_patient_data(SEXP handle, F f) {
  // The element type is not visible in a SEXP, so the kind is read first and selects the
  // instantiation. f is compiled for both table types and must return the same type for each,
  // because the auto return type is deduced once.
  const HandleKind kind = handle_kind_of(handle);
  if (kind == HandleKind::patient_data_int) {
    return f(decode_handle<PatientData<int>>(handle, kind));
  }
  // Any kind that is neither of the two stops here with its label in the message, so the last
  // decode is reached only for a double table.
  if (kind != HandleKind::patient_data_double) {
    Rcpp::stop("Expected a patient-data handle but got %s.", handle_kind_label(kind));
  }
  return f(decode_handle<PatientData<double>>(handle, kind));
}

// Negative rows become huge unsigned values and so fall out of range.
std::size_t row_index(int row) { return static_cast<std::size_t>(static_cast<long long>(row)); }

}  // namespace

// [[Rcpp::export]]
SEXP test_create_patient_data_int(SEXP patient_data, SEXP node_column, SEXP target_column,
                                  SEXP tree) {
  return create_patient_data<int>(read_data_frame(patient_data), node_column, target_column, tree,
                                  HandleKind::patient_data_int);
}

// [[Rcpp::export]]
SEXP test_create_patient_data_double(SEXP patient_data, SEXP node_column, SEXP target_column,
                                     SEXP tree) {
  // The double counterpart of the routine above; both the template argument and the kind change
  // together.
  return create_patient_data<double>(read_data_frame(patient_data), node_column, target_column,
                                     tree, HandleKind::patient_data_double);
}

// [[Rcpp::export]]
int test_patient_data_size(SEXP patient_data) {
  // The size is narrowed to int, the type of an R integer. The generic lambda serves both table
  // types.
  return with_patient_data(patient_data,
                           [](const auto& data) { return static_cast<int>(data.size()); });
}

// [[Rcpp::export]]
Rcpp::IntegerVector test_patient_data_get_nodes(SEXP patient_data, SEXP row) {
  const int row_number = read_single_int(row);
  // Row numbers are not checked here. The lookup runs inside with_r_errors() so that an error
  // raised by the core for a bad row reaches R as an R error.
  return with_r_errors([&] {
    return with_patient_data(patient_data, [row_number](const auto& data) {
      // Row -1 becomes 18446744073709551615 with a 64-bit size_t, far beyond the last row of a
      // real table.
      const NodeSpan nodes = data.get_patient_nodes(row_index(row_number));
      // The nodes are copied into a new R vector, which stays valid after the table is gone.
      return Rcpp::IntegerVector(nodes.begin(), nodes.end());
    });
  });
}

// [[Rcpp::export]]
int test_patient_data_get_target(SEXP patient_data, SEXP row) {
  const int row_number = read_single_int(row);
  // Only the integer kind is decoded, since the int result could not carry a fractional target;
  // double tables have their own routine below.
  const auto& data = decode_handle<PatientData<int>>(patient_data, HandleKind::patient_data_int);
  return with_r_errors([&] { return data.get_target(row_index(row_number)); });
}

// [[Rcpp::export]]
double test_patient_data_get_target_double(SEXP patient_data, SEXP row) {
  const int row_number = read_single_int(row);
  const auto& data =
      decode_handle<PatientData<double>>(patient_data, HandleKind::patient_data_double);
  return with_r_errors([&] { return data.get_target(row_index(row_number)); });
}

// [[Rcpp::export]]
bool test_patient_data_has_combination(SEXP patient_data, SEXP row, SEXP combination) {
  const int row_number = read_single_int(row);
  // The nodes are decoded into a local vector before the table is touched. The lambdas may hold it
  // by reference because they run before this function returns.
  const std::vector<int> nodes = read_int_values(combination);
  return with_r_errors([&] {
    return with_patient_data(patient_data, [row_number, &nodes](const auto& data) {
      return data.patient_has_combination(row_index(row_number), nodes);
    });
  });
}
