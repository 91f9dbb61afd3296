// Glue for pair counts split by rows: a shard's pairs and its permuted event
// counts (run where the shard is read), and the pair distribution and pair
// test from the counts summed over the shards (run where they are added).
#include <Rcpp.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/mcmc_algorithm.h"
#include "core/permutation_test.h"
#include "core/row_index.h"
#include "core/score_functions.h"
#include "core/shard_counts.h"
#include "r_argument_decoding.h"
#include "r_host.h"
#include "r_mcmc_output.h"
#include "r_permutation.h"
#include "r_prepared.h"

using namespace mirvane;

namespace {

const char* const kShardTag = "mirvane_shard_pairs";
const char* const kSummedTag = "mirvane_summed_pair_test";

// A shard's rows seen as closures, its observed pairs, and the permutation
// draws so far (kept between rounds of permutations).
struct ShardPairs {
  ShardPairs(const RowIndex& index, Host& host)
      : closures(index, host), pairs(count_pairs(index, closures, host)),
        n_events(index.n_events()) {}
  RowClosures closures;
  PairCounts pairs;
  std::uint64_t n_events;
  std::unique_ptr<ShardDraws> draws;
};

ShardPairs& shard_of(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != Rf_install(kShardTag) ||
      R_ExternalPtrAddr(handle) == nullptr) {
    Rcpp::stop("Expected a live shard handle.");
  }
  return *static_cast<ShardPairs*>(R_ExternalPtrAddr(handle));
}

SummedPairTest& summed_of(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != Rf_install(kSummedTag) ||
      R_ExternalPtrAddr(handle) == nullptr) {
    Rcpp::stop("Expected a live summed pair test.");
  }
  return *static_cast<SummedPairTest*>(R_ExternalPtrAddr(handle));
}

// Pairs with their counts as handed over, decoded (every argument is decoded
// before any is checked).
struct PairValues {
  std::vector<int> first, second;
  std::vector<double> takers, events;
};

PairValues read_pair_values(SEXP first, SEXP second, SEXP takers, SEXP events) {
  PairValues v;
  v.first = read_int_values(first);
  v.second = read_int_values(second);
  v.takers = read_double_values(takers);
  v.events = read_double_values(events);
  return v;
}

// The pairs once checked: distinct, ordered by first then second node, with
// possible counts among n_rows rows.
PairCounts checked_pairs(const PairValues& v, std::uint64_t n_rows) {
  PairCounts pairs;
  const std::size_t m = v.first.size();
  if (v.second.size() != m || v.takers.size() != m || v.events.size() != m) {
    Rcpp::stop("The pair counts must have one value per pair.");
  }
  pairs.first = v.first;
  pairs.second = v.second;
  pairs.takers.resize(m);
  pairs.events.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    if (pairs.first[i] < 0 || pairs.second[i] <= pairs.first[i] ||
        (i > 0 && (pairs.first[i] < pairs.first[i - 1] ||
                   (pairs.first[i] == pairs.first[i - 1] && pairs.second[i] <= pairs.second[i - 1])))) {
      Rcpp::stop("The pairs must be distinct, ordered by first then second node, first < second.");
    }
    const double t = v.takers[i], e = v.events[i];
    if (!(t >= 1 && t <= static_cast<double>(n_rows) && e >= 0 && e <= t) || t != std::floor(t) ||
        e != std::floor(e)) {
      Rcpp::stop("Pair %d has impossible counts (%.0f takers, %.0f events).",
                 static_cast<int>(i) + 1, t, e);
    }
    pairs.takers[i] = static_cast<std::uint64_t>(t);
    pairs.events[i] = static_cast<std::uint64_t>(e);
  }
  return pairs;
}

// A count once decoded: whole, non-negative, at most `most`.
std::uint64_t checked_count(double x, const char* name, double most) {
  if (!(x >= 0 && x <= most) || x != std::floor(x)) {
    Rcpp::stop("%s must be a whole number between 0 and %.0f.", name, most);
  }
  return static_cast<std::uint64_t>(x);
}

}  // namespace

//' A shard's observed pairs, counted from a prepared table
//'
//' @param handle A prepared-table handle with a 0/1 outcome (the shard's rows).
//' @return An external pointer keeping the shard's closures and pairs.
//' @keywords internal
// [[Rcpp::export]]
SEXP shard_pairs(SEXP handle) {
  const PatientData<int>& data = prepared_binary_table(handle);
  RHost host;
  ShardPairs* shard = with_r_errors([&] {
    const RowIndex& index = data.row_index(host);
    return new ShardPairs(index, host);
  });
  Rcpp::XPtr<ShardPairs> out(shard, true, Rf_install(kShardTag), R_NilValue);
  return out;
}

//' The pairs of a shard with their counts
//'
//' @param shard A handle from shard_pairs().
//' @return A list: "first", "second" (0-based nodes, ordered by first then
//'   second), "takers", "events" (doubles), "rows" and "events_total" (the
//'   shard's rows and events) and "visits" (its rows' pairs counted with
//'   repeats).
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List shard_pair_counts(SEXP shard) {
  const ShardPairs& s = shard_of(shard);
  const PairCounts& p = s.pairs;
  return Rcpp::List::create(
      Rcpp::Named("first") = Rcpp::IntegerVector(p.first.begin(), p.first.end()),
      Rcpp::Named("second") = Rcpp::IntegerVector(p.second.begin(), p.second.end()),
      Rcpp::Named("takers") = Rcpp::NumericVector(p.takers.begin(), p.takers.end()),
      Rcpp::Named("events") = Rcpp::NumericVector(p.events.begin(), p.events.end()),
      Rcpp::Named("rows") = static_cast<double>(s.closures.n_rows()),
      Rcpp::Named("events_total") = static_cast<double>(s.n_events),
      Rcpp::Named("visits") = pair_visits(s.closures));
}

//' A shard's pair event counts in a run of permutations of the whole table
//'
//' @param shard A handle from shard_pairs().
//' @param from 0-based first permutation of the run.
//' @param count Permutations in the run.
//' @param offset The whole table's row at which the shard starts (0-based).
//' @param n_rows,n_events Rows and events of the whole table.
//' @param seed The shared seed (non-negative).
//' @return A list of the counts that are not zero: "pair" (0-based, in the
//'   order of shard_pair_counts()), "events", and "ends" (per permutation,
//'   the end of its entries).
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List shard_permuted_counts(SEXP shard, SEXP from, SEXP count, SEXP offset, SEXP n_rows,
                                 SEXP n_events, SEXP seed) {
  ShardPairs& s = shard_of(shard);
  const double from_raw = read_single_double(from);
  const double count_raw = read_single_double(count);
  const double offset_raw = read_single_double(offset);
  const double rows_raw = read_single_double(n_rows);
  const double events_raw = read_single_double(n_events);
  const int seed_value = read_single_int(seed);
  const std::uint64_t first_value = checked_count(from_raw, "from", 1e8);
  const std::uint64_t count_value = checked_count(count_raw, "count", 1e8);
  const std::uint64_t offset_value = checked_count(offset_raw, "offset", 4294967294.0);
  const std::uint64_t rows_value = checked_count(rows_raw, "n_rows", 4294967294.0);
  const std::uint64_t events_value = checked_count(events_raw, "n_events", INT_MAX);
  if (seed_value == NA_INTEGER || seed_value < 0) Rcpp::stop("seed must be non-negative.");
  std::vector<std::uint32_t> pair;
  std::vector<int> events;
  std::vector<std::uint64_t> ends;
  RHost host;
  with_r_errors([&] {
    if (!s.draws) {
      s.draws = std::make_unique<ShardDraws>(offset_value, s.closures.n_rows(), rows_value,
                                             events_value, seed_value);
    }
    shard_permuted_events(s.pairs, s.closures, *s.draws, first_value, count_value, offset_value,
                          rows_value, events_value, seed_value, pair, events, ends, host);
    if (pair.size() > static_cast<std::size_t>(INT_MAX)) {
      fail("Too many pair counts for one round of permutations.");
    }
  });
  return Rcpp::List::create(Rcpp::Named("pair") = Rcpp::IntegerVector(pair.begin(), pair.end()),
                            Rcpp::Named("events") = Rcpp::IntegerVector(events.begin(), events.end()),
                            Rcpp::Named("ends") = Rcpp::NumericVector(ends.begin(), ends.end()));
}

//' Pairs of several shards merged, their counts added
//'
//' @param parts A list of shard_pair_counts() results.
//' @return A list: "first", "second", "takers", "events" of every pair
//'   observed in some shard (ordered by first then second node) and "at", for
//'   each shard the 0-based merged position of each of its pairs.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List merge_shard_pairs(SEXP parts) {
  const Rcpp::List list = read_list(parts);
  std::vector<PairBlock> blocks(static_cast<std::size_t>(list.size()));
  for (R_xlen_t p = 0; p < list.size(); ++p) {
    const Rcpp::List part = read_list(list[p]);
    PairCounts counts = checked_pairs(
        read_pair_values(part["first"], part["second"], part["takers"], part["events"]),
        UINT32_MAX);
    PairBlock& b = blocks[static_cast<std::size_t>(p)];
    b.first = std::move(counts.first);
    b.second = std::move(counts.second);
    b.takers = std::move(counts.takers);
    b.events = std::move(counts.events);
  }
  std::vector<std::vector<std::uint32_t>> at;
  const PairCounts merged = with_r_errors([&] { return merge_pair_counts(blocks, at); });
  Rcpp::List positions(static_cast<R_xlen_t>(at.size()));
  for (std::size_t p = 0; p < at.size(); ++p) {
    positions[static_cast<R_xlen_t>(p)] = Rcpp::IntegerVector(at[p].begin(), at[p].end());
  }
  return Rcpp::List::create(
      Rcpp::Named("first") = Rcpp::IntegerVector(merged.first.begin(), merged.first.end()),
      Rcpp::Named("second") = Rcpp::IntegerVector(merged.second.begin(), merged.second.end()),
      Rcpp::Named("takers") = Rcpp::NumericVector(merged.takers.begin(), merged.takers.end()),
      Rcpp::Named("events") = Rcpp::NumericVector(merged.events.begin(), merged.events.end()),
      Rcpp::Named("at") = positions);
}

//' Exact distribution of every pair's binary score from summed pair counts
//'
//' @param first,second,takers,events The pairs and their counts, ordered by
//'   first then second node.
//' @param n_rows,n_events Rows and events of the whole table.
//' @param n_nodes Nodes of the tree.
//' @param beta,score_type As for mcmc_size_2_true_score_distribution().
//' @param max_score As for pair_distribution_of_frame(): NA chooses the cap
//'   from the pairs.
//' @return The list mcmc_size_2_true_score_distribution() returns.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List summed_pair_distribution(SEXP first, SEXP second, SEXP takers, SEXP events,
                                    SEXP n_rows, SEXP n_events, SEXP n_nodes, SEXP beta,
                                    SEXP max_score, SEXP score_type) {
  const PairValues values = read_pair_values(first, second, takers, events);
  const double rows_raw = read_single_double(n_rows);
  const double events_raw = read_single_double(n_events);
  const double nodes_raw = read_single_double(n_nodes);
  const double beta_raw = read_single_double(beta);
  MCMCParams params;
  const bool cap_at_largest = read_pair_cap(max_score, params);
  const std::string score = read_single_string(score_type);
  const std::uint64_t rows_value = checked_count(rows_raw, "n_rows", 4294967294.0);
  const std::uint64_t events_value = checked_count(events_raw, "n_events", 4294967294.0);
  const std::uint64_t nodes_value = checked_count(nodes_raw, "n_nodes", INT_MAX);
  const PairCounts pairs = checked_pairs(values, rows_value);
  params.cocktail_size = 2;
  params.beta = checked_count(beta_raw, "beta", 1.8e19);
  if (events_value > rows_value) Rcpp::stop("The table has more events than rows.");
  return with_r_errors([&]() -> Rcpp::List {
    params.score_type = parse_score_type(score);
    RHost host;
    const MCMCResults results =
        pair_count_distribution(params, static_cast<std::size_t>(nodes_value), rows_value,
                                events_value, pairs, host, cap_at_largest);
    return mcmc_output(results, params);
  });
}

//' A permutation test of pairs fed with summed event counts
//'
//' @inheritParams summed_pair_distribution
//' @return An external pointer for summed_pair_test_add() and
//'   summed_pair_test_result().
//' @keywords internal
// [[Rcpp::export]]
SEXP summed_pair_test(SEXP first, SEXP second, SEXP takers, SEXP events, SEXP n_rows,
                      SEXP n_events, SEXP score_type) {
  const PairValues values = read_pair_values(first, second, takers, events);
  const double rows_raw = read_single_double(n_rows);
  const double events_raw = read_single_double(n_events);
  const std::string score = read_single_string(score_type);
  const std::uint64_t rows_value = checked_count(rows_raw, "n_rows", 4294967294.0);
  const std::uint64_t events_value = checked_count(events_raw, "n_events", 4294967294.0);
  const PairCounts pairs = checked_pairs(values, rows_value);
  SummedPairTest* test = with_r_errors([&] {
    if (events_value == 0) fail("The outcome has no events: there is nothing to test.");
    if (pairs.first.empty()) fail("No row takes two classes: there is no observed pair to test.");
    return new SummedPairTest(pairs, rows_value, events_value, parse_score_type(score));
  });
  Rcpp::XPtr<SummedPairTest> out(test, true, Rf_install(kSummedTag), R_NilValue);
  // The pairs go with the test, for its result.
  out.attr("pairs") = Rcpp::List::create(Rcpp::Named("first") = first,
                                         Rcpp::Named("second") = second,
                                         Rcpp::Named("takers") = takers,
                                         Rcpp::Named("events") = events);
  return out;
}

//' Adds a round of permutations to a summed pair test
//'
//' @param test A handle from summed_pair_test().
//' @param runs The shards' shard_permuted_counts() of the same permutations.
//' @param at For each shard, the 0-based position of each of its pairs in
//'   the test's pairs (merge_shard_pairs()).
//' @param count Permutations in the round.
//' @return NULL.
//' @keywords internal
// [[Rcpp::export]]
SEXP summed_pair_test_add(SEXP test, SEXP runs, SEXP at, SEXP count) {
  SummedPairTest& t = summed_of(test);
  const Rcpp::List run_list = read_list(runs);
  const Rcpp::List at_list = read_list(at);
  const std::uint64_t permutations = checked_count(read_single_double(count), "count", 1e8);
  if (run_list.size() != at_list.size()) Rcpp::stop("runs and at must have one entry per shard.");
  std::vector<ShardRound> shard_runs(static_cast<std::size_t>(run_list.size()));
  for (R_xlen_t p = 0; p < run_list.size(); ++p) {
    const Rcpp::List r = read_list(run_list[p]);
    ShardRound& run = shard_runs[static_cast<std::size_t>(p)];
    run.pair = read_int_values(r["pair"]);
    run.events = read_int_values(r["events"]);
    run.ends = read_double_values(r["ends"]);
    run.at = read_int_values(at_list[p]);
  }
  RHost host;
  with_r_errors([&] { add_shard_round(t, shard_runs, permutations, host); });
  return R_NilValue;
}

//' The result of a summed pair test
//'
//' @param test A handle from summed_pair_test() with its permutations added.
//' @return The list pair_permutation_test() returns.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List summed_pair_test_result(SEXP test) {
  SummedPairTest& t = summed_of(test);
  const Rcpp::List stored = Rf_getAttrib(test, Rf_install("pairs"));
  PairCounts pairs = checked_pairs(read_pair_values(stored["first"], stored["second"],
                                                   stored["takers"], stored["events"]),
                                  UINT32_MAX);
  return with_r_errors([&] { return pair_test_list(pairs, t.finish()); });
}
