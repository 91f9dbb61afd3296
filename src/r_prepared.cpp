// Glue for prepared patient tables: the long-table builder fed in chunks (from
// a data frame or a database cursor), and a handle that keeps one patient
// table with its tree, so that its node-to-rows index and rank table are
// built once and reused by every later call on the same table.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_ga_arguments.h"
#include "r_given_combinations.h"
#include "r_host.h"
#include "r_mcmc_arguments.h"
#include "r_mcmc_output.h"
#include "r_permutation.h"
#include "r_prepared.h"
#include "r_row_index.h"
#include "r_screen.h"
#include "r_takers.h"
#include "core/long_table.h"
#include "core/mcmc_algorithm.h"
#include "core/patient_data.h"
#include "core/score_functions.h"
#include "core/tree_structure.h"

using namespace mirvane;

namespace {

const char* const kStreamTag = "mirvane_long_stream";
const char* const kPreparedTag = "mirvane_prepared_table";
const char* const kRowsTag = "mirvane_prepared_rows";

// The rows of a prepared table (node lists, and their node-to-rows index once
// built) on the tree they lie on; the rows point at the tree, so the pair is
// allocated once and never moved.
struct PreparedRows {
  explicit PreparedRows(tree_structure t) : tree(std::move(t)) {}
  tree_structure tree;
  std::unique_ptr<PatientData<int>> rows;  // target all 0
};

// One outcome of a prepared table: its own target, ids and event bits over
// the shared rows and index.
struct PreparedTable {
  std::shared_ptr<const PreparedRows> shared;
  const tree_structure& tree() const { return shared->tree; }
  std::unique_ptr<PatientData<int>> binary;
  std::unique_ptr<PatientData<double>> continuous;
};

std::shared_ptr<const PreparedRows>& rows_of(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != Rf_install(kRowsTag)) {
    Rcpp::stop("Expected the rows handle of a prepared table.");
  }
  void* address = R_ExternalPtrAddr(handle);
  if (address == nullptr) {
    Rcpp::stop("The prepared table's native handle is empty (it was saved and restored); "
               "it is rebuilt from the table's data by the package's functions.");
  }
  return *static_cast<std::shared_ptr<const PreparedRows>*>(address);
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

// A fresh R vector; a failed allocation reaches R as its own error after the
// C++ frames have unwound.
SEXP r_vector(SEXPTYPE type, std::size_t length) {
  return Rcpp::unwindProtect(
      [&] { return Rf_allocVector(type, static_cast<R_xlen_t>(length)); });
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

//' Native rows of a prepared patient table
//'
//' @param values,offsets Node lists back to back (0-based nodes).
//' @param tree,depth_column,name_column Tree data frame and its columns.
//' @return An external pointer to the rows, shared by the table's outcome
//'   handles (prepared_outcome_handle()).
//' @keywords internal
// [[Rcpp::export]]
SEXP prepared_rows_handle(SEXP values, SEXP offsets, SEXP tree, SEXP depth_column,
                          SEXP name_column) {
  const Rcpp::DataFrame tree_frame = read_data_frame(tree);
  auto shared = std::make_shared<PreparedRows>(
      r_tree_from_frame(tree_frame, depth_column, R_NilValue, name_column));
  std::vector<int> node_values = read_int_values(values);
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
  const int n_nodes = static_cast<int>(shared->tree.size());
  for (int v : node_values) {
    if (v < 0 || v >= n_nodes) Rcpp::stop("The prepared table holds node %d, outside the tree.", v);
  }
  with_r_errors([&] {
    PatientRows<int> rows;
    rows.n_patients = n_rows;
    rows.target.assign(n_rows, 0);
    rows.node_values = std::move(node_values);
    rows.row_offsets = std::move(row_offsets);
    shared->rows = std::make_unique<PatientData<int>>(std::move(rows), shared->tree);
  });
  auto* owner = new std::shared_ptr<const PreparedRows>(std::move(shared));
  Rcpp::XPtr<std::shared_ptr<const PreparedRows>> handle(owner, true, Rf_install(kRowsTag),
                                                         R_NilValue);
  return handle;
}

//' Native handle of one outcome of a prepared patient table
//'
//' @param rows A handle from prepared_rows_handle().
//' @param outcome Per-row outcome: integer for a 0/1 table, double for a
//'   continuous one.
//' @param ids Per-row patient ids (integers) or NULL.
//' @return An external pointer sharing the rows and their node-to-rows index
//'   (built on the first outcome handle, and only then).
//' @keywords internal
// [[Rcpp::export]]
SEXP prepared_outcome_handle(SEXP rows, SEXP outcome, SEXP ids) {
  const std::shared_ptr<const PreparedRows> shared = rows_of(rows);
  if (Rf_xlength(outcome) != static_cast<R_xlen_t>(shared->rows->size())) {
    Rcpp::stop("The prepared table's outcome must have one value per row.");
  }
  std::vector<int> id_values;
  if (!Rf_isNull(ids)) id_values = read_int_values(ids);
  auto table = std::make_unique<PreparedTable>();
  table->shared = shared;
  RHost host;
  if (TYPEOF(outcome) == REALSXP) {
    std::vector<double> target = read_double_values(outcome);
    with_r_errors([&] {
      table->continuous = std::make_unique<PatientData<double>>(
          shared->rows->with_target(std::move(target), std::move(id_values), host));
    });
  } else {
    std::vector<int> target = read_int_values(outcome);
    with_r_errors([&] {
      table->binary = std::make_unique<PatientData<int>>(
          shared->rows->with_target(std::move(target), std::move(id_values), host));
    });
  }
  Rcpp::XPtr<PreparedTable> handle(table.release(), true, Rf_install(kPreparedTag), R_NilValue);
  return handle;
}

const PatientData<int>& prepared_binary_table(SEXP handle) {
  PreparedTable& table = prepared_of(handle);
  if (!table.binary) Rcpp::stop("The prepared table's outcome is not 0/1.");
  return *table.binary;
}

//' Full builds of a node-to-rows index in this session so far
//'
//' @return A count (as a double).
//' @keywords internal
// [[Rcpp::export]]
double row_index_builds() { return static_cast<double>(RowIndex::builds()); }

//' Whether a prepared-table handle is live (not emptied by a save and restore)
//'
//' @param handle Anything.
//' @return TRUE for a live handle.
//' @keywords internal
// [[Rcpp::export]]
bool prepared_handle_live(SEXP handle) {
  return TYPEOF(handle) == EXTPTRSXP &&
         (R_ExternalPtrTag(handle) == Rf_install(kPreparedTag) ||
          R_ExternalPtrTag(handle) == Rf_install(kRowsTag)) &&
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
  const std::vector<Solution> solutions = read_node_combinations(combos, table.tree(), "cocktail_list");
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
//' @param beta,score_type As for mcmc_size_2_true_score_distribution().
//' @param max_score As for pair_distribution_of_frame(): NA chooses the cap
//'   from the pairs.
//' @return The list mcmc_size_2_true_score_distribution() returns.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List prepared_pair_distribution(SEXP handle, SEXP beta, SEXP max_score, SEXP score_type) {
  PreparedTable& table = prepared_of(handle);
  const double beta_value = read_single_double(beta);
  MCMCParams params;
  const bool cap_at_largest = read_pair_cap(max_score, params);
  const std::string score = read_single_string(score_type);
  if (!(beta_value >= 0 && beta_value <= 1.8e19)) Rcpp::stop("beta must be a non-negative count.");
  return with_r_errors([&]() -> Rcpp::List {
    params.cocktail_size = 2;
    params.beta = static_cast<std::uint64_t>(beta_value);
    params.score_type = parse_score_type(score);
    RHost host;
    if (table.continuous) {
      MCMCAlgorithm<double> sampler(*table.continuous, params, nullptr, host);
      const MCMCResults results = sampler.true_size2_distribution(cap_at_largest);
      return mcmc_output(results, sampler.parameters());
    }
    MCMCAlgorithm<int> sampler(*table.binary, params, nullptr, host);
    const MCMCResults results = sampler.true_size2_distribution(cap_at_largest);
    return mcmc_output(results, sampler.parameters());
  });
}

//' MCMC search on a prepared table
//'
//' The sampler of run_mcmc_guided() (or, with `guided = FALSE`, of
//' run_mcmc_df_tree()) on a prepared table's outcome: same settings, same
//' checks of them, same random stream and result list.
//'
//' @param handle A prepared-table handle.
//' @param epochs,temperature,n_results,cocktail_size,prob_type1,beta,max_score,score_type,verbose,seed,burn_in,trace
//'   Sampler settings, as for the other sampler routines.
//' @param initial_state,proposal As for run_mcmc_guided() (read only when
//'   `guided`).
//' @param guided TRUE for the guided sampler and its list (with "sampler"),
//'   FALSE for the plain sampler.
//' @return The list of run_mcmc_guided() or run_mcmc_df_tree().
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List prepared_mcmc(SEXP handle, SEXP epochs, SEXP temperature, SEXP n_results,
                         SEXP cocktail_size, SEXP prob_type1, SEXP beta, SEXP max_score,
                         SEXP score_type, SEXP verbose, SEXP seed, SEXP burn_in, SEXP trace,
                         SEXP initial_state, SEXP proposal, SEXP guided) {
  PreparedTable& table = prepared_of(handle);
  const MCMCArguments a =
      read_mcmc_arguments(epochs, temperature, n_results, cocktail_size, prob_type1, beta,
                          max_score, score_type, verbose, burn_in, trace);
  const bool with_options = read_single_bool(guided);
  const MCMCOptions options =
      with_options ? read_guided_options(initial_state, proposal) : MCMCOptions();
  return with_r_errors([&]() -> Rcpp::List {
    check_run_settings(a.raw);
    const MCMCParams params = decode_params(a, seed);
    const MCMCOptions* chosen = with_options ? &options : nullptr;
    if (table.continuous) return run_sampler(*table.continuous, params, chosen);
    return run_sampler(*table.binary, params, chosen);
  });
}

//' Genetic-algorithm search on a prepared table
//'
//' The search of run_genetic_algorithm_history() on a prepared table's
//' outcome: same settings, same checks of them, same random stream and
//' result list; `seed_population` holds 0-based nodes.
//'
//' @param handle A prepared-table handle.
//' @param seed_population,population_size,epochs,mutation_rate,prob_mutation_type1,crossover_rate,elite_count,tournament_size,alpha,score_type,diversity,verbose,seed
//'   As for run_genetic_algorithm_history().
//' @return The list of run_genetic_algorithm_history().
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List prepared_ga(SEXP handle, SEXP seed_population, SEXP population_size, SEXP epochs,
                       SEXP mutation_rate, SEXP prob_mutation_type1, SEXP crossover_rate,
                       SEXP elite_count, SEXP tournament_size, SEXP alpha, SEXP score_type,
                       SEXP diversity, SEXP verbose, SEXP seed) {
  PreparedTable& table = prepared_of(handle);
  const GAArguments a =
      read_ga_arguments(population_size, epochs, mutation_rate, prob_mutation_type1,
                        crossover_rate, elite_count, tournament_size, alpha);
  const std::string score = read_single_string(score_type);
  const bool diverse = read_single_bool(diversity);
  const bool chatty = read_single_bool(verbose);
  return with_r_errors([&]() -> Rcpp::List {
    const GACounts counts = read_counts(a);
    check_ga_arguments(counts, a.mutation_rate, a.prob_mutation_type1, a.crossover_rate);
    const GAParams params = ga_params(counts, a, score, diverse, chatty, seed);
    if (table.continuous) {
      return run_ga_on_table(*table.continuous, seed_population, params, score, 0, true);
    }
    return run_ga_on_table(*table.binary, seed_population, params, score, 0, true);
  });
}

//' Every extension of base combinations by one node, on a prepared table
//'
//' @param handle A prepared-table handle.
//' @param bases,score_type,min_takers As for combination_screen_counts().
//' @return The data frame combination_screen_counts() returns.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List prepared_screen_counts(SEXP handle, SEXP bases, SEXP score_type, SEXP min_takers) {
  PreparedTable& table = prepared_of(handle);
  const Rcpp::List bases_value = read_list(bases);
  const std::string type_text = read_single_string(score_type);
  const std::uint64_t floor = read_screen_floor(min_takers);
  const ScoreType type = screen_score_type(type_text);
  const std::vector<std::vector<int>> base_nodes = read_bases(bases_value, table.tree());
  const bool continuous = static_cast<bool>(table.continuous);
  check_screen_outcome(type, type_text, continuous,
                       continuous && !table.continuous->id_values().empty());
  RHost host;
  if (continuous) return screen_counts_table(*table.continuous, base_nodes, type, floor, host);
  return screen_counts_table(*table.binary, base_nodes, type, floor, host);
}

//' Rows taking listed combinations on a prepared table
//'
//' @param handle A prepared-table handle.
//' @param cocktail_list Combinations as 0-based nodes.
//' @param takers,hadm Integer values per row whose distinct values on the
//'   takers are collected.
//' @return The list get_taker() returns.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List prepared_takers(SEXP handle, SEXP cocktail_list, SEXP takers, SEXP hadm) {
  PreparedTable& table = prepared_of(handle);
  const Rcpp::List combos = read_list(cocktail_list);
  const std::vector<int> taker_values = read_int_values(takers);
  const std::vector<int> hadm_values = read_int_values(hadm);
  const std::size_t n_rows = table.shared->rows->size();
  if (taker_values.size() != n_rows || hadm_values.size() != n_rows) {
    Rcpp::stop("takers and hadm must hold one value per row.");
  }
  RHost host;
  const RowIndex& index = with_r_errors([&]() -> const RowIndex& {
    return table.binary ? table.binary->row_index(host) : table.continuous->row_index(host);
  });
  return taker_sets(combos, index, table.tree(), taker_values, hadm_values, host);
}

//' Takers and events of every observed pair on a prepared table
//'
//' @param handle A prepared-table handle.
//' @return The data frame index_pair_counts() returns (events: rows whose
//'   outcome is not 0).
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List prepared_pair_counts(SEXP handle) {
  PreparedTable& table = prepared_of(handle);
  RHost host;
  return with_r_errors([&] {
    const RowIndex& index =
        table.binary ? table.binary->row_index(host) : table.continuous->row_index(host);
    return pair_counts_result(index, nullptr, host);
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

//' Exact pair distribution and permutation test of a prepared table, from
//' one count of its pairs
//'
//' @param handle A prepared-table handle.
//' @param beta,max_score,score_type As for prepared_pair_distribution();
//'   `score_type` must be "hypergeometric" or "relative_risk".
//' @param permutations,seed,verbose As for prepared_pair_test().
//' @return A list: "distribution", the list of prepared_pair_distribution(),
//'   and "test", the list of prepared_pair_test().
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List prepared_pair_distribution_test(SEXP handle, SEXP beta, SEXP max_score,
                                           SEXP score_type, SEXP permutations, SEXP seed,
                                           SEXP verbose) {
  PreparedTable& table = prepared_of(handle);
  const PairTestArguments a =
      read_pair_test_arguments(beta, max_score, score_type, permutations, seed, verbose);
  if (!table.binary) Rcpp::stop("The native pair test needs a 0/1 outcome.");
  RHost host(-1, a.verbose);
  return with_r_errors([&] {
    const PatientData<int>& data = *table.binary;
    return pair_distribution_and_test(data.row_index(host), table.tree().size(), a.params,
                                      a.cap_at_largest, a.permutations, a.seed, host);
  });
}

namespace {

// Two values of a per-row column are the same (two NA are).
bool same_real(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Equal strings in one encoding share one cached CHARSXP; others are compared
// as UTF-8 (NA only equals NA).
bool same_string(SEXP a, SEXP b) {
  if (a == b) return true;
  if (a == NA_STRING || b == NA_STRING) return false;
  return std::strcmp(Rf_translateCharUTF8(a), Rf_translateCharUTF8(b)) == 0;
}

// First line (1-based) whose value of `values` differs from the first line of
// its row, or 0: line i lies in row row_of(i) (0-based), whose first line is
// first_of(r) (0-based). Two NA are the same.
template <typename RowOf, typename FirstOf>
double first_varying_line(SEXP values, R_xlen_t n, RowOf row_of, FirstOf first_of) {
  const auto scan = [&](auto get, auto same) -> double {
    for (R_xlen_t i = 0; i < n; ++i) {
      if (!same(get(i), get(first_of(row_of(i))))) return static_cast<double>(i) + 1;
    }
    return 0;
  };
  switch (TYPEOF(values)) {
    case REALSXP: {
      const double* v = REAL(values);
      return scan([v](R_xlen_t i) { return v[i]; }, same_real);
    }
    case INTSXP:
    case LGLSXP: {
      const int* v = TYPEOF(values) == INTSXP ? INTEGER(values) : LOGICAL(values);
      return scan([v](R_xlen_t i) { return v[i]; }, [](int a, int b) { return a == b; });
    }
    case STRSXP: {
      return scan([values](R_xlen_t i) { return STRING_ELT(values, i); }, same_string);
    }
    default:
      Rcpp::stop("A per-row column must hold numbers, logicals, strings or a factor.");
  }
}

}  // namespace

namespace {

// The 64-bit key of a CHARSXP: its address (equal strings in one encoding
// share one cached CHARSXP).
std::uint64_t string_key(SEXP s) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(s));
}

// Nodes of distinct strings, by CHARSXP.
class StringNodes {
 public:
  StringNodes(SEXP strings, const int* nodes, R_xlen_t n) {
    node_of_.reserve(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < n; ++i) {
      node_of_[STRING_ELT(strings, i)] = nodes[i] == NA_INTEGER ? -1 : nodes[i];
    }
  }
  // The node of a string (-1: unknown, or not among the strings).
  int operator()(SEXP s) const {
    const auto at = node_of_.find(s);
    return at == node_of_.end() ? -1 : at->second;
  }

 private:
  std::unordered_map<SEXP, int> node_of_;
};

bool is_whole_node(double v, std::size_t n_nodes) {
  return !std::isnan(v) && v >= 0 && v < static_cast<double>(n_nodes) && v == std::floor(v);
}

// Groups the lines of `keys` (row ids: integers, logicals, doubles or
// strings in one encoding) by value, as group_lines() does.
void group_keys(SEXP keys, int* row_of_line, std::vector<int>& first_line, RHost& host) {
  const std::size_t n = static_cast<std::size_t>(Rf_xlength(keys));
  const auto group = [&](auto key) {
    with_r_errors([&] { group_lines(n, key, row_of_line, first_line, host); });
  };
  switch (TYPEOF(keys)) {
    case INTSXP:
    case LGLSXP: {
      const int* k = TYPEOF(keys) == INTSXP ? INTEGER(keys) : LOGICAL(keys);
      group([k](std::size_t i) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(k[i])); });
      break;
    }
    case REALSXP: {
      const double* k = REAL(keys);
      group([k](std::size_t i) {
        const double v = k[i] == 0 ? 0.0 : k[i];  // -0 and 0 are one key
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return bits;
      });
      break;
    }
    case STRSXP:
      group([keys](std::size_t i) { return string_key(STRING_ELT(keys, static_cast<R_xlen_t>(i))); });
      break;
    default:
      Rcpp::stop("Row ids must be numbers, strings or a factor.");
  }
}

}  // namespace

//' The distinct strings of a long table's code column
//'
//' @param codes A character vector or a factor.
//' @return A list: "codes" (the distinct strings other than NA and "", in the
//'   order they first appear), "missing" (lines with NA or "") and
//'   "first_missing" (the first such line, 1-based; 0 for none).
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List long_distinct_codes(SEXP codes) {
  const bool factor = Rf_isFactor(codes);
  if (TYPEOF(codes) != STRSXP && !factor) Rcpp::stop("codes must be a character vector or a factor.");
  const R_xlen_t n = Rf_xlength(codes);
  const Rcpp::CharacterVector levels(factor ? Rf_getAttrib(codes, R_LevelsSymbol) : Rf_allocVector(STRSXP, 0));
  const int* level = factor ? INTEGER(codes) : nullptr;
  // The string of line i (NA for an NA level).
  const auto string_at = [&](R_xlen_t i) -> SEXP {
    if (!factor) return STRING_ELT(codes, i);
    const int l = level[i];
    return l == NA_INTEGER || l < 1 || l > levels.size() ? NA_STRING : STRING_ELT(levels, l - 1);
  };
  std::vector<int> first_line;
  RHost host;
  with_r_errors([&] {
    group_lines(static_cast<std::size_t>(n),
                [&](std::size_t i) { return string_key(string_at(static_cast<R_xlen_t>(i))); },
                nullptr, first_line, host);
  });
  const auto is_missing = [](SEXP s) { return s == NA_STRING || LENGTH(s) == 0; };
  std::vector<SEXP> distinct;
  for (int line : first_line) {
    SEXP s = string_at(line);
    if (!is_missing(s)) distinct.push_back(s);
  }
  double missing = 0;
  double first_missing = 0;
  if (distinct.size() < first_line.size()) {
    for (R_xlen_t i = n - 1; i >= 0; --i) {
      if (is_missing(string_at(i))) {
        missing += 1;
        first_missing = static_cast<double>(i) + 1;
      }
    }
  }
  Rcpp::CharacterVector out(distinct.size());
  for (std::size_t i = 0; i < distinct.size(); ++i) SET_STRING_ELT(out, static_cast<R_xlen_t>(i), distinct[i]);
  return Rcpp::List::create(Rcpp::Named("codes") = out, Rcpp::Named("missing") = missing,
                            Rcpp::Named("first_missing") = first_missing);
}

//' Nodes of a chunk of codes
//'
//' @param codes A character vector.
//' @param strings,nodes Distinct code strings and their 0-based nodes (NA:
//'   unknown).
//' @return The 0-based node of each code (NA for an unknown code or one not
//'   among the strings).
//' @keywords internal
// [[Rcpp::export]]
Rcpp::IntegerVector long_code_nodes(SEXP codes, SEXP strings, SEXP nodes) {
  const std::vector<int> node_values = read_int_values(nodes);
  if (TYPEOF(codes) != STRSXP || TYPEOF(strings) != STRSXP ||
      Rf_xlength(strings) != static_cast<R_xlen_t>(node_values.size())) {
    Rcpp::stop("codes and strings must be character vectors, nodes as long as strings.");
  }
  const StringNodes lookup(strings, node_values.data(), Rf_xlength(strings));
  const R_xlen_t n = Rf_xlength(codes);
  Rcpp::IntegerVector out(r_vector(INTSXP, static_cast<std::size_t>(n)));
  for (R_xlen_t i = 0; i < n; ++i) {
    const int v = lookup(STRING_ELT(codes, i));
    out[i] = v < 0 ? NA_INTEGER : v;
  }
  return out;
}

//' Node lists of a long data frame, grouped and laid out natively
//'
//' @param keys Row id of each line: integers, a factor, logicals, doubles or
//'   strings, without NA (strings in one encoding).
//' @param codes Code of each line: strings (looked up in `strings`), a
//'   factor (its levels looked up as `strings`, in level order) or numbers
//'   (0-based nodes).
//' @param strings,nodes Distinct code strings and their 0-based nodes (NA:
//'   unknown, the line keeps its row without a node).
//' @param n_nodes Nodes of the tree.
//' @param columns A list of per-row columns, one value per line, each
//'   constant within a row.
//' @return A list: "values" (0-based nodes, each row ascending), "offsets"
//'   (rows + 1, doubles), "first" (1-based first line of each row, in the order
//'   rows first appear), "varying" (NULL, or the 1-based column and line of the
//'   first value differing within its row) and "problem" (NULL, or as for
//'   long_table_add()).
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List long_frame_layout(SEXP keys, SEXP codes, SEXP strings, SEXP nodes, SEXP n_nodes,
                             SEXP columns) {
  const R_xlen_t n = Rf_xlength(keys);
  if (Rf_xlength(codes) != n) Rcpp::stop("keys and codes must have one value per line.");
  const double node_count = read_single_double(n_nodes);
  if (!(node_count >= 1 && node_count <= 2147483647.0)) Rcpp::stop("n_nodes must be a positive count.");
  const std::size_t tree_nodes = static_cast<std::size_t>(node_count);
  const std::vector<int> node_values = read_int_values(nodes);
  if (TYPEOF(strings) != STRSXP || Rf_xlength(strings) != static_cast<R_xlen_t>(node_values.size())) {
    Rcpp::stop("strings and nodes must be a character vector and nodes of one length.");
  }
  const Rcpp::List column_list = read_list(columns);
  for (R_xlen_t c = 0; c < column_list.size(); ++c) {
    if (Rf_xlength(column_list[c]) != n) Rcpp::stop("Each column must have one value per line.");
  }
  RHost host;
  std::vector<int> row_of_line(static_cast<std::size_t>(n));
  std::vector<int> first_line;
  group_keys(keys, row_of_line.data(), first_line, host);
  const std::size_t n_rows = first_line.size();

  // Each line's node.
  Rcpp::NumericVector offsets(r_vector(REALSXP, n_rows + 1));
  Rcpp::IntegerVector values;
  const auto allocate = [&values](std::size_t total) {
    values = r_vector(INTSXP, total);
    return values.begin();
  };
  const auto lay_out = [&](auto node_of) {
    return with_r_errors([&] {
      return lay_out_rows(static_cast<std::size_t>(n), row_of_line.data(), n_rows, tree_nodes,
                          node_of, offsets.begin(), allocate, host);
    });
  };
  LongTableProblem problem;
  const int* string_nodes = node_values.data();
  const R_xlen_t n_strings = Rf_xlength(strings);
  if (TYPEOF(codes) == STRSXP) {
    const StringNodes lookup(strings, string_nodes, n_strings);
    problem = lay_out([&](std::size_t i) { return lookup(STRING_ELT(codes, static_cast<R_xlen_t>(i))); });
  } else if (Rf_isFactor(codes)) {
    const int* level = INTEGER(codes);
    problem = lay_out([=](std::size_t i) {
      const int l = level[i];
      if (l == NA_INTEGER || l < 1 || l > n_strings) return -1;
      const int v = string_nodes[l - 1];
      return v == NA_INTEGER ? -1 : v;
    });
  } else if (TYPEOF(codes) == INTSXP) {
    const int* v = INTEGER(codes);
    problem = lay_out([=](std::size_t i) {
      // NA or a negative index is a node outside the tree, like one too large.
      return v[i] == NA_INTEGER || v[i] < 0 ? static_cast<int>(tree_nodes) : v[i];
    });
  } else if (TYPEOF(codes) == REALSXP) {
    const double* v = REAL(codes);
    problem = lay_out([=](std::size_t i) {
      return is_whole_node(v[i], tree_nodes) ? static_cast<int>(v[i]) : static_cast<int>(tree_nodes);
    });
  } else {
    Rcpp::stop("Codes must be strings, a factor or numbers.");
  }
  if (problem.kind == LongTableProblem::bad_node || problem.kind == LongTableProblem::bad_row) {
    return Rcpp::List::create(Rcpp::Named("problem") = problem_list(problem));
  }

  // Per-row columns: the first line whose value differs from its row's first.
  SEXP varying = R_NilValue;
  const int* row_of = row_of_line.data();
  const int* first_of = first_line.data();
  for (R_xlen_t c = 0; c < column_list.size() && Rf_isNull(varying); ++c) {
    const double line = first_varying_line(column_list[c], n, [row_of](R_xlen_t i) { return row_of[i]; },
                                           [first_of](int r) { return static_cast<R_xlen_t>(first_of[r]); });
    if (line > 0) varying = Rcpp::NumericVector::create(static_cast<double>(c) + 1, line);
  }
  std::vector<int>().swap(row_of_line);
  Rcpp::IntegerVector first(r_vector(INTSXP, n_rows));
  for (std::size_t r = 0; r < n_rows; ++r) first[static_cast<R_xlen_t>(r)] = first_line[r] + 1;
  return Rcpp::List::create(
      Rcpp::Named("values") = values, Rcpp::Named("offsets") = offsets, Rcpp::Named("first") = first,
      Rcpp::Named("varying") = varying,
      Rcpp::Named("problem") = problem.kind == LongTableProblem::none ? R_NilValue : SEXP(problem_list(problem)));
}

namespace {

// One per-row column of a long table read in chunks sorted by row (the row id
// first): the value of each row's first line. Numbers are kept natively;
// strings in an R vector of the stream's (so that they stay alive), grown by
// doubling.
struct StreamColumn {
  SEXPTYPE type = NILSXP;  // LGLSXP, INTSXP, REALSXP or STRSXP, fixed by the first chunk
  BlockArray<int> ints;
  BlockArray<double> reals;
  R_xlen_t strings = 0;  // values held in the stream's string vector of this column
};

// A long table read in chunks sorted by row: the node lists, the row ids and
// the per-row columns, each kept once (without R objects per chunk).
struct LongStream {
  explicit LongStream(std::size_t n_nodes) : builder(n_nodes) {}
  LongTableBuilder builder;
  std::vector<StreamColumn> columns;
  std::uint64_t lines = 0;
  bool ascending = true;  // each row's id above the one before
};

LongStream& stream_of(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != Rf_install(kStreamTag)) {
    Rcpp::stop("Expected a long-table stream.");
  }
  void* address = R_ExternalPtrAddr(handle);
  if (address == nullptr) Rcpp::stop("The long-table stream is no longer valid.");
  return *static_cast<LongStream*>(address);
}

// Appends a string to column `c`'s string vector (protected through the
// stream's handle), doubling its room when full.
void keep_string(SEXP handle, R_xlen_t c, StreamColumn& column, SEXP value) {
  SEXP pool = VECTOR_ELT(R_ExternalPtrProtected(handle), c);
  if (column.strings == Rf_xlength(pool)) {
    const R_xlen_t room = std::max<R_xlen_t>(1024, 2 * column.strings);
    SEXP larger = r_vector(STRSXP, static_cast<std::size_t>(room));
    for (R_xlen_t i = 0; i < column.strings; ++i) SET_STRING_ELT(larger, i, STRING_ELT(pool, i));
    SET_VECTOR_ELT(R_ExternalPtrProtected(handle), c, larger);
    pool = larger;
  }
  SET_STRING_ELT(pool, column.strings++, value);
}

SEXP kept_string(SEXP handle, R_xlen_t c, const StreamColumn& column) {
  return STRING_ELT(VECTOR_ELT(R_ExternalPtrProtected(handle), c), column.strings - 1);
}

// Keeps the per-row values of one column of a chunk (see keep_row_values());
// returns the first line whose value differs within its row, or n. For the
// row ids (c == 0), also notes whether each row's id is above the last.
std::size_t keep_column(SEXP handle, LongStream& s, R_xlen_t c, SEXP values,
                        const unsigned char* starts, std::size_t n) {
  StreamColumn& column = s.columns[static_cast<std::size_t>(c)];
  const bool ids = c == 0;
  switch (TYPEOF(values)) {
    case LGLSXP:
    case INTSXP: {
      const int* v = TYPEOF(values) == INTSXP ? INTEGER(values) : LOGICAL(values);
      return keep_row_values(
          n, starts, [v](std::size_t i) { return v[i] == v[i - 1]; },
          [&] { return v[0] == column.ints.back(); },
          [&](std::size_t i) {
            if (ids && !column.ints.empty() && !(v[i] > column.ints.back())) s.ascending = false;
            column.ints.push_back(v[i]);
          });
    }
    case REALSXP: {
      const double* v = REAL(values);
      return keep_row_values(
          n, starts, [v](std::size_t i) { return same_real(v[i], v[i - 1]); },
          [&] { return same_real(v[0], column.reals.back()); },
          [&](std::size_t i) {
            if (ids && !column.reals.empty() && !(v[i] > column.reals.back())) s.ascending = false;
            column.reals.push_back(v[i]);
          });
    }
    case STRSXP:
      return keep_row_values(
          n, starts,
          [values](std::size_t i) {
            return same_string(STRING_ELT(values, static_cast<R_xlen_t>(i)),
                               STRING_ELT(values, static_cast<R_xlen_t>(i) - 1));
          },
          [&] { return same_string(STRING_ELT(values, 0), kept_string(handle, c, column)); },
          [&](std::size_t i) {
            SEXP value = STRING_ELT(values, static_cast<R_xlen_t>(i));
            // Ids are compared byte-wise: another collation only costs the
            // check for rows that come back (see long_stream_finish()).
            if (ids && column.strings > 0 &&
                std::strcmp(Rf_translateCharUTF8(value),
                            Rf_translateCharUTF8(kept_string(handle, c, column))) <= 0) {
              s.ascending = false;
            }
            keep_string(handle, c, column, value);
          });
    default:
      Rcpp::stop("A per-row column must hold numbers, logicals or strings.");
  }
}

// Column c's per-row values as an R vector; its native copy is freed as it
// goes.
SEXP column_values(SEXP handle, R_xlen_t c, StreamColumn& column, std::size_t n_rows) {
  switch (column.type) {
    case LGLSXP:
    case INTSXP: {
      SEXP out = PROTECT(r_vector(column.type, n_rows));
      column.ints.move_to(column.type == INTSXP ? INTEGER(out) : LOGICAL(out));
      UNPROTECT(1);
      return out;
    }
    case REALSXP: {
      SEXP out = PROTECT(r_vector(REALSXP, n_rows));
      column.reals.move_to(REAL(out));
      UNPROTECT(1);
      return out;
    }
    default: {
      SEXP pool = VECTOR_ELT(R_ExternalPtrProtected(handle), c);
      SEXP out = Rcpp::unwindProtect([&] { return Rf_xlengthgets(pool, column.strings); });
      SET_VECTOR_ELT(R_ExternalPtrProtected(handle), c, R_NilValue);
      return out;
    }
  }
}

}  // namespace

//' A long table read in chunks sorted by row, for a tree of n_nodes nodes
//'
//' @param n_nodes Nodes of the tree.
//' @param n_columns Per-row columns, the row ids included.
//' @return An external pointer to the stream.
//' @keywords internal
// [[Rcpp::export]]
SEXP long_stream(SEXP n_nodes, SEXP n_columns) {
  const double nodes = read_single_double(n_nodes);
  const double columns = read_single_double(n_columns);
  if (!(nodes >= 1 && nodes <= 2147483647.0)) Rcpp::stop("n_nodes must be a positive count.");
  if (!(columns >= 1 && columns <= 1e4) || columns != std::floor(columns)) {
    Rcpp::stop("n_columns must be a positive count.");
  }
  auto stream = std::make_unique<LongStream>(static_cast<std::size_t>(nodes));
  stream->columns.resize(static_cast<std::size_t>(columns));
  Rcpp::List pools(static_cast<R_xlen_t>(columns));
  for (R_xlen_t c = 0; c < pools.size(); ++c) pools[c] = Rcpp::CharacterVector(0);
  Rcpp::XPtr<LongStream> handle(stream.release(), true, Rf_install(kStreamTag), pools);
  return handle;
}

//' Adds a chunk of lines to a long-table stream
//'
//' @param stream A stream from long_stream().
//' @param columns The chunk's per-row columns, the row ids first (numbers,
//'   logicals or strings, without NA ids), one value per line: a line begins
//'   a row when its id differs from the line before it.
//' @param node 0-based node of each line (NA: the line names its row only).
//' @return The rows so far (a double); or a list naming the first problem:
//'   "kind" "varying" (1-based "column" and "line" of the chunk whose value
//'   differs within its row), "type" (1-based "column" whose type differs
//'   from the first chunk's) or as for long_frame_layout().
//' @keywords internal
// [[Rcpp::export]]
SEXP long_stream_add(SEXP stream, SEXP columns, SEXP node) {
  std::vector<int> line_node = read_int_values(node);
  LongStream& s = stream_of(stream);
  const Rcpp::List column_list = read_list(columns);
  if (column_list.size() != static_cast<R_xlen_t>(s.columns.size())) {
    Rcpp::stop("columns must hold the stream's per-row columns.");
  }
  const std::size_t n = line_node.size();
  for (R_xlen_t c = 0; c < column_list.size(); ++c) {
    SEXP values = column_list[c];
    if (Rf_xlength(values) != static_cast<R_xlen_t>(n)) {
      Rcpp::stop("Each column must have one value per line.");
    }
    const SEXPTYPE type = TYPEOF(values);
    if (type != LGLSXP && type != INTSXP && type != REALSXP && type != STRSXP) {
      Rcpp::stop("A per-row column must hold numbers, logicals or strings.");
    }
    StreamColumn& column = s.columns[static_cast<std::size_t>(c)];
    if (column.type == NILSXP) column.type = type;
    if (column.type != type) {
      return Rcpp::List::create(Rcpp::Named("kind") = "type", Rcpp::Named("column") = c + 1.0);
    }
  }
  if (n == 0) return Rcpp::wrap(static_cast<double>(s.builder.n_rows()));
  for (int& v : line_node) {
    if (v == NA_INTEGER) v = -1;
  }
  // Rows begin where the id changes.
  std::vector<unsigned char> starts(n);
  SEXP ids = column_list[0];
  const bool any_rows = s.builder.n_rows() > 0;
  StreamColumn& id_column = s.columns[0];
  switch (TYPEOF(ids)) {
    case LGLSXP:
    case INTSXP: {
      const int* v = TYPEOF(ids) == INTSXP ? INTEGER(ids) : LOGICAL(ids);
      mark_row_starts(n, any_rows, [v](std::size_t i) { return v[i] == v[i - 1]; },
                      [&] { return v[0] == id_column.ints.back(); }, starts.data());
      break;
    }
    case REALSXP: {
      const double* v = REAL(ids);
      mark_row_starts(n, any_rows, [v](std::size_t i) { return same_real(v[i], v[i - 1]); },
                      [&] { return same_real(v[0], id_column.reals.back()); }, starts.data());
      break;
    }
    default:
      mark_row_starts(
          n, any_rows,
          [ids](std::size_t i) {
            return same_string(STRING_ELT(ids, static_cast<R_xlen_t>(i)),
                               STRING_ELT(ids, static_cast<R_xlen_t>(i) - 1));
          },
          [&] { return same_string(STRING_ELT(ids, 0), kept_string(stream, 0, id_column)); },
          starts.data());
  }
  for (R_xlen_t c = 0; c < column_list.size(); ++c) {
    const std::size_t line = keep_column(stream, s, c, column_list[c], starts.data(), n);
    if (line < n) {
      return Rcpp::List::create(Rcpp::Named("kind") = "varying", Rcpp::Named("column") = c + 1.0,
                                Rcpp::Named("line") = static_cast<double>(line) + 1);
    }
  }
  // Each line's row: the rows so far, plus those begun in the chunk.
  std::vector<int> line_row(n);
  std::size_t rows = s.builder.n_rows();
  for (std::size_t i = 0; i < n; ++i) {
    rows += starts[i];
    line_row[i] = static_cast<int>(rows) - 1;
  }
  if (rows > 2147483647.0) Rcpp::stop("A long table may hold at most 2^31 - 1 rows.");
  RHost host;
  const LongTableProblem p = with_r_errors([&] {
    s.builder.grow(rows);
    return s.builder.add(line_row.data(), line_node.data(), n, host);
  });
  if (p.kind != LongTableProblem::none) return problem_list(p);
  s.lines += n;
  return Rcpp::wrap(static_cast<double>(rows));
}

//' The node lists and per-row columns of a long-table stream
//'
//' @param stream A stream from long_stream(), with at least one line; it is
//'   left empty.
//' @return A list: "columns" (the per-row columns, the row ids first),
//'   "duplicate" (0, or the 1-based first row whose id an earlier row has:
//'   the lines were not grouped by row) and, when there is none, "values" and
//'   "offsets" as for long_frame_layout() or "problem" (as there).
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List long_stream_finish(SEXP stream) {
  LongStream& s = stream_of(stream);
  const std::size_t n_rows = s.builder.n_rows();
  if (n_rows == 0) Rcpp::stop("The long-table stream has no line.");
  // The per-row columns first (the smaller part), each freed as it is handed over.
  Rcpp::List columns(static_cast<R_xlen_t>(s.columns.size()));
  for (R_xlen_t c = 0; c < columns.size(); ++c) {
    columns[c] = column_values(stream, c, s.columns[static_cast<std::size_t>(c)], n_rows);
  }
  // Ids rising row after row cannot repeat; otherwise a row that comes back
  // shows in a grouping by id.
  double duplicate = 0;
  RHost host;
  if (!s.ascending) {
    std::vector<int> first_line;
    group_keys(columns[0], nullptr, first_line, host);
    if (first_line.size() < n_rows) {
      std::size_t r = 0;
      while (r < first_line.size() && first_line[r] == static_cast<int>(r)) ++r;
      duplicate = static_cast<double>(r) + 1;
    }
  }
  if (duplicate > 0) {
    s.builder = LongTableBuilder(1);
    return Rcpp::List::create(Rcpp::Named("columns") = columns, Rcpp::Named("duplicate") = duplicate);
  }
  Rcpp::NumericVector offsets(r_vector(REALSXP, n_rows + 1));
  Rcpp::IntegerVector values;
  const LongTableProblem p = with_r_errors([&] {
    return s.builder.finish(offsets.begin(), [&values](std::size_t total) {
      values = r_vector(INTSXP, total);
      return values.begin();
    }, host);
  });
  if (p.kind != LongTableProblem::none) {
    return Rcpp::List::create(Rcpp::Named("columns") = columns, Rcpp::Named("duplicate") = 0.0,
                              Rcpp::Named("problem") = problem_list(p));
  }
  return Rcpp::List::create(Rcpp::Named("columns") = columns, Rcpp::Named("duplicate") = 0.0,
                            Rcpp::Named("values") = values, Rcpp::Named("offsets") = offsets);
}
