// Glue: the core's trees, patient tables and PWP contexts built from R
// arguments. Every entry point builds them only through these functions; they
// raise the package's R errors (core errors already converted).
#pragma once

#include <Rcpp.h>

#include <memory>
#include <utility>

#include "r_argument_decoding.h"
#include "core/patient_data.h"
#include "core/pwp_score_context.h"
#include "core/tree_structure.h"

// A tree from an integer vector of depths.
mirvane::tree_structure r_tree_from_depths(SEXP tree_depth);

// A tree from a data frame; `upper_bound_column` and `name_column` may be NULL.
mirvane::tree_structure r_tree_from_frame(SEXP tree, SEXP depth_column, SEXP upper_bound_column,
                                          SEXP name_column);

// A patient table (T = int or double) on `tree`, which must outlive it;
// `id_column` may be NULL. A missing target is refused, since it would count
// as an event; routines that never read the target pass `scored = false`.
template <typename T>
mirvane::PatientData<T> r_patient_data(SEXP patient_data, SEXP node_column, SEXP target_column,
                                       const mirvane::tree_structure& tree, SEXP id_column,
                                       bool scored = true);

// The one path from an R patient table to the core for routines that serve
// either outcome: builds the PatientData<int> (0/1 target) or
// PatientData<double> (continuous target) the table holds and returns
// body(data).
template <typename F>
auto with_r_patient_data(const Rcpp::DataFrame& patient_data, SEXP node_column, SEXP target_column,
                         const mirvane::tree_structure& tree, SEXP id_column, F&& body,
                         bool scored = true)
    -> decltype(body(std::declval<const mirvane::PatientData<int>&>())) {
  if (detect_target_type(patient_data, target_column)) {
    const mirvane::PatientData<double> data =
        r_patient_data<double>(patient_data, node_column, target_column, tree, id_column, scored);
    return body(data);
  }
  const mirvane::PatientData<int> data =
      r_patient_data<int>(patient_data, node_column, target_column, tree, id_column, scored);
  return body(data);
}

// A PWP score context from its R list, on `data`, which must outlive it.
std::unique_ptr<mirvane::PWPScoreContext> r_pwp_context(const mirvane::PatientData<int>& data,
                                                        SEXP pwp_context);
