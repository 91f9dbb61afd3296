// Glue: R entry points of the genetic algorithm. Argument checks, construction
// of the tree, patient table and engine, and the result lists.
#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "r_argument_decoding.h"
#include "r_ga_arguments.h"
#include "r_core_inputs.h"
#include "r_ga_seeds.h"
#include "r_host.h"
#include "core/genetic_algorithm.h"
#include "core/patient_data.h"
#include "core/pwp_score_context.h"
#include "core/score_functions.h"
#include "core/tree_structure.h"

using namespace mirvane;

namespace {

// Count arguments arrive as R doubles and are truncated toward zero. Values
// that no unsigned count can hold (negative, NA, NaN, infinite) and absurd
// sizes are refused before anything is allocated.
std::uint64_t ga_count(double value, const char* name) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused along
  // with negatives and infinities. The bound is 2^31 and is tested before truncation: 2147483647.5
  // passes and becomes 2147483647, while -0.5 is refused although it would truncate to 0.
  if (!(value >= 0.0 && value < 2147483648.0)) {
    Rcpp::stop("%s must be a finite non-negative number no greater than .Machine$integer.max.",
               name);
  }
  return static_cast<std::uint64_t>(value);
}

// Copies only the numeric settings. The score type, diversity, verbosity and seed keep whatever
// GAParams starts with, so a caller must set those four itself before it builds an engine, as
// ga_params and the PWP routine do.
GAParams fill_params(const GACounts& c, double mutation_rate, double prob_mutation_type1,
                     double crossover_rate, double alpha) {
  GAParams params;
  params.population_size = c.population_size;
  params.epochs = c.epochs;
  params.mutation_rate = mutation_rate;
  params.prob_mutation_type1 = prob_mutation_type1;
  params.crossover_rate = crossover_rate;
  params.elite_count = c.elite_count;
  params.tournament_size = c.tournament_size;
  params.alpha = alpha;
  return params;
}

// One integer vector per member, in the order of `final_population`. The node numbers are copied
// as the engine holds them: no seed base is added back, so a run whose seeds were 1-based rows
// still returns the engine's own indices.
Rcpp::List population_list(const GAResults& results) {
  Rcpp::List members(results.final_population.size());
  for (std::size_t i = 0; i < results.final_population.size(); ++i) {
    const std::vector<int>& nodes = results.final_population[i];
    members[i] = Rcpp::IntegerVector(nodes.begin(), nodes.end());
  }
  return members;
}

// The counters go out as doubles because base R has no 64-bit integer type; a double holds whole
// numbers exactly up to 2^53.
Rcpp::List statistics_list(const GAResults& results) {
  return Rcpp::List::create(
      Rcpp::Named("total_generations") = static_cast<double>(results.total_generations),
      Rcpp::Named("cache_hits") = static_cast<double>(results.cache_hits));
}

// A plain copy that leaves NaN and infinite values as they are; with_missing is the variant that
// turns NaN into NA.
Rcpp::NumericVector as_numeric(const std::vector<double>& values) {
  return Rcpp::NumericVector(values.begin(), values.end());
}

// NaN (a generation without a finite score) becomes NA.
Rcpp::NumericVector with_missing(const std::vector<double>& values) {
  // `out` owns its own storage, so the loop below can overwrite elements in place without touching
  // the engine's results.
  Rcpp::NumericVector out = as_numeric(values);
  for (double& x : out) {
    // Infinite values are not NaN and stay unchanged. The values c(1.5, NaN, Inf) come out as
    // c(1.5, NA, Inf).
    if (std::isnan(x)) x = NA_REAL;
  }
  return out;
}

// The engine on a decoded table, and its result list. With `history` (the
// package's own routines), the list also holds the per-generation best and
// mean scores.
template <typename T>
Rcpp::List ga_on_table(const PatientData<T>& data, SEXP seed_population, const GAParams& params,
                       const std::string& score_type, int seed_base, bool history) {
  // One host serves both the decoding of the seeds and the engine. It is declared before the
  // engine so that it is destroyed after it.
  RHost host;
  // The seed population is decoded while the constructor's arguments are evaluated, so a refused
  // seed list stops the call before any engine exists. The null pointer stands where the PWP
  // routine passes its score context.
  GeneticAlgorithm<T> engine(data, params,
                             r_seed_population(seed_population, data.get_tree(), params, host,
                                               seed_base),
                             nullptr, host);
  const GAResults results = engine.run();

  // A negative seed means that none was set and is reported as NULL; a seed of 42 is reported as
  // 42. Both branches are wrapped as RObject because the conditional operator needs one common
  // type.
  Rcpp::RObject seed_value =
      params.seed < 0 ? Rcpp::RObject(R_NilValue) : Rcpp::RObject(Rcpp::wrap(params.seed));
  // Reports the settings the engine ran with, not the raw arguments: a population_size given as
  // 50.9 appears here as 50. The score type is the exception, since it is echoed as the caller's
  // string rather than the parsed value.
  Rcpp::List parameters = Rcpp::List::create(
      Rcpp::Named("population_size") = static_cast<double>(params.population_size),
      Rcpp::Named("epochs") = static_cast<double>(params.epochs),
      Rcpp::Named("mutation_rate") = params.mutation_rate,
      Rcpp::Named("prob_mutation_type1") = params.prob_mutation_type1,
      Rcpp::Named("crossover_rate") = params.crossover_rate,
      Rcpp::Named("elite_count") = static_cast<double>(params.elite_count),
      Rcpp::Named("tournament_size") = static_cast<double>(params.tournament_size),
      Rcpp::Named("alpha") = params.alpha, Rcpp::Named("score_type") = score_type,
      Rcpp::Named("diversity") = params.diversity, Rcpp::Named("seed") = seed_value);
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("final_population") = population_list(results),
      Rcpp::Named("final_scores") = as_numeric(results.final_scores),
      Rcpp::Named("parameters") = parameters, Rcpp::Named("statistics") = statistics_list(results));
  // Appended last, so the four entries above keep their names and positions whether or not the
  // history is asked for.
  if (history) {
    out.push_back(with_missing(results.generation_best), "generation_best");
    out.push_back(with_missing(results.generation_mean), "generation_mean");
  }
  return out;
}

// Steps shared by the depth-vector and the data-frame forms once the tree
// exists; the seeds are 0-based nodes with `history`, 1-based tree rows
// otherwise.
Rcpp::List run_general(const Rcpp::DataFrame& patient_data, SEXP node_column, SEXP target_column,
                       const tree_structure& tree, SEXP id_column, SEXP seed_population,
                       const GACounts& counts, const GAArguments& a,
                       const std::string& score_type, bool diversity, bool verbose, SEXP seed,
                       bool history = false) {
  // Parsed before the patient table is decoded, so an error in the score type or the seed comes up
  // before that work is done.
  const GAParams params = ga_params(counts, a, score_type, diversity, verbose, seed);
  // A seed combination c(1, 3) means nodes 0 and 2 when counted from 1, but nodes 1 and 3 when
  // counted from 0.
  const int seed_base = history ? 0 : 1;
  // The type of the target column picks the engine's template: a continuous outcome runs as
  // double, a 0/1 outcome as int below. Both calls leave `scored` at its default of true, so a
  // missing target is refused. The table depends on `tree`, which the caller keeps alive until
  // this function returns.
  if (detect_target_type(patient_data, target_column)) {
    const PatientData<double> data =
        r_patient_data<double>(patient_data, node_column, target_column, tree, id_column);
    return ga_on_table(data, seed_population, params, score_type, seed_base, history);
  }
  const PatientData<int> data =
      r_patient_data<int>(patient_data, node_column, target_column, tree, id_column);
  return ga_on_table(data, seed_population, params, score_type, seed_base, history);
}

}  // namespace

// Only decodes, with no range checks. The counts stay doubles at this stage so that read_counts
// can still see a negative or oversized value before it is converted to an unsigned type.
GAArguments read_ga_arguments(SEXP population_size, SEXP epochs, SEXP mutation_rate,
                              SEXP prob_mutation_type1, SEXP crossover_rate, SEXP elite_count,
                              SEXP tournament_size, SEXP alpha) {
  // The struct has no default values, so a field added to it holds garbage until it is also
  // assigned here. The arguments are read one statement at a time, so the first one that cannot be
  // decoded is the one reported.
  GAArguments a;
  a.population_size = read_single_double(population_size);
  a.epochs = read_single_double(epochs);
  a.mutation_rate = read_single_double(mutation_rate);
  a.prob_mutation_type1 = read_single_double(prob_mutation_type1);
  a.crossover_rate = read_single_double(crossover_rate);
  a.elite_count = read_single_double(elite_count);
  a.tournament_size = read_single_double(tournament_size);
  a.alpha = read_single_double(alpha);
  return a;
}

// Combines counts that are already truncated with rates taken straight from `a`. It checks no
// ranges, which is why the entry points below call check_ga_arguments before they get here.
GAParams ga_params(const GACounts& counts, const GAArguments& a, const std::string& score_type,
                   bool diversity, bool verbose, SEXP seed) {
  GAParams params = fill_params(counts, a.mutation_rate, a.prob_mutation_type1,
                                a.crossover_rate, a.alpha);
  params.score_type = parse_score_type(score_type);
  params.diversity = diversity;
  params.verbose = verbose;
  // The result is a plain number in which a negative value stands for no seed; ga_on_table relies
  // on this when it reports the seed.
  params.seed = parse_optional_seed(seed);
  return params;
}

// The values must follow the field order of GACounts: all four have the same type, so a swapped
// pair would still compile. Braced initialisers are evaluated left to right, so population_size is
// the first to be refused.
GACounts read_counts(const GAArguments& a) {
  return GACounts{ga_count(a.population_size, "population_size"), ga_count(a.epochs, "epochs"),
                  ga_count(a.elite_count, "elite_count"),
                  ga_count(a.tournament_size, "tournament_size")};
}

// Works on truncated counts, so a fraction can decide the outcome: epochs of 0.5 has become 0 and
// is refused, and a population_size of 1.9 has become 1 and is refused too. The first failing
// check is the one reported.
void check_ga_arguments(const GACounts& c, double mutation_rate, double prob_mutation_type1,
                        double crossover_rate) {
  if (c.population_size < 2) Rcpp::stop("population_size must be at least 2");
  if (c.epochs == 0) Rcpp::stop("epochs must be positive");
  if (mutation_rate < 0 || mutation_rate > 1) {
    Rcpp::stop("mutation_rate must be between 0 and 1");
  }
  // NaN makes both comparisons false, so the isfinite test is what refuses it.
  if (!std::isfinite(prob_mutation_type1) || prob_mutation_type1 < 0 || prob_mutation_type1 > 1) {
    Rcpp::stop("prob_mutation_type1 must be finite and between 0 and 1");
  }
  if (crossover_rate < 0 || crossover_rate > 1) {
    Rcpp::stop("crossover_rate must be between 0 and 1");
  }
  // At least one member has to lie outside the elite: with a population of 10, an elite_count of 9
  // passes and 10 is refused.
  if (c.elite_count >= c.population_size) {
    Rcpp::stop("elite_count must be positive and less than population_size");
  }
  // A tournament may be as large as the whole population: with 10 members a size of 10 passes and
  // 11 is refused.
  if (c.tournament_size == 0 || c.tournament_size > c.population_size) {
    Rcpp::stop("tournament_size must be between 1 and population_size");
  }
}

// The template above is local to this source file, so these two overloads are how other files
// reach it, one for each outcome type.
Rcpp::List run_ga_on_table(const PatientData<int>& data, SEXP seed_population,
                           const GAParams& params, const std::string& score_type, int seed_base,
                           bool history) {
  return ga_on_table(data, seed_population, params, score_type, seed_base, history);
}

Rcpp::List run_ga_on_table(const PatientData<double>& data, SEXP seed_population,
                           const GAParams& params, const std::string& score_type, int seed_base,
                           bool history) {
  return ga_on_table(data, seed_population, params, score_type, seed_base, history);
}

// [[Rcpp::export]]
Rcpp::List run_genetic_algorithm(SEXP patient_data, SEXP node_column, SEXP target_column,
                                 SEXP tree_depth, SEXP seed_population, SEXP population_size,
                                 SEXP epochs, SEXP mutation_rate, SEXP prob_mutation_type1,
                                 SEXP crossover_rate, SEXP elite_count, SEXP tournament_size,
                                 SEXP alpha, SEXP score_type, SEXP diversity, SEXP verbose,
                                 SEXP seed) {
  // All arguments are decoded before the block below, so a value of the wrong kind is reported
  // before any check on sizes or ranges.
  const Rcpp::DataFrame patients = read_data_frame(patient_data);
  const Rcpp::IntegerVector depths = read_int_vector(tree_depth);
  const GAArguments a =
      read_ga_arguments(population_size, epochs, mutation_rate, prob_mutation_type1,
                        crossover_rate, elite_count, tournament_size, alpha);
  const std::string score = read_single_string(score_type);
  const bool diverse = read_single_bool(diversity);
  const bool chatty = read_single_bool(verbose);
  return with_r_errors([&]() -> Rcpp::List {
    // Counts come before the emptiness checks: a negative epochs is reported even when
    // patient_data has no rows.
    const GACounts counts = read_counts(a);
    if (patients.nrow() == 0) Rcpp::stop("patient_data cannot be empty");
    if (depths.size() == 0) Rcpp::stop("tree_depth cannot be empty");
    check_ga_arguments(counts, a.mutation_rate, a.prob_mutation_type1, a.crossover_rate);
    // The tree lives in this block and outlasts the patient table that run_general builds on it.
    // The returned list holds only R values, so nothing refers to the tree afterwards.
    const tree_structure tree = r_tree_from_depths(depths);
    // This form has no id column, hence the NULL. `history` is left at false, so the seeds count
    // as 1-based rows and no per-generation scores are returned.
    return run_general(patients, node_column, target_column, tree, R_NilValue, seed_population,
                       counts, a, score, diverse, chatty, seed);
  });
}

namespace {

// The data-frame-tree routines, from their arguments as R gave them.
Rcpp::List run_df_tree(SEXP patient_data, SEXP node_column, SEXP target_column, SEXP tree,
                       SEXP depth_column, SEXP upper_bound_column, SEXP name_column,
                       SEXP id_column, SEXP seed_population, SEXP population_size, SEXP epochs,
                       SEXP mutation_rate, SEXP prob_mutation_type1, SEXP crossover_rate,
                       SEXP elite_count, SEXP tournament_size, SEXP alpha, SEXP score_type,
                       SEXP diversity, SEXP verbose, SEXP seed, bool history) {
  const Rcpp::DataFrame patients = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_frame = read_data_frame(tree);
  const GAArguments a =
      read_ga_arguments(population_size, epochs, mutation_rate, prob_mutation_type1,
                        crossover_rate, elite_count, tournament_size, alpha);
  const std::string score = read_single_string(score_type);
  const bool diverse = read_single_bool(diversity);
  const bool chatty = read_single_bool(verbose);
  return with_r_errors([&] {
    const GACounts counts = read_counts(a);
    if (patients.nrow() == 0) Rcpp::stop("patient_data cannot be empty");
    // Tested here so that a tree without rows gets this message rather than the one
    // r_tree_from_frame raises for an empty depth vector.
    if (tree_frame.nrow() == 0) Rcpp::stop("tree cannot be empty");
    check_ga_arguments(counts, a.mutation_rate, a.prob_mutation_type1, a.crossover_rate);
    const tree_structure drug_tree =
        r_tree_from_frame(tree_frame, depth_column, upper_bound_column, name_column);
    // `history` switches two things together in run_general: the extra score entries and the base
    // from which seed nodes are counted.
    return run_general(patients, node_column, target_column, drug_tree, id_column,
                       seed_population, counts, a, score, diverse, chatty, seed, history);
  });
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List run_genetic_algorithm_df_tree(SEXP patient_data, SEXP node_column, SEXP target_column,
                                         SEXP tree, SEXP depth_column, SEXP upper_bound_column,
                                         SEXP name_column, SEXP id_column, SEXP seed_population,
                                         SEXP population_size, SEXP epochs, SEXP mutation_rate,
                                         SEXP prob_mutation_type1, SEXP crossover_rate,
                                         SEXP elite_count, SEXP tournament_size, SEXP alpha,
                                         SEXP score_type, SEXP diversity, SEXP verbose, SEXP seed) {
  return run_df_tree(patient_data, node_column, target_column, tree, depth_column,
                     upper_bound_column, name_column, id_column, seed_population, population_size,
                     epochs, mutation_rate, prob_mutation_type1, crossover_rate, elite_count,
                     tournament_size, alpha, score_type, diversity, verbose, seed, false);
}

// The search of run_genetic_algorithm_df_tree, same arguments and checks
// except that `seed_population` holds 0-based nodes, returning its list plus
// "generation_best" and "generation_mean": the best and
// the mean of the finite raw scores (before any diversity penalty) of each
// evaluated population, epochs + 1 values (the initial population of
// generation 0 first, the final population last; NA when a population has no
// finite score). The random stream is the same, so a fixed seed gives the same
// final population as run_genetic_algorithm_df_tree.
// [[Rcpp::export]]
Rcpp::List run_genetic_algorithm_history(SEXP patient_data, SEXP node_column, SEXP target_column,
                                         SEXP tree, SEXP depth_column, SEXP upper_bound_column,
                                         SEXP name_column, SEXP id_column, SEXP seed_population,
                                         SEXP population_size, SEXP epochs, SEXP mutation_rate,
                                         SEXP prob_mutation_type1, SEXP crossover_rate,
                                         SEXP elite_count, SEXP tournament_size, SEXP alpha,
                                         SEXP score_type, SEXP diversity, SEXP verbose, SEXP seed) {
  return run_df_tree(patient_data, node_column, target_column, tree, depth_column,
                     upper_bound_column, name_column, id_column, seed_population, population_size,
                     epochs, mutation_rate, prob_mutation_type1, crossover_rate, elite_count,
                     tournament_size, alpha, score_type, diversity, verbose, seed, true);
}

// [[Rcpp::export]]
Rcpp::List run_genetic_algorithm_pwp_cpp(
    SEXP patient_data, SEXP node_column, SEXP target_column, SEXP id_column, SEXP tree,
    SEXP depth_column, SEXP upper_bound_column, SEXP name_column, SEXP pwp_context,
    SEXP seed_population, SEXP population_size, SEXP epochs, SEXP mutation_rate,
    SEXP prob_mutation_type1, SEXP crossover_rate, SEXP elite_count, SEXP tournament_size,
    SEXP alpha, SEXP diversity, SEXP seed, SEXP verbose) {
  const Rcpp::DataFrame patients = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_frame = read_data_frame(tree);
  const Rcpp::List context_list = read_list(pwp_context);
  const GAArguments a =
      read_ga_arguments(population_size, epochs, mutation_rate, prob_mutation_type1,
                        crossover_rate, elite_count, tournament_size, alpha);
  const bool diverse = read_single_bool(diversity);
  // Read as a required integer, without the parse_optional_seed step of the other routines.
  const int seed_value = read_single_int(seed);
  const bool chatty = read_single_bool(verbose);
  return with_r_errors([&]() -> Rcpp::List {
    const GACounts c = read_counts(a);
    if (patients.nrow() == 0 || tree_frame.nrow() == 0) {
      Rcpp::stop("patient_data and tree must be non-empty.");
    }
    // The same limits as in check_ga_arguments, but with a single message for all of them, so the
    // error does not tell which size was wrong.
    if (c.population_size <= 1 || c.epochs == 0 || c.elite_count >= c.population_size ||
        c.tournament_size == 0 || c.tournament_size > c.population_size) {
      Rcpp::stop("Invalid genetic-algorithm size parameter.");
    }
    if (a.mutation_rate < 0 || a.mutation_rate > 1 || a.prob_mutation_type1 < 0 ||
        a.prob_mutation_type1 > 1 || a.crossover_rate < 0 || a.crossover_rate > 1) {
      Rcpp::stop("Genetic-algorithm probabilities must lie in [0, 1].");
    }
    // The order of these locals matters: the table depends on the tree, the context on the table,
    // and the engine uses both the table and the context. Locals are destroyed in reverse order,
    // so each one outlives whatever was built on it.
    const tree_structure drug_tree =
        r_tree_from_frame(tree_frame, depth_column, upper_bound_column, name_column);
    // The outcome type is not detected here, because r_pwp_context takes only a PatientData<int>.
    const PatientData<int> data =
        r_patient_data<int>(patients, node_column, target_column, drug_tree, id_column);
    const std::unique_ptr<PWPScoreContext> context = r_pwp_context(data, context_list);

    GAParams params =
        fill_params(c, a.mutation_rate, a.prob_mutation_type1, a.crossover_rate, a.alpha);
    // Fixed by the routine, which has no score_type argument; the context passed to the engine
    // below belongs to this score.
    params.score_type = PWP_RAO;
    params.diversity = diverse;
    params.verbose = chatty;
    params.seed = seed_value;
    RHost host;
    // The seeds count as 1-based tree rows. The engine gets a plain pointer to the context, while
    // `context` keeps ownership and must stay alive through the run.
    GeneticAlgorithm<int> engine(data, params,
                                 r_seed_population(seed_population, drug_tree, params, host, 1),
                                 context.get(), host);
    const GAResults results = engine.run();

    // A shorter list than the one ga_on_table returns: the rates, alpha and the seed are not
    // reported here. The score name is written out because `params` holds an enumerator, not a
    // string.
    Rcpp::List parameters = Rcpp::List::create(
        Rcpp::Named("population_size") = static_cast<double>(params.population_size),
        Rcpp::Named("epochs") = static_cast<double>(params.epochs),
        Rcpp::Named("score_type") = "pwp_rao");
    // Describes the context rather than the search, and is read while `context` is still alive.
    Rcpp::List context_statistics = Rcpp::List::create(
        Rcpp::Named("event_time_groups") = static_cast<double>(context->event_time_groups()),
        Rcpp::Named("nuisance_covariates") = static_cast<double>(context->nuisance_covariates()));
    return Rcpp::List::create(
        Rcpp::Named("final_population") = population_list(results),
        Rcpp::Named("final_scores") = as_numeric(results.final_scores),
        Rcpp::Named("parameters") = parameters, Rcpp::Named("statistics") = statistics_list(results),
        Rcpp::Named("pwp_context_statistics") = context_statistics);
  });
}
