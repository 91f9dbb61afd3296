// Glue: R lists built from MCMC results, the reference distributions and the
// full result list shared by the MCMC entry points. The arithmetic is the
// core's; this file only converts.
#include "r_mcmc_output.h"

#include "r_argument_decoding.h"

#include <algorithm>
#include <cstdint>
#include <vector>

using namespace mirvane;

namespace {

// Counts are 64-bit and R has no such integer type, so they become doubles. Values up to 2^53 stay
// exact; larger ones are rounded to a nearby double.
Rcpp::NumericVector as_numeric(const std::vector<std::uint64_t>& counts) {
  Rcpp::NumericVector out(counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) out[i] = static_cast<double>(counts[i]);
  return out;
}

// Element i of the list is solution i as an integer vector, so the order is kept and an empty
// solution gives a zero-length vector rather than NULL.
Rcpp::List as_node_lists(const std::vector<std::vector<int>>& solutions) {
  Rcpp::List out(solutions.size());
  for (std::size_t i = 0; i < solutions.size(); ++i) {
    out[i] = Rcpp::IntegerVector(solutions[i].begin(), solutions[i].end());
  }
  return out;
}

// The scalar counterpart of as_numeric(): a count of 3,000,000,000 would not fit R's 32-bit
// integer but is exact as a double.
double count(std::uint64_t value) { return static_cast<double>(value); }

// A probability column, or NA throughout when nothing was sampled.
Rcpp::NumericVector estimated_column(const ReferenceTable& table,
                                     const std::vector<double>& values) {
  Rcpp::NumericVector out(values.begin(), values.end());
  // Only the copy is overwritten. Its length is kept, because the columns of the data frame in
  // reference_list() must be equally long.
  if (!table.estimated) std::fill(out.begin(), out.end(), NA_REAL);
  return out;
}

// list(distribution = <data frame>, n_samples, weight_ess)
Rcpp::List reference_list(const UniformReference& reference, double max_score) {
  // The table is built once, so every column and both summary figures describe the same bins and
  // samples.
  const ReferenceTable table = reference.table(max_score);
  Rcpp::DataFrame distribution = Rcpp::DataFrame::create(
      Rcpp::Named("lower") = Rcpp::wrap(table.lower),
      Rcpp::Named("upper") = Rcpp::wrap(table.upper),
      Rcpp::Named("probability") = estimated_column(table, table.probability),
      Rcpp::Named("cdf") = estimated_column(table, table.cdf),
      Rcpp::Named("upper_tail") = estimated_column(table, table.upper_tail));
  // The sample count is given even when nothing could be estimated, while weight_ess then turns NA
  // together with the probability columns.
  return Rcpp::List::create(Rcpp::Named("distribution") = distribution,
                            Rcpp::Named("n_samples") = count(table.n_samples),
                            Rcpp::Named("weight_ess") = table.estimated ? table.weight_ess : NA_REAL);
}

}  // namespace

// The params passed must be the ones in force after the run: max_score shapes both reference
// tables and is also reported. A cap chosen from the pairs must therefore have replaced the
// placeholder of read_pair_cap() by now.
Rcpp::List mcmc_output(const MCMCResults& results, const MCMCParams& params) {
  // The rate is optional in the results; without a value R gets NA, which cannot be mistaken for a
  // true rate of 0.
  const double acceptance_rate = results.acceptance_rate().value_or(NA_REAL);
  // Held (and so protected) while the other elements are allocated.
  const Rcpp::RObject seed = params.seed < 0
                                 ? Rcpp::RObject(R_NilValue)
                                 : Rcpp::RObject(Rcpp::IntegerVector::create(params.seed));

  // A negative params.seed leaves "seed" in the list as a NULL element, so the names are the same
  // for seeded and unseeded runs.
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

  // Only "method" depends on how the results were obtained. The temperature and burn-in are copied
  // from the settings even when the results are exact.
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
      Rcpp::Named("uniform_reference") = reference_list(results.uniform_reference, params.max_score),
      Rcpp::Named("uniform_reference_filtered") =
          reference_list(results.uniform_reference_filtered, params.max_score),
      Rcpp::Named("statistics") = statistics,
      Rcpp::Named("reference_parameters") = reference_parameters);

  if (params.trace) {
    // The number of scores sets the row count of the trace, so the covered counts and the
    // solutions must have one entry per score.
    const std::size_t n = results.trace_scores.size();
    // Assembled as a plain list and turned into a data frame by its attributes, since R's
    // data.frame() would spread the list column "solution" over many columns.
    Rcpp::List trace = Rcpp::List::create(
        Rcpp::Named("score") = Rcpp::wrap(results.trace_scores),
        Rcpp::Named("covered_patients") = as_numeric(results.trace_covered),
        Rcpp::Named("solution") = as_node_lists(results.trace_solutions));
    trace.attr("class") = "data.frame";
    // R's compact form of automatic row names: for 500 trace rows it stores c(NA, -500), which
    // stands for 1 to 500 without holding them.
    trace.attr("row.names") = Rcpp::IntegerVector::create(NA_INTEGER, -static_cast<int>(n));
    // Appended last, so the other elements keep their positions with or without a trace.
    out.push_back(trace, "trace");
  }
  return out;
}

bool read_pair_cap(SEXP max_score, mirvane::MCMCParams& params) {
  const double value = read_single_double(max_score);
  // R_IsNA() is true for NA but not for NaN, so only NA asks for a cap chosen from the pairs.
  if (R_IsNA(value)) {
    params.max_score = 1.0;
    return true;
  }
  params.max_score = value;
  return false;
}
