// Glue: a GA seed population decoded from R.
#pragma once

#include <Rcpp.h>

#include <vector>

#include "core/genetic_algorithm.h"
#include "core/host.h"
#include "core/solution.h"
#include "core/tree_structure.h"

// `seed_population` is NULL or a list of combinations of node indices counted
// from `index_base`: 1 (tree rows) for the GA entry points of the original
// interface, 0 for the package's own routines. Checks `params` and the number of seeds first (as the engine would),
// then converts each element in list order; valid combinations are returned
// in that order, invalid ones are skipped with a console line through `host`.
std::vector<mirvane::Solution> r_seed_population(SEXP seed_population,
                                                 const mirvane::tree_structure& tree,
                                                 const mirvane::GAParams& params,
                                                 mirvane::Host& host, int index_base);
