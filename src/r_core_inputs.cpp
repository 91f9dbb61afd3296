#include "r_core_inputs.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "r_argument_decoding.h"
#include "r_host.h"

using namespace mirvane;

namespace {

const char* const kTreeSelectorMessage = "Columns must be index or name of column";

const char* const kNodeColumnMessage =
    "Node column must be one of:\n"
    "  1. List of integer vectors: list(c(1,2), c(3), c(4,5))\n"
    "  2. Character vector with comma-separated values: c('1,2', '3', '4,5')\n";

// Appends the cells of a list or character node column, row after row.
template <typename T>
void read_node_column(SEXP nodes, PatientRows<T>& rows) {
  const R_xlen_t n_cells = Rf_xlength(nodes);
  rows.row_offsets.reserve(static_cast<std::size_t>(n_cells) + 1);
  rows.row_offsets.push_back(0);
  RHost host;
  if (TYPEOF(nodes) == VECSXP) {
    // Integer cells copied straight from R's memory, without a temporary per
    // row; the cells read from the list's own array when R exposes it. One
    // visit per cell: its header lies anywhere in R's heap, so a sizing pass
    // would pay the memory misses twice.
    const SEXP* cells = static_cast<const SEXP*>(DATAPTR_OR_NULL(nodes));
    rows.node_values.reserve(static_cast<std::size_t>(n_cells) * 4);
    constexpr R_xlen_t kAhead = 16;
    for (R_xlen_t j = 0; j < n_cells; ++j) {
#if defined(__GNUC__)
      // Cell headers are scattered: ask for the ones ahead while this one is read.
      if (cells != nullptr && j + kAhead < n_cells) __builtin_prefetch(cells[j + kAhead]);
#endif
      SEXP cell = cells != nullptr ? cells[j] : VECTOR_ELT(nodes, j);
      const int type = TYPEOF(cell);
      if (type == INTSXP) {
        const int* values = INTEGER_RO(cell);
        rows.node_values.insert(rows.node_values.end(), values, values + Rf_xlength(cell));
      } else if (type == REALSXP) {
        const std::vector<int> values = read_int_values(cell);
        rows.node_values.insert(rows.node_values.end(), values.begin(), values.end());
      } else {
        fail("List elements must be integer or numeric vectors at row " +
             std::to_string(static_cast<long long>(j) + 1));
      }
      rows.row_offsets.push_back(rows.node_values.size());
    }
  } else if (TYPEOF(nodes) == STRSXP) {
    for (R_xlen_t j = 0; j < n_cells; ++j) {
      // CHAR of NA_STRING is "NA", which parses to no value (with a warning).
      const std::vector<int> values =
          PatientData<T>::parse_node_string(CHAR(STRING_ELT(nodes, j)), host);
      rows.node_values.insert(rows.node_values.end(), values.begin(), values.end());
      rows.row_offsets.push_back(rows.node_values.size());
    }
  } else {
    fail(kNodeColumnMessage);
  }
}

// First element of `list` whose name is exactly `key`, or nullptr.
SEXP find_element(SEXP list, const char* key) {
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
  const double v = read_single_double(value);
  if (!std::isfinite(v) || v < 0 || v >= 18446744073709551616.0) {
    fail(format("PWP context field '%s' must be a finite non-negative count.", key));
  }
  return static_cast<std::size_t>(v);
}

// The real parts of a complex matrix, dimensions kept, converted without R's
// coercion warning.
Rcpp::NumericVector real_matrix(SEXP value) {
  const std::vector<double> parts = read_double_values(value);
  Rcpp::NumericVector out(parts.begin(), parts.end());
  out.attr("dim") = Rf_getAttrib(value, R_DimSymbol);
  return out;
}

// Row-major copy of an R (column-major) matrix, with its dimensions.
void read_matrix(SEXP value, std::vector<double>& out, std::size_t& rows, std::size_t& cols) {
  Rcpp::NumericMatrix m(TYPEOF(value) == CPLXSXP ? static_cast<SEXP>(real_matrix(value)) : value);
  rows = static_cast<std::size_t>(m.nrow());
  cols = static_cast<std::size_t>(m.ncol());
  out.assign(rows * cols, 0.0);
  const double* src = m.begin();
  for (std::size_t j = 0; j < cols; ++j) {
    for (std::size_t i = 0; i < rows; ++i) out[i * cols + j] = src[j * rows + i];
  }
}

// Row (1-based) of the first NA target, or 0.
template <typename T>
std::size_t first_missing_target(const std::vector<T>& target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    const bool missing = std::is_same<T, int>::value ? target[i] == NA_INTEGER
                                                     : R_IsNA(static_cast<double>(target[i]));
    if (missing) return i + 1;
  }
  return 0;
}

}  // namespace

tree_structure r_tree_from_depths(SEXP tree_depth) {
  return with_r_errors([&] { return tree_structure(read_int_values(tree_depth)); });
}

tree_structure r_tree_from_frame(SEXP tree, SEXP depth_column, SEXP upper_bound_column,
                                 SEXP name_column) {
  return with_r_errors([&] {
    const Rcpp::DataFrame frame(tree);
    std::vector<int> depths =
        read_int_values(select_column(frame, depth_column, kTreeSelectorMessage));
    if (depths.empty()) fail("No value in depth vector, the given column index might be wrong");
    // The depths are judged before the other columns are read.
    tree_structure::check_depths(depths);
    std::optional<std::vector<int>> bounds;
    if (!Rf_isNull(upper_bound_column)) {
      bounds = read_int_values(select_column(frame, upper_bound_column, kTreeSelectorMessage));
    }
    std::optional<std::vector<std::string>> names;
    if (!Rf_isNull(name_column)) {
      const Rcpp::CharacterVector labels =
          Rcpp::as<Rcpp::CharacterVector>(select_column(frame, name_column, kTreeSelectorMessage));
      names.emplace(labels.begin(), labels.end());
    }
    return tree_structure(std::move(depths), std::move(bounds), std::move(names));
  });
}

template <typename T>
PatientData<T> r_patient_data(SEXP patient_data, SEXP node_column, SEXP target_column,
                              const tree_structure& tree, SEXP id_column, bool scored) {
  return with_r_errors([&] {
    const Rcpp::DataFrame frame(patient_data);
    PatientRows<T> rows;
    rows.n_patients = static_cast<std::uint64_t>(frame.nrow());
    PatientData<T>::check_row_count(rows.n_patients);
    rows.target = get_column_vector<T>(frame, target_column);
    if (scored) {
      if (const std::size_t row = first_missing_target(rows.target)) {
        fail(format("The target column is missing (NA) at row %llu; a missing outcome is not an "
                    "event: drop or impute such rows.",
                    static_cast<unsigned long long>(row)));
      }
    }
    if (!Rf_isNull(id_column)) {
      rows.ids = get_column_vector<int>(frame, id_column);
      PatientData<T>::check_id_count(rows.ids, rows.n_patients);
    }
    read_node_column(select_column(frame, node_column, nullptr), rows);
    return PatientData<T>(std::move(rows), tree);
  });
}

template PatientData<int> r_patient_data<int>(SEXP, SEXP, SEXP, const tree_structure&, SEXP,
                                              bool);
template PatientData<double> r_patient_data<double>(SEXP, SEXP, SEXP, const tree_structure&,
                                                    SEXP, bool);

std::unique_ptr<PWPScoreContext> r_pwp_context(const PatientData<int>& data, SEXP pwp_context) {
  return with_r_errors([&] {
    static const char* const required[] = {"time", "status", "strata",
                                           "risk", "x",      "nuisance_variance"};
    SEXP found[6];
    for (int k = 0; k < 6; ++k) {
      found[k] = find_element(pwp_context, required[k]);
      if (found[k] == nullptr) fail("Incomplete PWP score context.");
    }
    PWPInputs in;
    in.time = read_double_values(found[0]);
    in.status = read_int_values(found[1]);
    in.strata = read_int_values(found[2]);
    in.risk = read_double_values(found[3]);
    read_matrix(found[4], in.x, in.x_rows, in.x_cols);
    read_matrix(found[5], in.nuisance_variance, in.variance_rows, in.variance_cols);
    // Interval start times; an absent or NULL "start" means gap time.
    if (SEXP v = find_element(pwp_context, "start"); v != nullptr && !Rf_isNull(v)) {
      in.start = read_double_values(v);
    }
    if (SEXP v = find_element(pwp_context, "positive_only")) in.positive_only = read_single_bool(v);
    if (SEXP v = find_element(pwp_context, "min_covered_patients")) {
      in.min_covered_patients = read_count_option(v, "min_covered_patients");
    }
    if (SEXP v = find_element(pwp_context, "min_covered_events")) {
      in.min_covered_events = read_count_option(v, "min_covered_events");
    }
    RHost host;
    return std::make_unique<PWPScoreContext>(data, std::move(in), host);
  });
}
