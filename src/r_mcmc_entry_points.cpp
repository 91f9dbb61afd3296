// Glue: R entry points of the MCMC search and of the exact size-2 distribution.
#include <Rcpp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_host.h"
#include "r_mcmc_arguments.h"
#include "r_mcmc_output.h"
#include "core/mcmc_algorithm.h"
#include "core/patient_data.h"
#include "core/pwp_score_context.h"
#include "core/score_functions.h"
#include "core/tree_structure.h"

using namespace mirvane;

namespace {

// The result list, with the guided routine's account of how the chain ran.
Rcpp::List guided_output(const MCMCResults& results, const MCMCParams& params,
                         const MCMCOptions& options) {
  // The plain list comes first and the guided account is appended to it as one nested element, so
  // code that reads the plain entries by name works on either list.
  Rcpp::List out = mcmc_output(results, params);
  // This flag picks the reported label and also decides whether eligible_rows is a number, since
  // with the uniform proposal no row is drawn and the entry is NA.
  const bool from_rows = options.proposal == Type1Proposal::DATA;
  // The denominator of the acceptance rate, converted to double so the division below isn't an
  // integer one: 30 accepted out of 120 gives 0.25. With a count of 0 the rate becomes NA_REAL
  // instead of 0/0.
  const double in_population = static_cast<double>(results.type1_in_population);
  // "start" depends on whether the caller set options.initial_state, while the nodes themselves
  // are taken from the results. The entry is therefore filled from the run even when the start was
  // searched for and the options hold none.
  out.push_back(
      Rcpp::List::create(
          Rcpp::Named("proposal") = from_rows ? "data" : "uniform",
          Rcpp::Named("start") = options.initial_state ? "given" : "search",
          Rcpp::Named("initial_state") =
              Rcpp::IntegerVector(results.initial_state.begin(), results.initial_state.end()),
          Rcpp::Named("eligible_rows") =
              from_rows ? static_cast<double>(results.eligible_rows) : NA_REAL,
          Rcpp::Named("type1_acceptance_rate") =
              in_population > 0 ? static_cast<double>(results.type1_accepted) / in_population
                                : NA_REAL),
      "sampler");
  return out;
}

// The common last step of the data frame routines and of both run_sampler overloads. `options`
// does two jobs: it configures the sampler, and whether it is null decides which list comes back.
// A non-null pointer to default options would still give the guided list.
template <typename T>
Rcpp::List sample_table(const PatientData<T>& data, const MCMCParams& params,
                        const MCMCOptions* options) {
  // With its default arguments the host takes its thread limit from the "mirvane.threads" option,
  // so an invalid option value stops the call here, before the sampler is built. Declared ahead of
  // the sampler, it is also destroyed after it.
  RHost host;
  // The null third argument is the place where run_mcmc_pwp_cpp passes its score context; this
  // path has none. A null `options` is replaced by default-constructed MCMCOptions, because the
  // constructor is given a value and not a pointer.
  MCMCAlgorithm<T> sampler(data, params, nullptr, host, options ? *options : MCMCOptions());
  const MCMCResults results = sampler.run();
  return options ? guided_output(results, params, *options) : mcmc_output(results, params);
}

// Decodes the table with outcome type T and runs the sampler on it. T has to be settled by the
// caller, which sample_by_target does from the target column.
template <typename T>
Rcpp::List sample(const Rcpp::DataFrame& patient_data, SEXP node_column, SEXP target_column,
                  const tree_structure& tree, SEXP id_column, const MCMCParams& params,
                  const MCMCOptions* options) {
  // The decoded table is a local that lives until the result list has been built, so the sampler
  // made inside sample_table never outlasts it.
  const PatientData<T> data =
      r_patient_data<T>(patient_data, node_column, target_column, tree, id_column);
  return sample_table(data, params, options);
}

// `options` null: the plain sampler and its plain result list.
Rcpp::List sample_by_target(const Rcpp::DataFrame& patient_data, SEXP node_column,
                            SEXP target_column, const tree_structure& tree, SEXP id_column,
                            const MCMCParams& params, const MCMCOptions* options = nullptr) {
  // The outcome type is known only at run time but is a template argument below, so each answer
  // needs its own call: true leads to the double instantiation, false to the int one.
  if (detect_target_type(patient_data, target_column)) {
    return sample<double>(patient_data, node_column, target_column, tree, id_column, params,
                          options);
  }
  return sample<int>(patient_data, node_column, target_column, tree, id_column, params, options);
}

// The routines on a tree data frame, once their arguments are read.
Rcpp::List sample_on_tree_frame(const Rcpp::DataFrame& patients,
                                const Rcpp::DataFrame& tree_frame, SEXP node_column,
                                SEXP target_column, SEXP depth_column, SEXP upper_bound_column,
                                SEXP name_column, SEXP id_column, const MCMCArguments& a,
                                SEXP seed, const MCMCOptions* options) {
  // The lambda names its return type so that with_r_errors, which takes its own from
  // decltype(body()), yields an Rcpp::List. Rcpp::stop calls inside pass through unchanged, since
  // only mirvane::Error is caught and translated.
  return with_r_errors([&]() -> Rcpp::List {
    // Empty tables and impossible run settings are refused before the tree and the patient rows
    // are decoded. The order of these steps also fixes which message the user sees when several
    // inputs are bad.
    if (patients.nrows() == 0) Rcpp::stop("patient_data cannot be empty");
    if (tree_frame.nrows() == 0) Rcpp::stop("tree_depth cannot be empty");
    check_run_settings(a.raw);
    const tree_structure tree_model =
        r_tree_from_frame(tree_frame, depth_column, upper_bound_column, name_column);
    // The seed arrives still undecoded and is parsed only here, so a bad tree is reported before a
    // bad seed or count.
    const MCMCParams params = decode_params(a, seed);
    return sample_by_target(patients, node_column, target_column, tree_model, id_column, params,
                            options);
  });
}

// Exact counterpart of sample(): the same decoding for outcome type T, but the sampler object
// enumerates the pairs through true_size2_distribution() and run() isn't called.
template <typename T>
Rcpp::List enumerate_pairs(const Rcpp::DataFrame& patient_data, SEXP node_column,
                           SEXP target_column, const tree_structure& tree, SEXP id_column,
                           const MCMCParams& params, bool cap_at_largest) {
  const PatientData<T> data =
      r_patient_data<T>(patient_data, node_column, target_column, tree, id_column);
  RHost host;
  MCMCAlgorithm<T> sampler(data, params, nullptr, host);
  const MCMCResults results = sampler.true_size2_distribution(cap_at_largest);
  // The parameters are read back from the sampler after the enumeration. The local `params` is
  // const and still holds what the caller passed, so it couldn't show a cap settled from the
  // pairs.
  return mcmc_output(results, sampler.parameters());
}

// Both frame routines of the exact pair distribution; `allow_cap_from_pairs`:
// an NA max_score chooses the cap from the pairs.
Rcpp::List frame_pair_distribution(SEXP patient_data, SEXP node_column, SEXP target_column,
                                   SEXP tree, SEXP depth_column, SEXP upper_bound_column,
                                   SEXP name_column, SEXP id_column, SEXP beta, SEXP max_score,
                                   SEXP score_type, bool allow_cap_from_pairs) {
  // The frames and single values are read before with_r_errors is entered; the checks and
  // conversions that follow run inside it, so a core error there reaches R as the package's error.
  const Rcpp::DataFrame patients = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_frame = read_data_frame(tree);
  const double beta_value = read_single_double(beta);
  // Starts from a default-constructed MCMCParams. This path takes no epochs, temperature or other
  // chain settings from the user, so whatever isn't set below keeps its default.
  MCMCParams params;
  bool cap_at_largest = false;
  // The two entry points differ only in this branch. With the flag, read_pair_cap receives
  // `params` along with the value, and its result says whether the cap comes from the largest
  // pair. Without it, max_score is read as a plain number and cap_at_largest stays false.
  if (allow_cap_from_pairs) {
    cap_at_largest = read_pair_cap(max_score, params);
  } else {
    params.max_score = read_single_double(max_score);
  }
  const std::string score = read_single_string(score_type);
  return with_r_errors([&]() -> Rcpp::List {
    if (patients.nrows() == 0) Rcpp::stop("patient_data cannot be empty");
    if (tree_frame.nrows() == 0) Rcpp::stop("tree_depth cannot be empty");
    const tree_structure tree_model =
        r_tree_from_frame(tree_frame, depth_column, upper_bound_column, name_column);
    // Fixed at 2 and not an argument, because the enumeration covers pairs of nodes only.
    params.cocktail_size = 2;
    params.beta = mcmc_count(beta_value, "beta");
    params.score_type = parse_score_type(score);
    // The same choice as in sample_by_target, repeated here because the enumeration needs its own
    // template for each outcome type.
    if (detect_target_type(patients, target_column)) {
      return enumerate_pairs<double>(patients, node_column, target_column, tree_model,
                                     id_column, params, cap_at_largest);
    }
    return enumerate_pairs<int>(patients, node_column, target_column, tree_model, id_column,
                                params, cap_at_largest);
  });
}

}  // namespace

// Counts such as epochs and beta are read as doubles too, so a value like 2.5 arrives unrounded at
// mcmc_count in params_from_settings. The parameters share the type SEXP, so swapping two of them
// at a call compiles without complaint; keep the order in step with the callers.
RawMCMCSettings read_mcmc_settings(SEXP epochs, SEXP temperature, SEXP n_results,
                                   SEXP cocktail_size, SEXP prob_type1, SEXP beta,
                                   SEXP max_score) {
  RawMCMCSettings raw;
  raw.epochs = read_single_double(epochs);
  raw.temperature = read_single_double(temperature);
  raw.n_results = read_single_double(n_results);
  raw.cocktail_size = read_single_double(cocktail_size);
  raw.prob_type1 = read_single_double(prob_type1);
  raw.beta = read_single_double(beta);
  raw.max_score = read_single_double(max_score);
  return raw;
}

// Gathers the values without judging their ranges; that is left to check_run_settings and
// decode_params. The statements follow the argument order, which decides which unreadable argument
// is reported first. burn_in remains a double until mcmc_count converts it.
MCMCArguments read_mcmc_arguments(SEXP epochs, SEXP temperature, SEXP n_results,
                                  SEXP cocktail_size, SEXP prob_type1, SEXP beta, SEXP max_score,
                                  SEXP score_type, SEXP verbose, SEXP burn_in, SEXP trace) {
  MCMCArguments a;
  a.raw = read_mcmc_settings(epochs, temperature, n_results, cocktail_size, prob_type1, beta,
                             max_score);
  a.score_type = read_single_string(score_type);
  a.verbose = read_single_bool(verbose);
  a.burn_in = read_single_double(burn_in);
  a.trace = read_single_bool(trace);
  return a;
}

void check_run_settings(const RawMCMCSettings& raw) {
  // Only zero is tested here. Turning the value into a count is the work of mcmc_count, which
  // params_from_settings calls later.
  if (raw.epochs == 0) Rcpp::stop("epochs must be positive");
  if (raw.temperature <= 0) Rcpp::stop("temperature must be positive");
  // Both ends are allowed: 0 and 1 pass, while 1.2 or -0.1 stops the call.
  if (raw.prob_type1 < 0 || raw.prob_type1 > 1) {
    Rcpp::stop("prob_type1 must be between 0 and 1");
  }
}

// Fills just the fields that come from the raw settings. Score type, seed, verbose, burn_in and
// trace keep their defaults until the caller sets them, as decode_params and run_mcmc_pwp_cpp do.
// The count settings go through mcmc_count with their own name, while temperature, prob_type1 and
// max_score are copied as they are, so range checks on temperature and prob_type1 must come from
// the caller beforehand.
MCMCParams params_from_settings(const RawMCMCSettings& raw) {
  MCMCParams params;
  params.epochs = mcmc_count(raw.epochs, "epochs");
  params.temperature = raw.temperature;
  params.n_results = mcmc_count(raw.n_results, "n_results");
  params.cocktail_size = mcmc_count(raw.cocktail_size, "cocktail_size");
  params.prob_type1 = raw.prob_type1;
  params.beta = mcmc_count(raw.beta, "beta");
  params.max_score = raw.max_score;
  return params;
}

// Completes params_from_settings with the remaining settings of the general routines. It doesn't
// call check_run_settings, so a caller has to do that first, as the routines in this file do.
MCMCParams decode_params(const MCMCArguments& a, SEXP seed) {
  MCMCParams params = params_from_settings(a.raw);
  params.score_type = parse_score_type(a.score_type);
  params.verbose = a.verbose;
  params.seed = parse_optional_seed(seed);
  params.burn_in = mcmc_count(a.burn_in, "burn_in");
  params.trace = a.trace;
  return params;
}

MCMCOptions read_guided_options(SEXP initial_state, SEXP proposal) {
  MCMCOptions options;
  // The proposal name is judged before the initial state is looked at, and the match is exact:
  // "Data" is refused.
  const std::string name = read_single_string(proposal);
  if (name == "data") {
    options.proposal = Type1Proposal::DATA;
  } else if (name == "uniform") {
    options.proposal = Type1Proposal::UNIFORM;
  } else {
    Rcpp::stop("proposal must be \"data\" or \"uniform\".");
  }
  // NULL leaves the option unset, which guided_output later reports as the start "search".
  // Otherwise the nodes are stored, and the start is reported as "given".
  if (!Rf_isNull(initial_state)) options.initial_state = read_node_indices(initial_state, 0);
  return options;
}

// A plain overload for each outcome type, and not a template in the header, lets sample_table and
// its helpers stay private to this file while other routines can still run a table they have
// already decoded.
Rcpp::List run_sampler(const PatientData<int>& data, const MCMCParams& params,
                       const MCMCOptions* options) {
  return sample_table(data, params, options);
}

// The counterpart for a double outcome; the argument's type picks the overload, so no run-time
// detection of the target happens on this path.
Rcpp::List run_sampler(const PatientData<double>& data, const MCMCParams& params,
                       const MCMCOptions* options) {
  return sample_table(data, params, options);
}

// [[Rcpp::export]]
Rcpp::List run_mcmc(SEXP patient_data, SEXP node_column, SEXP target_column, SEXP tree_depth,
                    SEXP epochs, SEXP temperature, SEXP n_results, SEXP cocktail_size,
                    SEXP prob_type1, SEXP beta, SEXP max_score, SEXP score_type, SEXP verbose,
                    SEXP seed, SEXP burn_in, SEXP trace, SEXP id_column) {
  // Here the tree comes as a bare vector of depths and not as a data frame, which is why this
  // routine has its own body and doesn't go through sample_on_tree_frame.
  const Rcpp::DataFrame patients = read_data_frame(patient_data);
  const Rcpp::IntegerVector depths = read_int_vector(tree_depth);
  const MCMCArguments a =
      read_mcmc_arguments(epochs, temperature, n_results, cocktail_size, prob_type1, beta,
                          max_score, score_type, verbose, burn_in, trace);
  return with_r_errors([&]() -> Rcpp::List {
    if (patients.nrows() == 0) Rcpp::stop("patient_data cannot be empty");
    if (depths.size() == 0) Rcpp::stop("tree_depth cannot be empty");
    check_run_settings(a.raw);
    // The depths are the only input to the tree here; the frame routines also pass an upper bound
    // column and a name column.
    const tree_structure tree = r_tree_from_depths(depths);
    const MCMCParams params = decode_params(a, seed);
    // The options argument is left at its null default, which selects the plain sampler and the
    // plain list.
    return sample_by_target(patients, node_column, target_column, tree, id_column, params);
  });
}

// [[Rcpp::export]]
Rcpp::List run_mcmc_df_tree(SEXP patient_data, SEXP node_column, SEXP target_column, SEXP tree,
                            SEXP depth_column, SEXP upper_bound_column, SEXP name_column,
                            SEXP id_column, SEXP epochs, SEXP temperature, SEXP n_results,
                            SEXP cocktail_size, SEXP prob_type1, SEXP beta, SEXP max_score,
                            SEXP score_type, SEXP verbose, SEXP seed, SEXP burn_in, SEXP trace) {
  const Rcpp::DataFrame patients = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_frame = read_data_frame(tree);
  const MCMCArguments a =
      read_mcmc_arguments(epochs, temperature, n_results, cocktail_size, prob_type1, beta,
                          max_score, score_type, verbose, burn_in, trace);
  // The null options make this the plain run; run_mcmc_guided follows the same path with a pointer
  // instead.
  return sample_on_tree_frame(patients, tree_frame, node_column, target_column, depth_column,
                              upper_bound_column, name_column, id_column, a, seed, nullptr);
}

//' MCMC search with a chosen start and type-1 proposals drawn from the rows
//'
//' The sampler of the tree-frame routine behind [mcmc_search()], with two
//' choices: where the chain starts and how type-1 moves draw a combination.
//' With `initial_state = NULL` and `proposal = "uniform"` the run is that
//' routine's, draw for draw. A "data" proposal draws a row uniformly among the
//' rows whose closure (nodes and their ancestors) holds at least
//' `cocktail_size` nodes, then `cocktail_size` distinct nodes of that closure
//' uniformly; its acceptance carries the ratio of the proposal probabilities,
//' proportional to the sum over a combination's takers of
//' 1 / choose(closure size, cocktail_size), so the chain keeps its target.
//'
//' @param patient_data,node_column,target_column,id_column Patient table and its columns.
//' @param tree,depth_column,upper_bound_column,name_column Tree data frame and its columns.
//' @param epochs,temperature,n_results,cocktail_size,prob_type1,beta,max_score,score_type,verbose,seed,burn_in,trace
//'   Sampler settings, as for the other sampler routines.
//' @param initial_state NULL (search the rows for a start) or the starting
//'   combination: `cocktail_size` distinct 0-based node indices that some row takes.
//' @param proposal "uniform" or "data".
//' @return The sampler's list followed by "sampler": "proposal", "start"
//'   ("given" or "search"), "initial_state" (0-based, ascending),
//'   "eligible_rows" (rows a data proposal draws from; NA for "uniform") and
//'   "type1_acceptance_rate" (accepted among type-1 proposals some row takes).
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List run_mcmc_guided(SEXP patient_data, SEXP node_column, SEXP target_column, SEXP tree,
                           SEXP depth_column, SEXP upper_bound_column, SEXP name_column,
                           SEXP id_column, SEXP epochs, SEXP temperature, SEXP n_results,
                           SEXP cocktail_size, SEXP prob_type1, SEXP beta, SEXP max_score,
                           SEXP score_type, SEXP verbose, SEXP seed, SEXP burn_in, SEXP trace,
                           SEXP initial_state, SEXP proposal) {
  const Rcpp::DataFrame patients = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_frame = read_data_frame(tree);
  const MCMCArguments a =
      read_mcmc_arguments(epochs, temperature, n_results, cocktail_size, prob_type1, beta,
                          max_score, score_type, verbose, burn_in, trace);
  // Read after the general settings, so an unreadable setting is reported before a bad proposal or
  // start.
  const MCMCOptions options = read_guided_options(initial_state, proposal);
  // The pointer refers to a local that outlives the call. It is passed even for a NULL start with
  // the uniform proposal, so the "sampler" element is part of the list for every choice.
  return sample_on_tree_frame(patients, tree_frame, node_column, target_column, depth_column,
                              upper_bound_column, name_column, id_column, a, seed, &options);
}

// [[Rcpp::export]]
Rcpp::List run_mcmc_pwp_cpp(SEXP patient_data, SEXP node_column, SEXP target_column,
                            SEXP id_column, SEXP tree, SEXP depth_column, SEXP upper_bound_column,
                            SEXP name_column, SEXP pwp_context, SEXP epochs, SEXP temperature,
                            SEXP n_results, SEXP cocktail_size, SEXP prob_type1, SEXP beta,
                            SEXP max_score, SEXP seed, SEXP verbose, SEXP burn_in, SEXP trace) {
  // This routine doesn't use MCMCArguments, because it takes no score type and reads its seed as a
  // plain integer, where decode_params uses parse_optional_seed.
  const Rcpp::DataFrame patients = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_frame = read_data_frame(tree);
  const Rcpp::List context_list = read_list(pwp_context);
  const RawMCMCSettings raw = read_mcmc_settings(epochs, temperature, n_results, cocktail_size,
                                                 prob_type1, beta, max_score);
  const int seed_value = read_single_int(seed);
  const bool chatty = read_single_bool(verbose);
  const double burn_in_value = read_single_double(burn_in);
  const bool keep_trace = read_single_bool(trace);
  return with_r_errors([&]() -> Rcpp::List {
    // The same conditions as in check_run_settings, folded into a single message; a change to the
    // limits there has to be made here as well.
    if (raw.epochs == 0 || raw.temperature <= 0 || raw.prob_type1 < 0 || raw.prob_type1 > 1) {
      Rcpp::stop("Invalid MCMC parameter.");
    }
    const tree_structure tree_model =
        r_tree_from_frame(tree_frame, depth_column, upper_bound_column, name_column);
    // The outcome is always decoded as int on this path, with no detection of the target's type,
    // and the sampler below is instantiated to match.
    const PatientData<int> data =
        r_patient_data<int>(patients, node_column, target_column, tree_model, id_column);
    // The context is built from the decoded table, so it has to come after it. The unique_ptr
    // keeps ownership and the sampler gets only the raw pointer; being declared before the
    // sampler, the context is destroyed after it.
    const std::unique_ptr<PWPScoreContext> context = r_pwp_context(data, context_list);

    MCMCParams params = params_from_settings(raw);
    params.seed = seed_value;
    params.verbose = chatty;
    params.burn_in = mcmc_count(burn_in_value, "burn_in");
    params.trace = keep_trace;
    // Set by the routine itself, since the score that goes with the context isn't the user's
    // choice here.
    params.score_type = PWP_RAO;

    RHost host;
    MCMCAlgorithm<int> sampler(data, params, context.get(), host);
    const MCMCResults results = sampler.run();
    Rcpp::List out = mcmc_output(results, params);
    // The context's own counts are added after the usual list, converted to double so that they
    // become ordinary R numbers. The context is still alive at this point because this function
    // owns it.
    out.push_back(
        Rcpp::List::create(
            Rcpp::Named("event_time_groups") = static_cast<double>(context->event_time_groups()),
            Rcpp::Named("nuisance_covariates") =
                static_cast<double>(context->nuisance_covariates())),
        "pwp_context_statistics");
    return out;
  });
}

// [[Rcpp::export]]
Rcpp::List mcmc_size_2_true_score_distribution(SEXP patient_data, SEXP node_column,
                                               SEXP target_column, SEXP tree, SEXP depth_column,
                                               SEXP upper_bound_column, SEXP name_column,
                                               SEXP id_column, SEXP beta, SEXP max_score,
                                               SEXP score_type) {
  // The final `false` means max_score is read as an ordinary single number and no cap is derived
  // from the pairs.
  return frame_pair_distribution(patient_data, node_column, target_column, tree, depth_column,
                                 upper_bound_column, name_column, id_column, beta, max_score,
                                 score_type, false);
}

//' Exact distribution of every pair's score on a data frame, its cap chosen
//' from the pairs when asked
//'
//' @param patient_data,node_column,target_column,tree,depth_column,upper_bound_column,name_column,id_column,beta,score_type
//'   As for mcmc_size_2_true_score_distribution().
//' @param max_score A number, as for mcmc_size_2_true_score_distribution(),
//'   or NA: just above the largest pair score (rounded up to 0.1, at least 1,
//'   at most 100000), so that no pair is capped.
//' @return The list mcmc_size_2_true_score_distribution() returns.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List pair_distribution_of_frame(SEXP patient_data, SEXP node_column, SEXP target_column,
                                      SEXP tree, SEXP depth_column, SEXP upper_bound_column,
                                      SEXP name_column, SEXP id_column, SEXP beta,
                                      SEXP max_score, SEXP score_type) {
  // The final `true` sends max_score through read_pair_cap, which is what makes NA a request for a
  // cap taken from the pairs; the rest of the path is shared with
  // mcmc_size_2_true_score_distribution.
  return frame_pair_distribution(patient_data, node_column, target_column, tree, depth_column,
                                 upper_bound_column, name_column, id_column, beta, max_score,
                                 score_type, true);
}
