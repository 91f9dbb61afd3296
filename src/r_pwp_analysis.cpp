// Entry points that evaluate caller-given combinations under the PWP Rao score
// and flag the patient rows that take a combination.
#include <Rcpp.h>

#include <cstddef>
#include <vector>

#include "r_argument_decoding.h"
#include "core/patient_data.h"
#include "core/pwp_score_context.h"
#include "core/solution.h"
#include "core/tree_structure.h"

using namespace mirvane;

namespace {

// Node indices of one combination as given by the caller, shifted to 0-based.
// NA is kept as the smallest int (never shifted, which would overflow), so it
// is refused as a negative index like any other.
std::vector<int> nodes_with_base(std::vector<int> nodes, int index_base) {
  if (index_base < 0 || index_base > 1) Rcpp::stop("index_base must be 0 or 1.");
  if (index_base == 1) {
    for (int& v : nodes) {
      if (v != NA_INTEGER) v -= 1;
    }
  }
  return nodes;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List score_pwp_combinations_cpp(Rcpp::List cocktail_list, int index_base,
                                      Rcpp::DataFrame patient_data, SEXP node_column,
                                      SEXP target_column, SEXP id_column, Rcpp::DataFrame tree,
                                      SEXP depth_column, SEXP upper_bound_column,
                                      SEXP name_column, Rcpp::List pwp_context) {
  const tree_structure tree_data(tree, depth_column, upper_bound_column, name_column);
  const PatientData<int> patients(patient_data, node_column, target_column, tree_data, id_column);
  const PWPScoreContext context(patients, pwp_context);

  const R_xlen_t n = cocktail_list.size();
  Rcpp::LogicalVector eligible(n);
  Rcpp::NumericVector fitness(n), signed_z(n), rao_chisq(n), p_value(n), score_u(n),
      information(n);
  Rcpp::IntegerVector intervals(n), covered_patients(n), covered_events(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    const Solution solution(nodes_with_base(read_int_values(cocktail_list[i]), index_base));
    const PWPScoreResult r = context.compute(solution);
    eligible[i] = r.eligible;
    fitness[i] = r.fitness;
    signed_z[i] = r.signed_z;
    rao_chisq[i] = r.rao_chisq;
    p_value[i] = r.p_value_model_based;
    score_u[i] = r.score_u;
    information[i] = r.efficient_information;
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
  return Rcpp::DataFrame(columns);
}

// [[Rcpp::export]]
Rcpp::LogicalVector pwp_combination_flag_cpp(Rcpp::IntegerVector cocktail, int index_base,
                                             Rcpp::DataFrame patient_data, SEXP node_column,
                                             SEXP target_column, SEXP id_column,
                                             Rcpp::DataFrame tree, SEXP depth_column,
                                             SEXP upper_bound_column, SEXP name_column) {
  const tree_structure tree_data(tree, depth_column, upper_bound_column, name_column);
  const PatientData<int> patients(patient_data, node_column, target_column, tree_data, id_column);
  const std::vector<int> nodes =
      nodes_with_base(std::vector<int>(cocktail.begin(), cocktail.end()), index_base);
  for (int c : nodes) {
    if (!tree_data.contains_node(c)) Rcpp::stop("Solution node index is outside the tree.");
  }
  const std::size_t n = patients.size();
  Rcpp::LogicalVector flags(n);
  for (std::size_t i = 0; i < n; ++i) {
    flags[i] = patients.row_takes(i, nodes.data(), nodes.size());
  }
  return flags;
}
