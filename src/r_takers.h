// Glue: the rows taking listed combinations and the distinct values two
// integer columns hold on them, as get_taker() returns them.
#pragma once

#include <Rcpp.h>

#include <vector>

#include "core/host.h"
#include "core/row_index.h"
#include "core/tree_structure.h"

// `cocktail_list`: 0-based nodes of `tree`; `takers` and `hadm` hold at least
// one value per row of the index.
Rcpp::List taker_sets(const Rcpp::List& cocktail_list, const mirvane::RowIndex& index,
                      const mirvane::tree_structure& tree, const std::vector<int>& takers,
                      const std::vector<int>& hadm, mirvane::Host& host);
