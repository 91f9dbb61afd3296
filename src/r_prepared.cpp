// Glue for prepared patient tables: the long-table builder fed in chunks (from
// a data frame or a database cursor), and a handle that keeps one patient
// table with its tree, so that its node-to-rows index and rank table are
// built once and reused by every later call on the same table.
#include <Rcpp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_given_combinations.h"
#include "r_host.h"
#include "r_mcmc_output.h"
#include "r_permutation.h"
#include "r_prepared.h"
#include "core/long_table.h"
#include "core/mcmc_algorithm.h"
#include "core/patient_data.h"
#include "core/score_functions.h"
#include "core/tree_structure.h"

using namespace mirvane;

namespace {

const char* const kBuilderTag = "mirvane_long_table_builder";
const char* const kPreparedTag = "mirvane_prepared_table";

// A patient table and the tree it lies on; the table points at the tree, so
// the pair is allocated once and never moved.
struct PreparedTable {
  explicit PreparedTable(tree_structure t) : tree(std::move(t)) {}
  tree_structure tree;
  std::unique_ptr<PatientData<int>> binary;
  std::unique_ptr<PatientData<double>> continuous;
};

LongTableBuilder& builder_of(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != Rf_install(kBuilderTag)) {
    Rcpp::stop("Expected a long-table builder.");
  }
  void* address = R_ExternalPtrAddr(handle);
  if (address == nullptr) Rcpp::stop("The long-table builder is no longer valid.");
  return *static_cast<LongTableBuilder*>(address);
}

PreparedTable& prepared_of(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != Rf_install(kPreparedTag)) {
    Rcpp::stop("Expected a prepared patient table handle.");
  }
  void* address = R_ExternalPtrAddr(handle);
  if (address == nullptr) {
    Rcpp::stop("The prepared table's native handle is empty (it was saved and restored); "
               "it is rebuilt from the table's data by the package's functions.");
  }
  return *static_cast<PreparedTable*>(address);
}

Rcpp::List problem_list(const LongTableProblem& p) {
  static const char* const kinds[] = {"none", "bad_row", "bad_node", "duplicate_node",
                                      "empty_row"};
  return Rcpp::List::create(Rcpp::Named("kind") = kinds[p.kind],
                            Rcpp::Named("line") = static_cast<double>(p.line) + 1,
                            Rcpp::Named("row") = static_cast<double>(p.row) + 1,
                            Rcpp::Named("node") = p.node);
}

}  // namespace

//' A long-table builder for a tree of n_nodes nodes
//'
//' @param n_nodes Nodes of the tree.
//' @return An external pointer to the builder.
//' @keywords internal
// [[Rcpp::export]]
SEXP long_table_builder(SEXP n_nodes) {
  const double nodes = read_single_double(n_nodes);
  if (!(nodes >= 1 && nodes <= 2147483647.0)) Rcpp::stop("n_nodes must be a positive count.");
  Rcpp::XPtr<LongTableBuilder> handle(new LongTableBuilder(static_cast<std::size_t>(nodes)), true,
                                      Rf_install(kBuilderTag), R_NilValue);
  return handle;
}

//' Adds lines to a long-table builder
//'
//' @param builder A builder from long_table_builder().
//' @param n_rows Rows of the table so far (the lines' rows lie in 1 .. n_rows).
//' @param row,node 1-based rows and 0-based nodes of the lines, as integers
//'   (node NA: the line names its row only).
//' @return NULL, or the first problem as a list ("kind", 1-based "line" and
//'   "row", "node").
//' @keywords internal
// [[Rcpp::export]]
SEXP long_table_add(SEXP builder, SEXP n_rows, SEXP row, SEXP node) {
  LongTableBuilder& b = builder_of(builder);
  const double rows = read_single_double(n_rows);
  if (!(rows >= 0 && rows <= 2147483647.0)) Rcpp::stop("n_rows must be a count.");
  std::vector<int> line_row = read_int_values(row);
  std::vector<int> line_node = read_int_values(node);
  if (line_row.size() != line_node.size()) Rcpp::stop("row and node must have one value per line.");
  const std::size_t n = line_row.size();
  for (int& r : line_row) r = r == NA_INTEGER ? -1 : r - 1;
  for (int& v : line_node) {
    if (v == NA_INTEGER) v = -1;
  }
  RHost host;
  return with_r_errors([&]() -> SEXP {
    b.grow(static_cast<std::size_t>(rows));
    const LongTableProblem p = b.add(line_row.data(), line_node.data(), n, host);
    if (p.kind == LongTableProblem::none) return R_NilValue;
    return problem_list(p);
  });
}

//' Lays out a long-table builder's lines as node lists
//'
//' @param builder A builder from long_table_builder().
//' @return A list: "values" (0-based nodes, each row ascending) and "offsets"
//'   (rows + 1, as doubles); or, when a row lists a node twice or has no
//'   line, the problem as for long_table_add(), of class "mirvane_long_problem".
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List long_table_finish(SEXP builder) {
  LongTableBuilder& b = builder_of(builder);
  RHost host;
  return with_r_errors([&]() -> Rcpp::List {
    LongTableRows rows;
    const LongTableProblem p = b.finish(rows, host);
    if (p.kind != LongTableProblem::none) {
      Rcpp::List out = problem_list(p);
      out.attr("class") = "mirvane_long_problem";
      return out;
    }
    return Rcpp::List::create(
        Rcpp::Named("values") = Rcpp::IntegerVector(rows.node_values.begin(), rows.node_values.end()),
        Rcpp::Named("offsets") = Rcpp::NumericVector(rows.row_offsets.begin(), rows.row_offsets.end()));
  });
}

//' Node lists laid out back to back, as an R list of integer vectors
//'
//' @param values,offsets As long_table_finish() returns them.
//' @return A list with one integer vector per row.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List node_lists_as_list(SEXP values, SEXP offsets) {
  if (TYPEOF(values) != INTSXP || TYPEOF(offsets) != REALSXP || Rf_xlength(offsets) < 1) {
    Rcpp::stop("values must be integers and offsets doubles.");
  }
  const int* v = INTEGER(values);
  const double* o = REAL(offsets);
  const R_xlen_t n = Rf_xlength(offsets) - 1;
  const double total = static_cast<double>(Rf_xlength(values));
  for (R_xlen_t r = 0; r <= n; ++r) {
    if (!(o[r] >= 0 && o[r] <= total) || (r > 0 && o[r] < o[r - 1])) {
      Rcpp::stop("The row offsets are corrupt.");
    }
  }
  Rcpp::List out(n);
  for (R_xlen_t r = 0; r < n; ++r) {
    const R_xlen_t first = static_cast<R_xlen_t>(o[r]);
    const R_xlen_t last = static_cast<R_xlen_t>(o[r + 1]);
    out[r] = Rcpp::IntegerVector(v + first, v + last);
  }
  return out;
}

//' Node lists of a wide table's node column, laid out back to back
//'
//' @param patient_data,node_column,target_column Patient table and its columns
//'   (the target is read only for its type).
//' @param n_nodes Nodes of the tree; every node must lie in 0 .. n_nodes - 1.
//' @return A list: "values" (0-based nodes) and "offsets" (rows + 1).
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List wide_node_lists(SEXP patient_data, SEXP node_column, SEXP target_column, SEXP n_nodes) {
  const Rcpp::DataFrame frame = read_data_frame(patient_data);
  const int nodes = read_single_int(n_nodes);
  if (nodes == NA_INTEGER || nodes < 1) Rcpp::stop("n_nodes must be a positive count.");
  std::vector<int> depths(static_cast<std::size_t>(nodes), 1);
  const tree_structure flat = with_r_errors([&] { return tree_structure(depths); });
  const PatientData<double> data =
      r_patient_data<double>(frame, node_column, target_column, flat, R_NilValue, /*scored=*/false);
  const RowNodeLists lists = data.node_lists();
  const std::size_t n_values = lists.offsets[lists.n_rows];
  Rcpp::IntegerVector values(lists.values, lists.values + n_values);
  for (std::size_t i = 0; i < n_values; ++i) {
    if (values[i] < 0 || values[i] >= nodes) {
      Rcpp::stop("The node column holds node %d, outside the tree (0 to %d).", values[i], nodes - 1);
    }
  }
  return Rcpp::List::create(Rcpp::Named("values") = values,
                            Rcpp::Named("offsets") =
                                Rcpp::NumericVector(lists.offsets, lists.offsets + lists.n_rows + 1));
}

//' Native handle of a prepared patient table
//'
//' @param values,offsets Node lists back to back (0-based nodes).
//' @param outcome Per-row outcome: integer for a 0/1 table, double for a
//'   continuous one.
//' @param ids Per-row patient ids (integers) or NULL.
//' @param tree,depth_column,name_column Tree data frame and its columns.
//' @return An external pointer; its table's index is built on first use and
//'   kept with it.
//' @keywords internal
// [[Rcpp::export]]
SEXP prepared_table_handle(SEXP values, SEXP offsets, SEXP outcome, SEXP ids, SEXP tree,
                           SEXP depth_column, SEXP name_column) {
  const Rcpp::DataFrame tree_frame = read_data_frame(tree);
  auto table = std::make_unique<PreparedTable>(
      r_tree_from_frame(tree_frame, depth_column, R_NilValue, name_column));
  const std::vector<int> node_values = read_int_values(values);
  const std::vector<double> offset_values = read_double_values(offsets);
  const std::size_t n_rows = offset_values.empty() ? 0 : offset_values.size() - 1;
  std::vector<std::size_t> row_offsets(offset_values.size());
  for (std::size_t i = 0; i < offset_values.size(); ++i) {
    const double o = offset_values[i];
    if (!(o >= 0 && o <= static_cast<double>(node_values.size())) || (i > 0 && o < offset_values[i - 1])) {
      Rcpp::stop("The prepared table's row offsets are corrupt.");
    }
    row_offsets[i] = static_cast<std::size_t>(o);
  }
  const int n_nodes = static_cast<int>(table->tree.size());
  for (int v : node_values) {
    if (v < 0 || v >= n_nodes) Rcpp::stop("The prepared table holds node %d, outside the tree.", v);
  }
  if (Rf_xlength(outcome) != static_cast<R_xlen_t>(n_rows)) {
    Rcpp::stop("The prepared table's outcome must have one value per row.");
  }
  std::vector<int> id_values;
  if (!Rf_isNull(ids)) id_values = read_int_values(ids);
  // The rows of the table's one outcome type.
  const auto patient_data = [&](auto target) {
    using T = typename decltype(target)::value_type;
    PatientRows<T> rows;
    rows.n_patients = n_rows;
    rows.target = std::move(target);
    rows.ids = std::move(id_values);
    rows.node_values = node_values;
    rows.row_offsets = std::move(row_offsets);
    return std::make_unique<PatientData<T>>(std::move(rows), table->tree);
  };
  const bool continuous = TYPEOF(outcome) == REALSXP;
  std::vector<double> double_target;
  std::vector<int> int_target;
  if (continuous) double_target = read_double_values(outcome); else int_target = read_int_values(outcome);
  with_r_errors([&] {
    if (continuous) {
      table->continuous = patient_data(std::move(double_target));
    } else {
      table->binary = patient_data(std::move(int_target));
    }
  });
  Rcpp::XPtr<PreparedTable> handle(table.release(), true, Rf_install(kPreparedTag), R_NilValue);
  return handle;
}

const PatientData<int>& prepared_binary_table(SEXP handle) {
  PreparedTable& table = prepared_of(handle);
  if (!table.binary) Rcpp::stop("The prepared table's outcome is not 0/1.");
  return *table.binary;
}

//' Whether a prepared-table handle is live (not emptied by a save and restore)
//'
//' @param handle Anything.
//' @return TRUE for a live handle.
//' @keywords internal
// [[Rcpp::export]]
bool prepared_handle_live(SEXP handle) {
  return TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrTag(handle) == Rf_install(kPreparedTag) &&
         R_ExternalPtrAddr(handle) != nullptr;
}

//' Scores listed combinations on a prepared table
//'
//' @param handle A prepared-table handle.
//' @param cocktail_list Combinations of 0-based node indices.
//' @param score_type Score name.
//' @return The list compute_score() returns.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List prepared_compute_score(SEXP handle, SEXP cocktail_list, SEXP score_type) {
  PreparedTable& table = prepared_of(handle);
  const Rcpp::List combos = read_list(cocktail_list);
  const std::string score = read_single_string(score_type);
  const ScoreType type = with_r_errors([&] { return parse_score_type(score); });
  const std::vector<Solution> solutions = read_node_combinations(combos, table.tree, "cocktail_list");
  if (table.continuous) {
    if (table.continuous->id_values().empty()) {
      Rcpp::stop("id_column is required for continuous-outcome scores.");
    }
    return score_solutions(combos, solutions, *table.continuous, type);
  }
  return score_solutions(combos, solutions, *table.binary, type);
}

//' Exact distribution of every pair's score on a prepared table
//'
//' @param handle A prepared-table handle.
//' @param beta,max_score,score_type As for mcmc_size_2_true_score_distribution().
//' @return The list mcmc_size_2_true_score_distribution() returns.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List prepared_pair_distribution(SEXP handle, SEXP beta, SEXP max_score, SEXP score_type) {
  PreparedTable& table = prepared_of(handle);
  const double beta_value = read_single_double(beta);
  const double max_score_value = read_single_double(max_score);
  const std::string score = read_single_string(score_type);
  if (!(beta_value >= 0 && beta_value <= 1.8e19)) Rcpp::stop("beta must be a non-negative count.");
  return with_r_errors([&]() -> Rcpp::List {
    MCMCParams params;
    params.cocktail_size = 2;
    params.beta = static_cast<std::uint64_t>(beta_value);
    params.max_score = max_score_value;
    params.score_type = parse_score_type(score);
    RHost host;
    if (table.continuous) {
      MCMCAlgorithm<double> sampler(*table.continuous, params, nullptr, host);
      return mcmc_output(sampler.true_size2_distribution(), params);
    }
    MCMCAlgorithm<int> sampler(*table.binary, params, nullptr, host);
    return mcmc_output(sampler.true_size2_distribution(), params);
  });
}

//' Permutation test of every observed pair on a prepared table
//'
//' @param handle A prepared-table handle with a 0/1 outcome.
//' @param score_type,permutations,seed,verbose As for pair_permutation_test().
//' @return The list pair_permutation_test() returns.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List prepared_pair_test(SEXP handle, SEXP score_type, SEXP permutations, SEXP seed,
                              SEXP verbose) {
  PreparedTable& table = prepared_of(handle);
  const std::string score_name = read_single_string(score_type);
  const double permutation_count = read_single_double(permutations);
  const int seed_value = read_draw_seed(seed);
  const bool show_progress = read_single_bool(verbose);
  if (!table.binary) Rcpp::stop("The native pair test needs a 0/1 outcome.");
  const ScoreType type = pair_test_score(score_name);
  check_whole_number(permutation_count, "permutations", 1, 1e8, "1 and 1e8");
  RHost host(-1, show_progress);
  return with_r_errors([&] {
    const RowIndex& index = table.binary->row_index(host);
    return pair_test_result(index, type, static_cast<std::size_t>(permutation_count), seed_value,
                            host);
  });
}

namespace {

// First line (1-based) whose value differs from the first line of its row, or 0.
template <typename Get, typename Same>
double first_varying_line(R_xlen_t n, const int* group, const int* first, Get get, Same same) {
  for (R_xlen_t i = 0; i < n; ++i) {
    const R_xlen_t at = static_cast<R_xlen_t>(first[group[i] - 1]) - 1;
    if (!same(get(i), get(at))) return static_cast<double>(i) + 1;
  }
  return 0;
}

}  // namespace

//' The first line whose value differs within its row
//'
//' @param values A column of the long table (numbers, logicals, strings or a factor).
//' @param group 1-based row of each line.
//' @param first 1-based first line of each row.
//' @return The 1-based line, or 0 when every row holds one value (two NA are the same).
//' @keywords internal
// [[Rcpp::export]]
double first_varying(SEXP values, SEXP group, SEXP first) {
  const std::vector<int> group_values = read_int_values(group);
  const std::vector<int> first_values = read_int_values(first);
  if (static_cast<R_xlen_t>(group_values.size()) != Rf_xlength(values)) {
    Rcpp::stop("group must hold one value per line.");
  }
  const R_xlen_t n = Rf_xlength(values);
  const int* g = group_values.data();
  const int* f = first_values.data();
  const R_xlen_t n_first = static_cast<R_xlen_t>(first_values.size());
  for (R_xlen_t i = 0; i < n; ++i) {
    if (g[i] < 1 || g[i] > n_first) Rcpp::stop("group holds a row outside first.");
  }
  for (R_xlen_t r = 0; r < n_first; ++r) {
    if (f[r] < 1 || f[r] > n) Rcpp::stop("first holds a line outside the table.");
  }
  switch (TYPEOF(values)) {
    case REALSXP: {
      const double* v = REAL(values);
      return first_varying_line(n, g, f, [v](R_xlen_t i) { return v[i]; }, [](double a, double b) {
        return a == b || (std::isnan(a) && std::isnan(b));
      });
    }
    case INTSXP:
    case LGLSXP: {
      const int* v = TYPEOF(values) == INTSXP ? INTEGER(values) : LOGICAL(values);
      return first_varying_line(n, g, f, [v](R_xlen_t i) { return v[i]; },
                                [](int a, int b) { return a == b; });
    }
    case STRSXP: {
      // Equal strings in one encoding share one cached CHARSXP; others are
      // compared as UTF-8 (NA only equals NA).
      return first_varying_line(n, g, f, [values](R_xlen_t i) { return STRING_ELT(values, i); },
                                [](SEXP a, SEXP b) {
                                  if (a == b) return true;
                                  if (a == NA_STRING || b == NA_STRING) return false;
                                  return std::strcmp(Rf_translateCharUTF8(a),
                                                     Rf_translateCharUTF8(b)) == 0;
                                });
    }
    default:
      Rcpp::stop("A per-row column must hold numbers, logicals, strings or a factor.");
  }
}
