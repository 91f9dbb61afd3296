// Glue: R entry points of the MCMC search and of the exact size-2 distribution.
#include <Rcpp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_host.h"
#include "r_mcmc_output.h"
#include "core/mcmc_algorithm.h"
#include "core/patient_data.h"
#include "core/pwp_score_context.h"
#include "core/score_functions.h"
#include "core/tree_structure.h"

using namespace mirvane;

namespace {

// Argument values of the sampler, as the frame converted them.
struct RawMCMCSettings {
  double epochs;
  double temperature;
  double n_results;
  double cocktail_size;
  double prob_type1;
  double beta;
  double max_score;
};

void check_run_settings(const RawMCMCSettings& raw) {
  if (raw.epochs == 0) Rcpp::stop("epochs must be positive");
  if (raw.temperature <= 0) Rcpp::stop("temperature must be positive");
  if (raw.prob_type1 < 0 || raw.prob_type1 > 1) {
    Rcpp::stop("prob_type1 must be between 0 and 1");
  }
}

// Fills the record in the order the arguments are documented; counts are
// refused before anything is allocated for them.
MCMCParams decode_params(const RawMCMCSettings& raw, const std::string& score_type,
                         bool verbose, SEXP seed, double burn_in, bool trace) {
  MCMCParams params;
  params.epochs = mcmc_count(raw.epochs, "epochs");
  params.temperature = raw.temperature;
  params.n_results = mcmc_count(raw.n_results, "n_results");
  params.cocktail_size = mcmc_count(raw.cocktail_size, "cocktail_size");
  params.prob_type1 = raw.prob_type1;
  params.beta = mcmc_count(raw.beta, "beta");
  params.max_score = raw.max_score;
  params.score_type = parse_score_type(score_type);
  params.verbose = verbose;
  params.seed = parse_optional_seed(seed);
  params.burn_in = mcmc_count(burn_in, "burn_in");
  params.trace = trace;
  return params;
}

template <typename T>
Rcpp::List sample(const Rcpp::DataFrame& patient_data, SEXP node_column, SEXP target_column,
                  const tree_structure& tree, SEXP id_column, const MCMCParams& params) {
  const PatientData<T> data =
      r_patient_data<T>(patient_data, node_column, target_column, tree, id_column);
  RHost host;
  MCMCAlgorithm<T> sampler(data, params, nullptr, host);
  const MCMCResults results = sampler.run();
  return mcmc_output(results, params);
}

Rcpp::List sample_by_target(const Rcpp::DataFrame& patient_data, SEXP node_column,
                            SEXP target_column, const tree_structure& tree, SEXP id_column,
                            const MCMCParams& params) {
  if (detect_target_type(patient_data, target_column)) {
    return sample<double>(patient_data, node_column, target_column, tree, id_column, params);
  }
  return sample<int>(patient_data, node_column, target_column, tree, id_column, params);
}

template <typename T>
Rcpp::List enumerate_pairs(const Rcpp::DataFrame& patient_data, SEXP node_column,
                           SEXP target_column, const tree_structure& tree, SEXP id_column,
                           const MCMCParams& params) {
  const PatientData<T> data =
      r_patient_data<T>(patient_data, node_column, target_column, tree, id_column);
  RHost host;
  MCMCAlgorithm<T> sampler(data, params, nullptr, host);
  const MCMCResults results = sampler.true_size2_distribution();
  return mcmc_output(results, params);
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List run_mcmc(Rcpp::DataFrame patient_data, SEXP node_column, SEXP target_column,
                    Rcpp::IntegerVector tree_depth, double epochs, double temperature,
                    double n_results, double cocktail_size, double prob_type1, double beta,
                    double max_score, std::string score_type, bool verbose, SEXP seed,
                    double burn_in, bool trace, SEXP id_column) {
  return with_r_errors([&]() -> Rcpp::List {
    if (patient_data.nrows() == 0) Rcpp::stop("patient_data cannot be empty");
    if (tree_depth.size() == 0) Rcpp::stop("tree_depth cannot be empty");
    const RawMCMCSettings raw{epochs, temperature, n_results, cocktail_size,
                              prob_type1, beta, max_score};
    check_run_settings(raw);
    const tree_structure tree = r_tree_from_depths(tree_depth);
    const MCMCParams params = decode_params(raw, score_type, verbose, seed, burn_in, trace);
    return sample_by_target(patient_data, node_column, target_column, tree, id_column, params);
  });
}

// [[Rcpp::export]]
Rcpp::List run_mcmc_df_tree(Rcpp::DataFrame patient_data, SEXP node_column, SEXP target_column,
                            Rcpp::DataFrame tree, SEXP depth_column, SEXP upper_bound_column,
                            SEXP name_column, SEXP id_column, double epochs, double temperature,
                            double n_results, double cocktail_size, double prob_type1,
                            double beta, double max_score, std::string score_type, bool verbose,
                            SEXP seed, double burn_in, bool trace) {
  return with_r_errors([&]() -> Rcpp::List {
    if (patient_data.nrows() == 0) Rcpp::stop("patient_data cannot be empty");
    if (tree.nrows() == 0) Rcpp::stop("tree_depth cannot be empty");
    const RawMCMCSettings raw{epochs, temperature, n_results, cocktail_size,
                              prob_type1, beta, max_score};
    check_run_settings(raw);
    const tree_structure tree_model =
        r_tree_from_frame(tree, depth_column, upper_bound_column, name_column);
    const MCMCParams params = decode_params(raw, score_type, verbose, seed, burn_in, trace);
    return sample_by_target(patient_data, node_column, target_column, tree_model, id_column,
                            params);
  });
}

// [[Rcpp::export]]
Rcpp::List run_mcmc_pwp_cpp(Rcpp::DataFrame patient_data, SEXP node_column, SEXP target_column,
                            SEXP id_column, Rcpp::DataFrame tree, SEXP depth_column,
                            SEXP upper_bound_column, SEXP name_column, Rcpp::List pwp_context,
                            double epochs, double temperature, double n_results,
                            double cocktail_size, double prob_type1, double beta,
                            double max_score, int seed, bool verbose, double burn_in,
                            bool trace) {
  return with_r_errors([&]() -> Rcpp::List {
    if (epochs == 0 || temperature <= 0 || prob_type1 < 0 || prob_type1 > 1) {
      Rcpp::stop("Invalid MCMC parameter.");
    }
    const tree_structure tree_model =
        r_tree_from_frame(tree, depth_column, upper_bound_column, name_column);
    const PatientData<int> data =
        r_patient_data<int>(patient_data, node_column, target_column, tree_model, id_column);
    const std::unique_ptr<PWPScoreContext> context = r_pwp_context(data, pwp_context);

    MCMCParams params;
    params.epochs = mcmc_count(epochs, "epochs");
    params.temperature = temperature;
    params.n_results = mcmc_count(n_results, "n_results");
    params.cocktail_size = mcmc_count(cocktail_size, "cocktail_size");
    params.prob_type1 = prob_type1;
    params.beta = mcmc_count(beta, "beta");
    params.max_score = max_score;
    params.seed = seed;
    params.verbose = verbose;
    params.burn_in = mcmc_count(burn_in, "burn_in");
    params.trace = trace;
    params.score_type = PWP_RAO;

    RHost host;
    MCMCAlgorithm<int> sampler(data, params, context.get(), host);
    const MCMCResults results = sampler.run();
    Rcpp::List out = mcmc_output(results, params);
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
Rcpp::List mcmc_size_2_true_score_distribution(Rcpp::DataFrame patient_data, SEXP node_column,
                                               SEXP target_column, Rcpp::DataFrame tree,
                                               SEXP depth_column, SEXP upper_bound_column,
                                               SEXP name_column, SEXP id_column, double beta,
                                               double max_score, std::string score_type) {
  return with_r_errors([&]() -> Rcpp::List {
    if (patient_data.nrows() == 0) Rcpp::stop("patient_data cannot be empty");
    if (tree.nrows() == 0) Rcpp::stop("tree_depth cannot be empty");
    const tree_structure tree_model =
        r_tree_from_frame(tree, depth_column, upper_bound_column, name_column);
    MCMCParams params;
    params.cocktail_size = 2;
    params.beta = mcmc_count(beta, "beta");
    params.max_score = max_score;
    params.score_type = parse_score_type(score_type);
    if (detect_target_type(patient_data, target_column)) {
      return enumerate_pairs<double>(patient_data, node_column, target_column, tree_model,
                                     id_column, params);
    }
    return enumerate_pairs<int>(patient_data, node_column, target_column, tree_model, id_column,
                                params);
  });
}
