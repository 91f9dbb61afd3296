// R lists built from MCMC results: the reference distribution and the full
// result list shared by the MCMC entry points.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/mcmc_algorithm.h"

namespace mirvane {

namespace {

Rcpp::NumericVector as_numeric(const std::vector<std::uint64_t>& counts) {
  Rcpp::NumericVector out(counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) out[i] = static_cast<double>(counts[i]);
  return out;
}

Rcpp::List as_node_lists(const std::vector<std::vector<int>>& solutions) {
  Rcpp::List out(solutions.size());
  for (std::size_t i = 0; i < solutions.size(); ++i) {
    out[i] = Rcpp::IntegerVector(solutions[i].begin(), solutions[i].end());
  }
  return out;
}

double count(std::uint64_t value) { return static_cast<double>(value); }

}  // namespace

Rcpp::List UniformReference::as_list(double max_score) const {
  const std::size_t bins = weights.size();
  Rcpp::NumericVector lower(bins), upper(bins), probability(bins), cdf(bins), upper_tail(bins);
  for (std::size_t j = 0; j < bins; ++j) {
    const bool last = j + 1 == bins;
    lower[j] = last ? max_score : static_cast<double>(j) / 10.0;
    upper[j] = std::min(max_score, static_cast<double>(j + 1) / 10.0);
  }
  const bool any = n_samples > 0;
  if (any) {
    for (std::size_t j = 0; j < bins; ++j) probability[j] = weights[j] / weight_sum;
    double running = 0.0;
    for (std::size_t j = 0; j < bins; ++j) {
      running += probability[j];
      cdf[j] = std::min(running, 1.0);
    }
    running = 0.0;
    for (std::size_t j = bins; j-- > 0;) {
      running += probability[j];
      upper_tail[j] = std::min(running, 1.0);
    }
    if (bins > 0) {
      cdf[bins - 1] = 1.0;
      upper_tail[0] = 1.0;
    }
  } else {
    std::fill(probability.begin(), probability.end(), NA_REAL);
    std::fill(cdf.begin(), cdf.end(), NA_REAL);
    std::fill(upper_tail.begin(), upper_tail.end(), NA_REAL);
  }
  double ess = NA_REAL;
  if (any) {
    ess = weight_sum * weight_sum / weight_square_sum;
    ess = std::min(std::max(ess, 1.0), static_cast<double>(n_samples));
  }
  Rcpp::DataFrame distribution = Rcpp::DataFrame::create(
      Rcpp::Named("lower") = lower, Rcpp::Named("upper") = upper,
      Rcpp::Named("probability") = probability, Rcpp::Named("cdf") = cdf,
      Rcpp::Named("upper_tail") = upper_tail);
  return Rcpp::List::create(Rcpp::Named("distribution") = distribution,
                            Rcpp::Named("n_samples") = count(n_samples),
                            Rcpp::Named("weight_ess") = ess);
}

Rcpp::List mcmc_output(const MCMCResults& results, const MCMCParams& params) {
  const double acceptance_rate =
      (results.exact || results.total_iterations == 0)
          ? NA_REAL
          : count(results.accepted_moves) / count(results.total_iterations);
  SEXP seed = params.seed < 0 ? R_NilValue : Rcpp::wrap(Rcpp::IntegerVector::create(params.seed));

  Rcpp::List statistics = Rcpp::List::create(
      Rcpp::Named("total_iterations") = count(results.total_iterations),
      Rcpp::Named("accepted_moves") = count(results.accepted_moves),
      Rcpp::Named("rejected_moves") = count(results.rejected_moves),
      Rcpp::Named("acceptance_rate") = acceptance_rate,
      Rcpp::Named("proposals_not_in_population") = count(results.proposals_not_in_population),
      Rcpp::Named("type1_moves") = count(results.type1_moves),
      Rcpp::Named("type2_moves") = count(results.type2_moves),
      Rcpp::Named("type1_accepted") = count(results.type1_accepted),
      Rcpp::Named("type2_accepted") = count(results.type2_accepted),
      Rcpp::Named("type1_in_population") = count(results.type1_in_population),
      Rcpp::Named("type2_in_population") = count(results.type2_in_population),
      Rcpp::Named("cocktail_size") = count(results.cocktail_size), Rcpp::Named("seed") = seed);

  Rcpp::List reference_parameters = Rcpp::List::create(
      Rcpp::Named("method") = results.exact ? "enumeration"
                                            : "self_normalized_importance_sampling",
      Rcpp::Named("temperature") = params.temperature,
      Rcpp::Named("max_score") = params.max_score, Rcpp::Named("beta") = count(params.beta),
      Rcpp::Named("burn_in") = count(params.burn_in),
      Rcpp::Named("support") = "observed subsets of distinct nodes of fixed cocktail_size; "
                               "ancestor-descendant pairs included");

  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("top_solutions") = as_node_lists(results.top_solutions),
      Rcpp::Named("top_scores") = Rcpp::wrap(results.top_scores),
      Rcpp::Named("top_solutions_filtered") = as_node_lists(results.top_solutions_filtered),
      Rcpp::Named("top_scores_filtered") = Rcpp::wrap(results.top_scores_filtered),
      Rcpp::Named("score_distribution") = as_numeric(results.score_distribution),
      Rcpp::Named("score_distribution_filtered") =
          as_numeric(results.score_distribution_filtered),
      Rcpp::Named("outstanding_scores") = Rcpp::wrap(results.outstanding_scores),
      Rcpp::Named("uniform_reference") = results.uniform_reference.as_list(params.max_score),
      Rcpp::Named("uniform_reference_filtered") =
          results.uniform_reference_filtered.as_list(params.max_score),
      Rcpp::Named("statistics") = statistics,
      Rcpp::Named("reference_parameters") = reference_parameters);

  if (params.trace) {
    const std::size_t n = results.trace_scores.size();
    Rcpp::List trace = Rcpp::List::create(
        Rcpp::Named("score") = Rcpp::wrap(results.trace_scores),
        Rcpp::Named("covered_patients") = as_numeric(results.trace_covered),
        Rcpp::Named("solution") = as_node_lists(results.trace_solutions));
    trace.attr("class") = "data.frame";
    trace.attr("row.names") = Rcpp::IntegerVector::create(NA_INTEGER, -static_cast<int>(n));
    out.push_back(trace, "trace");
  }
  return out;
}

}  // namespace mirvane
