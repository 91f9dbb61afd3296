// Glue: labels of combinations from an integer node matrix. Millions of
// labels cost seconds of string allocation, and most results are only ever
// looked at in their first rows, so long matrices get an ALTREP string vector
// that keeps the matrix and the names and makes a label when R reads it.
// Serialising it writes the plain strings, so saved results and future
// workers never need this library to read them.
#include <Rcpp.h>
#include <R_ext/Altrep.h>

#include <string>

#include "r_combination_labels.h"

namespace {

// Label of column j: the nodes' names joined by " + " when names are given
// and every node is a node of the tree, else the node indices joined by ", "
// (NA as "NA").
void column_label(std::string& text, const int* v, R_xlen_t k, R_xlen_t j, int n, SEXP names) {
  const int* column = v + j * k;
  bool inside = true;
  for (R_xlen_t i = 0; i < k; ++i) {
    inside = inside && column[i] != NA_INTEGER && column[i] >= 0 && column[i] < n;
  }
  const bool named = !Rf_isNull(names) && inside;
  text.clear();
  for (R_xlen_t i = 0; i < k; ++i) {
    const int x = column[i];
    if (i > 0) text += named ? " + " : ", ";
    if (named) {
      text += CHAR(STRING_ELT(names, x));
    } else if (x == NA_INTEGER) {
      text += "NA";
    } else {
      text += std::to_string(x);
    }
  }
}

SEXP label_charsxp(const std::string& text) {
  return Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), CE_NATIVE);
}

// Every label at once.
SEXP all_labels(SEXP node_matrix, int n, SEXP names) {
  const R_xlen_t k = Rf_nrows(node_matrix);
  const R_xlen_t m = Rf_ncols(node_matrix);
  const int* v = INTEGER(node_matrix);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, m));
  std::string text;
  for (R_xlen_t j = 0; j < m; ++j) {
    column_label(text, v, k, j, n, names);
    SET_STRING_ELT(out, j, label_charsxp(text));
  }
  UNPROTECT(1);
  return out;
}

// The deferred vector: data1 is list(node_matrix, n_nodes, names), data2 the
// labels once R has asked for the vector's storage (else NULL).
R_altrep_class_t deferred_labels_class;

SEXP matrix_of(SEXP x) { return VECTOR_ELT(R_altrep_data1(x), 0); }
int nodes_of(SEXP x) { return INTEGER(VECTOR_ELT(R_altrep_data1(x), 1))[0]; }
SEXP names_of(SEXP x) { return VECTOR_ELT(R_altrep_data1(x), 2); }

SEXP materialized(SEXP x) {
  SEXP labels = R_altrep_data2(x);
  if (labels == R_NilValue) {
    labels = PROTECT(all_labels(matrix_of(x), nodes_of(x), names_of(x)));
    R_set_altrep_data2(x, labels);
    UNPROTECT(1);
  }
  return labels;
}

R_xlen_t deferred_length(SEXP x) { return Rf_ncols(matrix_of(x)); }

SEXP deferred_elt(SEXP x, R_xlen_t i) {
  SEXP labels = R_altrep_data2(x);
  if (labels != R_NilValue) return STRING_ELT(labels, i);
  SEXP node_matrix = matrix_of(x);
  std::string text;
  column_label(text, INTEGER(node_matrix), Rf_nrows(node_matrix), i, nodes_of(x), names_of(x));
  return label_charsxp(text);
}

void deferred_set_elt(SEXP x, R_xlen_t i, SEXP value) {
  SET_STRING_ELT(materialized(x), i, value);
}

void* deferred_dataptr(SEXP x, Rboolean) {
  return DATAPTR(materialized(x));
}

const void* deferred_dataptr_or_null(SEXP x) {
  SEXP labels = R_altrep_data2(x);
  return labels == R_NilValue ? nullptr : DATAPTR(labels);
}

Rboolean deferred_inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" mirvane deferred combination labels (%s)\n",
          R_altrep_data2(x) == R_NilValue ? "not built" : "built");
  return TRUE;
}

}  // namespace

SEXP combination_labels_of_matrix(SEXP node_matrix, int n_nodes, SEXP names,
                                  R_xlen_t defer_from) {
  if (Rf_ncols(node_matrix) <= defer_from) return all_labels(node_matrix, n_nodes, names);
  SEXP data = PROTECT(Rf_allocVector(VECSXP, 3));
  // Held by reference: R copies them before any change while the list holds them.
  SET_VECTOR_ELT(data, 0, node_matrix);
  SET_VECTOR_ELT(data, 1, Rf_ScalarInteger(n_nodes));
  SET_VECTOR_ELT(data, 2, names);
  SEXP out = R_new_altrep(deferred_labels_class, data, R_NilValue);
  UNPROTECT(1);
  return out;
}

// Registers the deferred vector's class when the library loads.
// [[Rcpp::init]]
void register_deferred_labels(DllInfo* dll) {
  deferred_labels_class = R_make_altstring_class("deferred_combination_labels", "mirvane", dll);
  R_set_altrep_Length_method(deferred_labels_class, deferred_length);
  R_set_altrep_Inspect_method(deferred_labels_class, deferred_inspect);
  R_set_altvec_Dataptr_method(deferred_labels_class, deferred_dataptr);
  R_set_altvec_Dataptr_or_null_method(deferred_labels_class, deferred_dataptr_or_null);
  R_set_altstring_Elt_method(deferred_labels_class, deferred_elt);
  R_set_altstring_Set_elt_method(deferred_labels_class, deferred_set_elt);
}
