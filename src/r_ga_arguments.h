// Glue shared by the genetic-algorithm routines on an R data frame and on a
// prepared table: the settings as R passes them, their checks, and the run of
// the engine on a decoded table with its result list.
#pragma once

#include <Rcpp.h>

#include <cstdint>
#include <string>

#include "core/genetic_algorithm.h"
#include "core/patient_data.h"

// The numeric settings every GA routine takes, in their argument order.
struct GAArguments {
  double population_size;
  double epochs;
  double mutation_rate;
  double prob_mutation_type1;
  double crossover_rate;
  double elite_count;
  double tournament_size;
  double alpha;
};

GAArguments read_ga_arguments(SEXP population_size, SEXP epochs, SEXP mutation_rate,
                              SEXP prob_mutation_type1, SEXP crossover_rate, SEXP elite_count,
                              SEXP tournament_size, SEXP alpha);

struct GACounts {
  std::uint64_t population_size;
  std::uint64_t epochs;
  std::uint64_t elite_count;
  std::uint64_t tournament_size;
};

// The counts, refused when no unsigned count can hold them.
GACounts read_counts(const GAArguments& a);

// Checks shared by the general entry points, after the emptiness checks.
void check_ga_arguments(const GACounts& c, double mutation_rate, double prob_mutation_type1,
                        double crossover_rate);

// The engine's parameters (the score type and the seed parsed).
mirvane::GAParams ga_params(const GACounts& counts, const GAArguments& a,
                            const std::string& score_type, bool diversity, bool verbose,
                            SEXP seed);

// Runs the engine on `data` from `seed_population` (NULL, or combinations of
// node indices counted from `seed_base`) and returns the result list; with
// `history`, also the per-generation best and mean scores.
Rcpp::List run_ga_on_table(const mirvane::PatientData<int>& data, SEXP seed_population,
                           const mirvane::GAParams& params, const std::string& score_type,
                           int seed_base, bool history);
Rcpp::List run_ga_on_table(const mirvane::PatientData<double>& data, SEXP seed_population,
                           const mirvane::GAParams& params, const std::string& score_type,
                           int seed_base, bool history);
