// Glue shared by the combination screen on an R data frame and on a prepared
// table: the decoding of its arguments and the screen of a decoded table.
#pragma once

#include <Rcpp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "r_host.h"
#include "core/patient_data.h"
#include "core/score_functions.h"
#include "core/tree_structure.h"

// Base combinations as sorted 0-based nodes of `tree`; a repeated node is an error.
std::vector<std::vector<int>> read_bases(const Rcpp::List& bases,
                                         const mirvane::tree_structure& tree);
// The taker floor: a whole number in 0 .. 4294967295.
std::uint64_t read_screen_floor(SEXP min_takers);
// The screen's score type; the PWP and bootstrap scores are refused.
mirvane::ScoreType screen_score_type(const std::string& type_text);
// The score against the outcome's kind (and a continuous outcome's ids).
void check_screen_outcome(mirvane::ScoreType type, const std::string& type_text, bool continuous,
                          bool has_ids);
// Every extension of `bases` by one node on `data`, counted, scored and
// encoded as the screen's data frame.
Rcpp::List screen_counts_table(const mirvane::PatientData<int>& data,
                               const std::vector<std::vector<int>>& bases,
                               mirvane::ScoreType type, std::uint64_t floor, RHost& host);
Rcpp::List screen_counts_table(const mirvane::PatientData<double>& data,
                               const std::vector<std::vector<int>>& bases,
                               mirvane::ScoreType type, std::uint64_t floor, RHost& host);
