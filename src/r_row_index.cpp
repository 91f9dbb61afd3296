// Glue for the node-to-rows index: builds it from a patient data frame and a
// tree data frame, and answers taker, pair-count and score questions through
// it, so that every answer can be set beside the row-scan routines.
#include <Rcpp.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_host.h"
#include "r_row_index.h"
#include "core/distributions.h"
#include "core/machine_memory.h"
#include "core/patient_data.h"
#include "core/row_index.h"
#include "core/score_functions.h"
#include "core/tree_structure.h"

using namespace mirvane;

namespace {

double memory_limit(SEXP limit) {
  if (Rf_isNull(limit)) return physical_memory_bytes();
  const double value = read_single_double(limit);
  if (std::isnan(value) || value < 0) Rcpp::stop("memory_limit must be a non-negative number.");
  return value;
}

std::size_t dense_divisor(double divisor) {
  if (!(divisor >= 1 && divisor <= 1e9)) Rcpp::stop("dense_divisor must lie between 1 and 1e9.");
  return static_cast<std::size_t>(divisor);
}

Rcpp::IntegerVector one_based(const std::vector<std::uint32_t>& rows) {
  Rcpp::IntegerVector out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = static_cast<int>(rows[i]) + 1;
  return out;
}

}  // namespace

namespace {

Rcpp::List index_takers_impl(Rcpp::List cocktail_list, Rcpp::DataFrame patient_data,
                             SEXP node_column, SEXP target_column, Rcpp::DataFrame tree,
                             SEXP depth_column, SEXP upper_bound_column, SEXP name_column,
                             double dense_divisor) {
  const std::size_t divisor = ::dense_divisor(dense_divisor);
  const tree_structure t = r_tree_from_frame(tree, depth_column, upper_bound_column, name_column);
  const std::vector<std::vector<int>> combinations =
      read_tree_combinations(cocktail_list, t, "cocktail_list");
  RHost host;
  return with_r_patient_data(
      patient_data, node_column, target_column, t, R_NilValue, [&](const auto& data) {
        return with_r_errors([&] {
          const std::shared_ptr<const RowIndex> built =
              data.build_row_index(host, physical_memory_bytes(), divisor);
          const RowIndex& index = *built;
          Rcpp::List idx_set(combinations.size());
          Rcpp::LogicalVector any(combinations.size());
          std::vector<std::uint32_t> takers;
          for (std::size_t k = 0; k < combinations.size(); ++k) {
            index.takers(combinations[k].data(), combinations[k].size(), takers);
            idx_set[k] = one_based(takers);
            any[k] = index.any_taker(combinations[k].data(), combinations[k].size());
          }
          return Rcpp::List::create(Rcpp::Named("idx_set") = idx_set, Rcpp::Named("any") = any);
        });
      });
}

}  // namespace

//' Rows taking each listed combination, through the node-to-rows index
//'
//' @param cocktail_list List of combinations as 0-based node indices.
//' @param patient_data,node_column,target_column Patient table and its columns.
//' @param tree,depth_column,upper_bound_column,name_column Tree data frame and its columns.
//' @param dense_divisor Nodes taken by at least rows / dense_divisor rows get a bitset.
//' @return A list with "idx_set" (1-based rows, ascending, per combination) and
//'   "any" (whether some row takes it, found by the early-exit test).
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List index_takers(SEXP cocktail_list, SEXP patient_data, SEXP node_column, SEXP target_column,
                        SEXP tree, SEXP depth_column, SEXP upper_bound_column, SEXP name_column,
                        SEXP dense_divisor = Rcpp::NumericVector::create(32)) {
  const Rcpp::List cocktail_list_value = read_list(cocktail_list);
  const Rcpp::DataFrame patient_data_value = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_value = read_data_frame(tree);
  const double dense_divisor_value = read_single_double(dense_divisor);
  return index_takers_impl(cocktail_list_value, patient_data_value, node_column, target_column,
                           tree_value, depth_column, upper_bound_column, name_column,
                           dense_divisor_value);
}

namespace {

Rcpp::List index_summary_impl(Rcpp::DataFrame patient_data, SEXP node_column, SEXP target_column,
                              Rcpp::DataFrame tree, SEXP depth_column, SEXP upper_bound_column,
                              SEXP name_column, SEXP memory_limit, double dense_divisor) {
  const std::size_t divisor = ::dense_divisor(dense_divisor);
  const double limit = ::memory_limit(memory_limit);
  const tree_structure t = r_tree_from_frame(tree, depth_column, upper_bound_column, name_column);
  RHost host;
  return with_r_patient_data(
      patient_data, node_column, target_column, t, R_NilValue, [&](const auto& data) {
        return with_r_errors([&] {
          std::vector<int> kept_values;
          std::vector<std::size_t> kept_offsets;
          const double required = RowIndex::required_bytes(
              TreeBounds(t.upper_bound), data.in_tree_lists(kept_values, kept_offsets), divisor,
              host);
          const std::shared_ptr<const RowIndex> built = data.build_row_index(host, limit, divisor);
          const RowIndex& index = *built;
          double entries = 0, dense = 0;
          for (std::size_t v = 0; v < index.n_nodes(); ++v) {
            entries += static_cast<double>(index.taker_count(static_cast<int>(v)));
            dense += index.is_dense(static_cast<int>(v)) ? 1 : 0;
          }
          return Rcpp::List::create(
              Rcpp::Named("bytes") = index.bytes(), Rcpp::Named("required_bytes") = required,
              Rcpp::Named("entries") = entries, Rcpp::Named("dense_nodes") = dense,
              Rcpp::Named("rows") = static_cast<double>(index.n_rows()));
        });
      });
}

}  // namespace

//' Size and build figures of the node-to-rows index of a patient table
//'
//' @inheritParams index_takers
//' @param memory_limit Bytes the index may take (NULL: the machine's memory).
//' @return A list: "bytes" (of the built index), "required_bytes" (computed
//'   before allocating), "entries" (row-list entries), "dense_nodes", "rows".
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List index_summary(SEXP patient_data, SEXP node_column, SEXP target_column, SEXP tree,
                         SEXP depth_column, SEXP upper_bound_column, SEXP name_column,
                         SEXP memory_limit = R_NilValue,
                         SEXP dense_divisor = Rcpp::NumericVector::create(32)) {
  const Rcpp::DataFrame patient_data_value = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_value = read_data_frame(tree);
  const double dense_divisor_value = read_single_double(dense_divisor);
  return index_summary_impl(patient_data_value, node_column, target_column, tree_value,
                            depth_column, upper_bound_column, name_column, memory_limit,
                            dense_divisor_value);
}

Rcpp::List pair_counts_result(const RowIndex& index, const std::vector<std::uint32_t>* recount_rows,
                              Host& host) {
  const RowClosures closures(index, host);
  const PairCounts pairs = count_pairs(index, closures, host);
  if (pairs.first.size() > static_cast<std::size_t>(INT_MAX)) {
    Rcpp::stop("Too many observed pairs for one data frame.");
  }
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("first") = Rcpp::IntegerVector(pairs.first.begin(), pairs.first.end()),
      Rcpp::Named("second") = Rcpp::IntegerVector(pairs.second.begin(), pairs.second.end()),
      Rcpp::Named("takers") = Rcpp::NumericVector(pairs.takers.begin(), pairs.takers.end()),
      Rcpp::Named("events") = Rcpp::NumericVector(pairs.events.begin(), pairs.events.end()));
  if (recount_rows != nullptr) {
    const std::vector<std::uint64_t> events = recount_pair_events(pairs, closures, *recount_rows, host);
    out.push_back(Rcpp::NumericVector(events.begin(), events.end()), "recount");
  }
  return compact_data_frame(out);
}

namespace {

Rcpp::List index_pair_counts_impl(Rcpp::DataFrame patient_data, SEXP node_column,
                                  SEXP target_column, Rcpp::DataFrame tree, SEXP depth_column,
                                  SEXP upper_bound_column, SEXP name_column, SEXP event_rows,
                                  int threads) {
  if (threads < 0 || threads == NA_INTEGER) Rcpp::stop("threads must be 0 or a positive count.");
  const tree_structure t = r_tree_from_frame(tree, depth_column, upper_bound_column, name_column);
  return with_r_patient_data(
      patient_data, node_column, target_column, t, R_NilValue, [&](const auto& data) {
        std::vector<std::uint32_t> recount_rows;
        const bool recount = !Rf_isNull(event_rows);
        if (recount) {
          const std::vector<int> given = read_int_values(event_rows);
          for (std::size_t i = 0; i < given.size(); ++i) {
            const int r = given[i];
            if (r == NA_INTEGER || r < 1 || static_cast<std::size_t>(r) > data.size() ||
                (i > 0 && r <= given[i - 1])) {
              Rcpp::stop("event_rows must be ascending distinct rows of the patient table.");
            }
            recount_rows.push_back(static_cast<std::uint32_t>(r - 1));
          }
        }
        RHost host(threads);
        return with_r_errors([&] {
          return pair_counts_result(data.row_index(host), recount ? &recount_rows : nullptr, host);
        });
      });
}

}  // namespace

//' Takers and events of every observed pair of nodes, counted from the rows
//'
//' @inheritParams index_takers
//' @param event_rows NULL, or 1-based rows to count as the only events in an
//'   extra column "recount" (the taker counts stay those of the table).
//' @param threads Most threads for the count (0: the runtime's default).
//' @return A data frame with "first" and "second" (0-based nodes, ordered by
//'   first then second), "takers" and "events" (and "recount").
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List index_pair_counts(SEXP patient_data, SEXP node_column, SEXP target_column, SEXP tree,
                             SEXP depth_column, SEXP upper_bound_column, SEXP name_column,
                             SEXP event_rows = R_NilValue,
                             SEXP threads = Rcpp::IntegerVector::create(0)) {
  const Rcpp::DataFrame patient_data_value = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_value = read_data_frame(tree);
  const int threads_value = read_single_int(threads);
  return index_pair_counts_impl(patient_data_value, node_column, target_column, tree_value,
                                depth_column, upper_bound_column, name_column, event_rows,
                                threads_value);
}

