// Glue for the combination screen: decodes the table, the tree and the base
// combinations, runs the screen and scores each extension.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_host.h"
#include "r_screen.h"
#include "core/combination_scores.h"
#include "core/patient_data.h"
#include "core/score_functions.h"
#include "core/solution.h"
#include "core/tree_structure.h"

using namespace mirvane;

std::vector<std::vector<int>> read_bases(const Rcpp::List& bases, const tree_structure& tree) {
  std::vector<std::vector<int>> out = read_tree_combinations(bases, tree, "bases");
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::vector<int>& nodes = out[k];
    std::sort(nodes.begin(), nodes.end());
    if (std::adjacent_find(nodes.begin(), nodes.end()) != nodes.end()) {
      Rcpp::stop("bases[[%d]] repeats a node.", static_cast<int>(k) + 1);
    }
  }
  return out;
}

std::uint64_t read_screen_floor(SEXP min_takers) {
  return static_cast<std::uint64_t>(check_whole_number(read_single_double(min_takers),
                                                      "min_takers", 0, 4294967295.0,
                                                      "0 and 4294967295"));
}

namespace {

// Screens the table, scores every extension and encodes the result.
template <typename T>
Rcpp::List screen_table(const PatientData<T>& data, const std::vector<std::vector<int>>& bases,
                        ScoreType type, std::uint64_t floor, RHost& host) {
  const ScoredExtensions scored =
      with_r_errors([&] { return score_extensions(data, bases, type, floor, host); });
  const ScreenExtensions& ext = scored.found;
  if (ext.size() > static_cast<std::size_t>(INT_MAX)) Rcpp::stop("Too many extensions for one data frame.");
  Rcpp::IntegerVector base(ext.size());
  for (std::size_t i = 0; i < ext.size(); ++i) base[i] = static_cast<int>(ext.base[i]) + 1;
  return compact_data_frame(Rcpp::List::create(
      Rcpp::Named("base") = base,
      Rcpp::Named("node") = Rcpp::IntegerVector(ext.node.begin(), ext.node.end()),
      Rcpp::Named("takers") = Rcpp::NumericVector(ext.takers.begin(), ext.takers.end()),
      Rcpp::Named("events") = Rcpp::NumericVector(ext.events.begin(), ext.events.end()),
      Rcpp::Named("counted_takers") =
          Rcpp::NumericVector(scored.counted.begin(), scored.counted.end()),
      Rcpp::Named("score") = Rcpp::NumericVector(scored.score.begin(), scored.score.end())));
}

}  // namespace

ScoreType screen_score_type(const std::string& type_text) {
  const ScoreType type = with_r_errors([&] { return parse_score_type(type_text); });
  if (type == PWP_RAO || type == BOOTSTRAP) {
    Rcpp::stop("The combination screen does not serve the score type '%s'.", type_text);
  }
  return type;
}

void check_screen_outcome(ScoreType type, const std::string& type_text, bool continuous,
                          bool has_ids) {
  const bool binary_score = type == HYPERGEOMETRIC || type == RELATIVE_RISK;
  if (continuous) {
    if (binary_score) Rcpp::stop("The score type '%s' needs a 0/1 outcome.", type_text);
    if (!has_ids) Rcpp::stop("id_column is required for continuous-outcome scores.");
  } else if (!binary_score) {
    Rcpp::stop("The score type '%s' needs a continuous outcome.", type_text);
  }
}

Rcpp::List screen_counts_table(const PatientData<int>& data,
                               const std::vector<std::vector<int>>& bases, ScoreType type,
                               std::uint64_t floor, RHost& host) {
  return screen_table(data, bases, type, floor, host);
}

Rcpp::List screen_counts_table(const PatientData<double>& data,
                               const std::vector<std::vector<int>>& bases, ScoreType type,
                               std::uint64_t floor, RHost& host) {
  return screen_table(data, bases, type, floor, host);
}

//' Every extension of base combinations by one node, counted and scored
//'
//' @param bases List of base combinations as 0-based node indices (distinct;
//'   `integer(0)` is the empty base, whose extensions are the single nodes).
//' @param patient_data,node_column,target_column,id_column Patient table and
//'   its columns (`id_column` may be NULL for a 0/1 target).
//' @param tree,depth_column,upper_bound_column,name_column Tree data frame and its columns.
//' @param score_type Score of each extension.
//' @param min_takers Extensions taken by fewer rows are left out.
//' @param threads NULL (the package's thread option) or the most threads to use
//'   (0: the runtime's default).
//' @return A data frame, one row per distinct extension not nested (no node
//'   with its ancestor), from the first base yielding it, ordered by base then
//'   node: "base" (1-based position in `bases`), "node" (0-based node added),
//'   "takers" and "events" (rows), "counted_takers" (takers as the score
//'   counts them: rows, or patients for the scores built on ids), "score".
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List combination_screen_counts(SEXP bases, SEXP patient_data, SEXP node_column,
                                     SEXP target_column, SEXP id_column, SEXP tree,
                                     SEXP depth_column, SEXP upper_bound_column,
                                     SEXP name_column, SEXP score_type, SEXP min_takers,
                                     SEXP threads = R_NilValue) {
  const Rcpp::List bases_value = read_list(bases);
  const Rcpp::DataFrame patient_value = read_data_frame(patient_data);
  const std::string type_text = read_single_string(score_type);
  const std::uint64_t floor = read_screen_floor(min_takers);
  int thread_limit = -1;
  if (!Rf_isNull(threads)) {
    thread_limit = read_single_int(threads);
    if (thread_limit < 0 || thread_limit == NA_INTEGER) {
      Rcpp::stop("threads must be NULL, 0 or a positive count.");
    }
  }
  const ScoreType type = screen_score_type(type_text);
  const tree_structure t = r_tree_from_frame(tree, depth_column, upper_bound_column, name_column);
  const std::vector<std::vector<int>> base_nodes = read_bases(bases_value, t);
  RHost host(thread_limit);
  const bool continuous = detect_target_type(patient_value, target_column);
  check_screen_outcome(type, type_text, continuous, !Rf_isNull(id_column));
  if (continuous) {
    const PatientData<double> data =
        r_patient_data<double>(patient_value, node_column, target_column, t, id_column);
    return screen_table(data, base_nodes, type, floor, host);
  }
  const PatientData<int> data =
      r_patient_data<int>(patient_value, node_column, target_column, t, id_column);
  return screen_table(data, base_nodes, type, floor, host);
}
