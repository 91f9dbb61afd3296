// Glue: the core's inputs (tree, patient table, PWP context) built from R
// arguments. Entry points build them only through these functions.
#pragma once

#include <Rcpp.h>

#include <memory>

#include "core/patient_data.h"
#include "core/pwp_score_context.h"
#include "core/tree_structure.h"

// Tree from a depth vector (upper bounds derived, no names).
inline mirvane::tree_structure r_tree_from_depths(SEXP tree_depth) {
  return mirvane::tree_structure(Rcpp::IntegerVector(tree_depth));
}

// Tree from a tree data frame; the upper-bound and name selectors may be NULL.
inline mirvane::tree_structure r_tree_from_frame(SEXP tree, SEXP depth_column,
                                                 SEXP upper_bound_column, SEXP name_column) {
  return mirvane::tree_structure(Rcpp::DataFrame(tree), depth_column, upper_bound_column,
                                 name_column);
}

// Patient table on `tree`, which must outlive it. T is int or double.
template <typename T>
mirvane::PatientData<T> r_patient_data(SEXP patient_data, SEXP node_column, SEXP target_column,
                                       const mirvane::tree_structure& tree, SEXP id_column) {
  return mirvane::PatientData<T>(Rcpp::DataFrame(patient_data), node_column, target_column, tree,
                                 id_column);
}

// PWP score context on `data`, which must outlive it.
inline std::unique_ptr<mirvane::PWPScoreContext> r_pwp_context(
    const mirvane::PatientData<int>& data, SEXP pwp_context) {
  return std::unique_ptr<mirvane::PWPScoreContext>(
      new mirvane::PWPScoreContext(data, Rcpp::List(pwp_context)));
}
