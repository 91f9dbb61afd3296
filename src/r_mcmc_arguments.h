// Glue shared by the sampler routines on an R data frame and on a prepared
// table: the settings as R passes them, their checks, the parameters, and the
// run of the sampler on a decoded table with its result list.
#pragma once

#include <Rcpp.h>

#include <string>

#include "core/mcmc_algorithm.h"
#include "core/patient_data.h"

// The numeric settings of the sampler routines, in their argument order.
struct RawMCMCSettings {
  double epochs;
  double temperature;
  double n_results;
  double cocktail_size;
  double prob_type1;
  double beta;
  double max_score;
};

RawMCMCSettings read_mcmc_settings(SEXP epochs, SEXP temperature, SEXP n_results,
                                   SEXP cocktail_size, SEXP prob_type1, SEXP beta,
                                   SEXP max_score);

// The settings of the general sampler routines, which share their order; the
// seed, between verbose and burn_in, is judged later as a whole.
struct MCMCArguments {
  RawMCMCSettings raw;
  std::string score_type;
  bool verbose;
  double burn_in;
  bool trace;
};

MCMCArguments read_mcmc_arguments(SEXP epochs, SEXP temperature, SEXP n_results,
                                  SEXP cocktail_size, SEXP prob_type1, SEXP beta, SEXP max_score,
                                  SEXP score_type, SEXP verbose, SEXP burn_in, SEXP trace);

// "epochs must be positive", "temperature must be positive", "prob_type1 must
// be between 0 and 1".
void check_run_settings(const RawMCMCSettings& raw);

// The sampler settings every entry point shares; counts are refused before
// anything is allocated for them.
mirvane::MCMCParams params_from_settings(const RawMCMCSettings& raw);
mirvane::MCMCParams decode_params(const MCMCArguments& a, SEXP seed);

// The start and type-1 proposal of the guided sampler ("data" or "uniform";
// `initial_state` NULL or 0-based nodes).
mirvane::MCMCOptions read_guided_options(SEXP initial_state, SEXP proposal);

// Runs the sampler on `data` and returns its result list; with `options`,
// the guided sampler's list (its account of how the chain ran at the end).
Rcpp::List run_sampler(const mirvane::PatientData<int>& data, const mirvane::MCMCParams& params,
                       const mirvane::MCMCOptions* options);
Rcpp::List run_sampler(const mirvane::PatientData<double>& data,
                       const mirvane::MCMCParams& params, const mirvane::MCMCOptions* options);
