// Glue: the core's trees, patient tables and PWP contexts built from R
// arguments. Every entry point builds them only through these functions; they
// raise the package's R errors (core errors already converted).
#pragma once

#include <Rcpp.h>

#include <memory>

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

// A PWP score context from its R list, on `data`, which must outlive it.
std::unique_ptr<mirvane::PWPScoreContext> r_pwp_context(const mirvane::PatientData<int>& data,
                                                        SEXP pwp_context);
