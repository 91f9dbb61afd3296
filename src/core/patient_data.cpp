#include "core/patient_data.h"

#include <stdexcept>

#include "r_argument_decoding.h"
#include "r_host.h"

namespace mirvane {

namespace {

const char* const kNodeColumnMessage =
    "Node column must be one of:\n"
    "  1. List of integer vectors: list(c(1,2), c(3), c(4,5))\n"
    "  2. Character vector with comma-separated values: c('1,2', '3', '4,5')\n";

SEXP select_node_column(const Rcpp::DataFrame& df, SEXP selector) {
  if (TYPEOF(selector) == STRSXP) return column_by_name(df, selector);
  return column_by_position(df, read_single_int(selector));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

template <typename T>
PatientData<T>::PatientData(const Rcpp::DataFrame& patient_data, SEXP node_column,
                            SEXP target_column, const tree_structure& tree, SEXP id_column)
    : tree(&tree) {
  const int rows = patient_data.nrow();
  if (rows == 0) Rcpp::stop("DataFrame is empty");
  n_patients = static_cast<std::uint64_t>(rows);

  target = get_column_vector<T>(patient_data, target_column);
  if (!Rf_isNull(id_column)) set_ids(patient_data, id_column);

  SEXP nodes = select_node_column(patient_data, node_column);
  const R_xlen_t n_cells = Rf_xlength(nodes);
  row_offsets.reserve(static_cast<std::size_t>(n_cells) + 1);
  row_offsets.push_back(0);
  if (TYPEOF(nodes) == VECSXP) {
    for (R_xlen_t j = 0; j < n_cells; ++j) {
      SEXP cell = VECTOR_ELT(nodes, j);
      if (TYPEOF(cell) != INTSXP && TYPEOF(cell) != REALSXP) {
        Rcpp::stop("List elements must be integer or numeric vectors at row " +
                   std::to_string(static_cast<long long>(j) + 1));
      }
      const std::vector<int> values = read_int_values(cell);
      node_values.insert(node_values.end(), values.begin(), values.end());
      row_offsets.push_back(node_values.size());
    }
  } else if (TYPEOF(nodes) == STRSXP) {
    for (R_xlen_t j = 0; j < n_cells; ++j) {
      // CHAR of NA_STRING is "NA", which parses to no value (with a warning).
      const std::vector<int> values = parse_node_string(CHAR(STRING_ELT(nodes, j)));
      node_values.insert(node_values.end(), values.begin(), values.end());
      row_offsets.push_back(node_values.size());
    }
  } else {
    Rcpp::stop(kNodeColumnMessage);
  }

  if (target.size() != n_patients) {
    Rcpp::stop("Target column size doesn't match number of patients");
  }
  // A data frame's columns share its row count; this guards row_nodes() anyway.
  if (row_offsets.size() != n_patients + 1) {
    Rcpp::stop("Node column size doesn't match number of patients");
  }
}

template <typename T>
void PatientData<T>::set_ids(const Rcpp::DataFrame& patient_data, SEXP id_column) {
  std::vector<int> values = get_column_vector<int>(patient_data, id_column);
  if (values.size() != n_patients) {
    Rcpp::stop("Id column size doesn't match number of patients");
  }
  ids = std::move(values);
}

template <typename T>
T PatientData<T>::get_target(std::size_t i) const {
  if (i >= n_patients) Rcpp::stop("Patient index out of bounds");
  return target[i];
}

template <typename T>
NodeSpan PatientData<T>::get_patient_nodes(std::size_t i) const {
  if (i >= n_patients) Rcpp::stop("Patient index out of bounds");
  return row_nodes(i);
}

template <typename T>
int PatientData<T>::get_id(std::size_t i) const {
  if (i >= ids.size()) Rcpp::stop("An id_column is required by this score.");
  return ids[i];
}

template <typename T>
std::vector<int> PatientData<T>::parse_node_string(const std::string& text) const {
  std::vector<int> values;
  std::size_t start = 0;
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
        values.push_back(std::stoi(token));
      } catch (const std::logic_error&) {  // no leading number, or outside int
        raise_r_warning("Could not parse node value: " + token);
      }
    }
    start = stop + 1;
  }
  return values;
}

template <typename T>
double PatientData<T>::mean_patient_nodes() const {
  return static_cast<double>(node_values.size()) / static_cast<double>(n_patients);
}

template <typename T>
bool PatientData<T>::patient_has_combination(std::size_t i,
                                             const std::vector<int>& combination) const {
  for (int node : combination) {
    if (!tree->contains_node(node)) {
      Rcpp::stop("Combination node %d is not a node of the tree (valid nodes are 0 to %d).", node,
                 static_cast<int>(tree->size()) - 1);
    }
  }
  if (i >= n_patients) return false;
  return row_takes(i, combination.data(), combination.size());
}

template class PatientData<int>;
template class PatientData<double>;

}  // namespace mirvane
