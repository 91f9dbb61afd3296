// Glue: the R result list of the MCMC entry points.
#pragma once

#include <Rcpp.h>

#include "core/mcmc_algorithm.h"

// The named list every MCMC entry point returns (eleven elements, twelve with
// the trace).
Rcpp::List mcmc_output(const mirvane::MCMCResults& results, const mirvane::MCMCParams& params);
