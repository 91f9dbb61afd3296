// Glue: scoring of listed combinations on a patient table already built, for
// the entry points that read the table from a data frame and for prepared tables.
#pragma once

#include <Rcpp.h>

#include <vector>

#include "core/patient_data.h"
#include "core/score_functions.h"
#include "core/solution.h"
#include "core/tree_structure.h"

// Each element of `cocktail_list` as 1-based tree rows, checked against the tree.
std::vector<mirvane::Solution> read_tree_row_combinations(const Rcpp::List& cocktail_list,
                                                          const mirvane::tree_structure& tree);

// Each element of `combinations` as 0-based nodes, read by the package's
// decoder read_tree_combinations() (its message names `argument`).
std::vector<mirvane::Solution> read_node_combinations(const Rcpp::List& combinations,
                                                      const mirvane::tree_structure& tree,
                                                      const char* argument);

// The list compute_score() returns ("solutions", "scores", "number of
// takers", "QT_diff_distribution"; the last empty for a 0/1 outcome).
template <typename T>
Rcpp::List score_solutions(const Rcpp::List& cocktail_list,
                           const std::vector<mirvane::Solution>& solutions,
                           const mirvane::PatientData<T>& data, mirvane::ScoreType type);
