// Entry points that evaluate caller-given combinations under the PWP Rao score
// and flag the patient rows that take a combination.
#include <Rcpp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_host.h"
#include "core/interrupt_pacer.h"
#include "core/patient_data.h"
#include "core/pwp_score_context.h"
#include "core/solution.h"
#include "core/tree_structure.h"

using namespace mirvane;

namespace {

// Scores a list of combinations under the PWP Rao score, or flags the rows that take one
// combination. Both paths decode the tree first, because the patient table is decoded against it.
// Scoring then builds one context from the table and runs each combination through it, filling
// parallel columns in list order. Flagging needs no context and tests the table row by row. The
// exported wrappers turn plain arguments into typed values and pass the column selectors on
// untouched for the table and tree decoders.
Rcpp::List score_pwp_combinations_cpp_impl(Rcpp::List cocktail_list, int index_base,
                                           Rcpp::DataFrame patient_data, SEXP node_column,
                                           SEXP target_column, SEXP id_column, Rcpp::DataFrame tree,
                                           SEXP depth_column, SEXP upper_bound_column,
                                           SEXP name_column, Rcpp::List pwp_context) {
  const tree_structure tree_data =
      r_tree_from_frame(tree, depth_column, upper_bound_column, name_column);
  const PatientData<int> patients =
      r_patient_data<int>(patient_data, node_column, target_column, tree_data, id_column);
  // Built once and reused for the whole list. Locals are destroyed in reverse order, so the table
  // outlives the context made from it.
  const std::unique_ptr<PWPScoreContext> context = r_pwp_context(patients, pwp_context);

  const R_xlen_t n = cocktail_list.size();
  // Every column is allocated at full length, so result i stays aligned with cocktail_list[i]. An
  // empty list skips the loop and leaves zero-length columns.
  Rcpp::LogicalVector eligible(n);
  Rcpp::NumericVector fitness(n), signed_z(n), rao_chisq(n), p_value(n), score_u(n),
      information(n);
  Rcpp::IntegerVector intervals(n), covered_patients(n), covered_events(n);
  // One host and one pacer serve the whole loop, so work adds up across combinations instead of
  // starting again with each.
  RHost host;
  // A combination costs its covered rows plus a pass over the event-time groups.
  InterruptPacer pacer(host, std::uint64_t{1} << 20);
  for (R_xlen_t i = 0; i < n; ++i) {
    std::vector<int> nodes = read_node_indices(cocktail_list[i], index_base);
    // Building the solution and scoring it share one wrapper, so an exception from either surfaces
    // as an R error and ends the call without a partial table. The node vector is moved from here
    // and not read again; the next iteration decodes a fresh one.
    const PWPScoreResult r = with_r_errors([&] {
      const Solution solution(std::move(nodes));
      return context->compute(solution);
    });
    // Work is charged after scoring because the covered row count comes from the result. With 500
    // covered intervals, 40 event-time groups and 2 nuisance covariates, the charge is 500 + 40 *
    // 3 = 620 units.
    pacer.add(r.covered_intervals +
              context->event_time_groups() * (context->nuisance_covariates() + 1));
    // An ineligible combination keeps its row, and its other figures are copied as they come, so
    // readers must consult this column before using them.
    eligible[i] = r.eligible;
    fitness[i] = r.fitness;
    signed_z[i] = r.signed_z;
    rao_chisq[i] = r.rao_chisq;
    p_value[i] = r.p_value_model_based;
    score_u[i] = r.score_u;
    information[i] = r.efficient_information;
    // R integer vectors hold 32-bit values, hence the casts on the three counts.
    intervals[i] = static_cast<int>(r.covered_intervals);
    covered_patients[i] = static_cast<int>(r.covered_patients);
    covered_events[i] = static_cast<int>(r.covered_events);
  }
  Rcpp::List columns = Rcpp::List::create(
      Rcpp::Named("eligible") = eligible, Rcpp::Named("fitness") = fitness,
      Rcpp::Named("signed_z") = signed_z, Rcpp::Named("rao_chisq") = rao_chisq,
      Rcpp::Named("p_value_model_based") = p_value, Rcpp::Named("score_u") = score_u,
      Rcpp::Named("efficient_information") = information,
      Rcpp::Named("covered_intervals") = intervals,
      Rcpp::Named("covered_patients") = covered_patients,
      Rcpp::Named("covered_events") = covered_events);
  // The list becomes a real data frame here; the List return type does not strip its class.
  return Rcpp::DataFrame(columns);
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List score_pwp_combinations_cpp(SEXP cocktail_list, SEXP index_base, SEXP patient_data,
                                      SEXP node_column, SEXP target_column, SEXP id_column,
                                      SEXP tree, SEXP depth_column, SEXP upper_bound_column,
                                      SEXP name_column, SEXP pwp_context) {
  const Rcpp::List cocktail_list_value = read_list(cocktail_list);
  const int index_base_value = read_single_int(index_base);
  const Rcpp::DataFrame patient_data_value = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_value = read_data_frame(tree);
  const Rcpp::List pwp_context_value = read_list(pwp_context);
  return score_pwp_combinations_cpp_impl(cocktail_list_value, index_base_value, patient_data_value,
                                         node_column, target_column, id_column, tree_value,
                                         depth_column, upper_bound_column, name_column,
                                         pwp_context_value);
}

namespace {

Rcpp::LogicalVector pwp_combination_flag_cpp_impl(Rcpp::IntegerVector cocktail, int index_base,
                                                  Rcpp::DataFrame patient_data, SEXP node_column,
                                                  SEXP target_column, SEXP id_column,
                                                  Rcpp::DataFrame tree, SEXP depth_column,
                                                  SEXP upper_bound_column, SEXP name_column) {
  const tree_structure tree_data =
      r_tree_from_frame(tree, depth_column, upper_bound_column, name_column);
  // No score is computed on this path, though the target column is still handed to the decoder.
  const PatientData<int> patients =
      r_patient_data<int>(patient_data, node_column, target_column, tree_data, id_column,
                          /*scored=*/false);
  const std::vector<int> nodes = read_node_indices(cocktail, index_base);
  // All nodes are checked before the row scan, so one index outside the tree stops the call before
  // any flag is produced.
  for (int c : nodes) {
    if (!tree_data.contains_node(c)) Rcpp::stop("Solution node index is outside the tree.");
  }
  const std::size_t n = patients.size();
  Rcpp::LogicalVector flags(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Flags follow table order: i = 0 here is the first element in R.
    flags[i] = patients.row_takes(i, nodes.data(), nodes.size());
  }
  return flags;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::LogicalVector pwp_combination_flag_cpp(SEXP cocktail, SEXP index_base, SEXP patient_data,
                                             SEXP node_column, SEXP target_column, SEXP id_column,
                                             SEXP tree, SEXP depth_column, SEXP upper_bound_column,
                                             SEXP name_column) {
  // Takes a single combination as an integer vector, where the scoring entry point takes a list of
  // them.
  const Rcpp::IntegerVector cocktail_value = read_int_vector(cocktail);
  const int index_base_value = read_single_int(index_base);
  const Rcpp::DataFrame patient_data_value = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_value = read_data_frame(tree);
  return pwp_combination_flag_cpp_impl(cocktail_value, index_base_value, patient_data_value,
                                       node_column, target_column, id_column, tree_value,
                                       depth_column, upper_bound_column, name_column);
}
