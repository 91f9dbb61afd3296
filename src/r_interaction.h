// The list the interaction routines hand back to R, shared by the one-process
// routine and the one fed with counts summed over row shards.
#pragma once

#include <Rcpp.h>

#include "core/interaction.h"

// "pairs" (the kept pairs in the order listed, with their cells, measures,
// order columns and, when `tested`, p-values from `test`), "null_max",
// "observed_pairs", "rows" and "events".
Rcpp::List interaction_result_list(const mirvane::InteractionPairs& found,
                                   const mirvane::InteractionTest& test, bool tested,
                                   double observed);
