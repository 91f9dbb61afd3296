// Glue: the R result list of the MCMC entry points.
#pragma once

#include <Rcpp.h>

#include "core/mcmc_algorithm.h"

// The named list every MCMC entry point returns (eleven elements, twelve with
// the trace).
Rcpp::List mcmc_output(const mirvane::MCMCResults& results, const mirvane::MCMCParams& params);

// The cap of an exact pair distribution: a number, or NA for the cap chosen
// from the pairs (mirvane::cap_above_largest()); true for NA, when
// params.max_score holds a placeholder until the pairs set it.
bool read_pair_cap(SEXP max_score, mirvane::MCMCParams& params);
