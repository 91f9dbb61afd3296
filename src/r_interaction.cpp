// Glue for the interaction measures: every observed pair of a patient table
// with its cells and measures (and, on request, the permutation test), and
// the measures of cells counted elsewhere.
#include <Rcpp.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_host.h"
#include "r_interaction.h"
#include "core/interaction.h"
#include "core/row_index.h"
#include "core/tree_structure.h"

using namespace mirvane;

Rcpp::List interaction_result_list(const InteractionPairs& found, const InteractionTest& test,
                                   bool tested, double observed) {
  const std::size_t m = found.kept.size();
  if (m > static_cast<std::size_t>(INT_MAX)) Rcpp::stop("Too many observed pairs for one data frame.");
  const double n_rows = static_cast<double>(found.n_rows);
  const double n_events = static_cast<double>(found.n_events);
  Rcpp::IntegerVector first(m), second(m), flags(m), way_first(m), way_second(m);
  // Every entry is written below.
  const auto column = [m] { return Rcpp::NumericVector(Rcpp::no_init(static_cast<R_xlen_t>(m))); };
  Rcpp::NumericVector n11 = column(), e11 = column(), n10 = column(), e10 = column(),
                      n01 = column(), e01 = column(), n00 = column(), e00 = column();
  Rcpp::NumericVector expected = column(), omega = column(), omega025 = column(),
                      reri = column(), ratio = column(), logistic = column(),
                      logistic_se = column(), logistic_p = column(),
                      p_adjusted = column(), p_stepdown = column(), rank_value = column();
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t i = found.order[j];
    const std::size_t k = found.kept[i];
    const int a = found.pairs.first[k], b = found.pairs.second[k];
    const InteractionCells c = pair_cells(found, k);
    const InteractionMeasures& x = found.measures[i];
    first[j] = a;
    second[j] = b;
    n11[j] = c.n11;
    e11[j] = c.e11;
    n10[j] = c.n10;
    e10[j] = c.e10;
    n01[j] = c.n01;
    e01[j] = c.e01;
    n00[j] = c.n00;
    e00[j] = c.e00;
    expected[j] = x.expected;
    omega[j] = x.omega;
    omega025[j] = x.omega025;
    reri[j] = x.reri;
    ratio[j] = x.ratio;
    logistic[j] = x.logistic;
    logistic_se[j] = x.logistic_se;
    logistic_p[j] = x.logistic_p;
    flags[j] = x.flags;
    rank_value[j] = found.rank_omega025[i];
    const std::ptrdiff_t to = found.gives_way_to[i];
    way_first[j] = to < 0 ? NA_INTEGER : found.pairs.first[found.kept[static_cast<std::size_t>(to)]];
    way_second[j] = to < 0 ? NA_INTEGER : found.pairs.second[found.kept[static_cast<std::size_t>(to)]];
    const bool has_p = tested && !test.p_adjusted.empty() && !std::isnan(test.p_adjusted[i]);
    p_adjusted[j] = has_p ? test.p_adjusted[i] : NA_REAL;
    p_stepdown[j] = has_p ? test.p_stepdown[i] : NA_REAL;
  }
  const auto na = [](Rcpp::NumericVector v) {
    for (R_xlen_t i = 0; i < v.size(); ++i) {
      if (std::isnan(v[i])) v[i] = NA_REAL;
    }
    return v;
  };
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("first") = first, Rcpp::Named("second") = second,
      Rcpp::Named("takers_both") = n11, Rcpp::Named("events_both") = e11,
      Rcpp::Named("takers_first_only") = n10, Rcpp::Named("events_first_only") = e10,
      Rcpp::Named("takers_second_only") = n01, Rcpp::Named("events_second_only") = e01,
      Rcpp::Named("takers_neither") = n00, Rcpp::Named("events_neither") = e00,
      Rcpp::Named("expected_both") = na(expected), Rcpp::Named("omega") = na(omega),
      Rcpp::Named("omega025") = na(omega025), Rcpp::Named("reri") = na(reri),
      Rcpp::Named("ratio") = na(ratio), Rcpp::Named("logistic") = na(logistic),
      Rcpp::Named("logistic_se") = na(logistic_se), Rcpp::Named("logistic_p") = na(logistic_p),
      Rcpp::Named("flags") = flags, Rcpp::Named("rank_omega025") = na(rank_value),
      Rcpp::Named("gives_way_first") = way_first, Rcpp::Named("gives_way_second") = way_second);
  if (tested) {
    out.push_back(p_adjusted, "p_adjusted");
    out.push_back(p_stepdown, "p_stepdown");
  }
  return Rcpp::List::create(
      Rcpp::Named("pairs") = compact_data_frame(out),
      Rcpp::Named("null_max") = Rcpp::NumericVector(test.null_max.begin(), test.null_max.end()),
      Rcpp::Named("observed_pairs") = observed,
      Rcpp::Named("rows") = n_rows, Rcpp::Named("events") = n_events);
}

//' Interaction measures of every observed pair of classes
//'
//' @inheritParams index_takers
//' @param min_takers Pairs taken by fewer rows are left out.
//' @param permutations Number of permutations of the outcome (0: no test).
//' @param seed Seed of the permutation draws (negative: a random seed).
//' @param verbose Whether a progress bar may be drawn.
//' @param named_alpha The evidence (one-sided p-value) a broader pair's extra
//'   takers of both need to name a signal seen at several tree levels.
//' @return A list: "pairs", a data frame of the pairs kept in the order
//'   listed (by "rank_omega025", highest first, undefined last; at equal
//'   values a pair naming its own signal first, then the deeper pair, then
//'   in the order of first then second node), with "first", "second"
//'   (0-based nodes), the cells' takers and events, the measures, "flags",
//'   "rank_omega025", "gives_way_first" and "gives_way_second" (the nodes of
//'   the pair naming the pair's signal, NA when it names its own) and, with
//'   permutations, "p_adjusted" and "p_stepdown"; "null_max";
//'   "observed_pairs", the number of observed pairs of classes of which
//'   neither lies in the other's subtree.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List interaction_pairs_cpp(SEXP patient_data, SEXP node_column, SEXP target_column,
                                 SEXP tree, SEXP depth_column, SEXP upper_bound_column,
                                 SEXP name_column, SEXP min_takers, SEXP permutations, SEXP seed,
                                 SEXP verbose, SEXP named_alpha) {
  const Rcpp::DataFrame patient_frame = read_data_frame(patient_data);
  const Rcpp::DataFrame tree_frame = read_data_frame(tree);
  const double min_count = read_single_double(min_takers);
  const double permutation_count = read_single_double(permutations);
  const int seed_value = read_draw_seed(seed);
  const bool show_progress = read_single_bool(verbose);
  const double alpha = read_single_double(named_alpha);
  if (!(alpha > 0 && alpha < 1)) Rcpp::stop("named_alpha must lie between 0 and 1.");
  check_whole_number(min_count, "min_takers", 0, 4294967295.0, "0 and 4294967295");
  check_whole_number(permutation_count, "permutations", 0, 1e8, "0 and 1e8");
  const tree_structure t = r_tree_from_frame(tree_frame, depth_column, upper_bound_column, name_column);
  RHost host(-1, show_progress);
  return with_r_patient_data(
      patient_frame, node_column, target_column, t, R_NilValue, [&](const auto& data) {
        for (const auto y : data.targets()) {
          if (!(y == 0 || y == 1)) {
            Rcpp::stop("The interaction measures need a 0/1 outcome without missing values.");
          }
        }
        return with_r_errors([&] {
          const TreeBounds bounds(t.upper_bound);
          const RowIndex& index = data.row_index(host);
          if (index.n_events() == 0) fail("The outcome has no events: there is no interaction to measure.");
          const RowClosures closures(index, host);
          const bool tested = permutation_count > 0;
          double observed = 0;
          const InteractionPairs found = interaction_pairs(
              bounds, index, closures, static_cast<std::uint64_t>(min_count), tested, alpha, observed,
              host);
          InteractionTest test;
          if (tested && found.tested > 0) {
            test = permute_interactions(found, index, closures, static_cast<std::size_t>(permutation_count),
                                        seed_value, host);
          }
          return interaction_result_list(found, test, tested, observed);
        });
      });
}

//' Interaction measures of cells counted elsewhere
//'
//' @param n11,e11,n10,e10,n01,e01,n00,e00 Takers and events of the four
//'   cells (both, the first only, the second only, neither), one entry per
//'   case.
//' @return A data frame with "expected_both", "omega", "omega025", "reri",
//'   "ratio", "logistic", "logistic_se", "logistic_p" and "flags".
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List interaction_measures_cpp(SEXP n11, SEXP e11, SEXP n10, SEXP e10, SEXP n01, SEXP e01,
                                    SEXP n00, SEXP e00) {
  const std::vector<std::vector<double>> v = {
      read_double_values(n11), read_double_values(e11), read_double_values(n10),
      read_double_values(e10), read_double_values(n01), read_double_values(e01),
      read_double_values(n00), read_double_values(e00)};
  const std::size_t m = v[0].size();
  for (const std::vector<double>& x : v) {
    if (x.size() != m) Rcpp::stop("The cell counts must have one entry per case.");
    for (double y : x) {
      if (!std::isfinite(y) || y != std::floor(y)) Rcpp::stop("The cell counts must be whole numbers.");
    }
  }
  Rcpp::NumericVector expected(m), omega(m), omega025(m), reri(m), ratio(m), logistic(m),
      logistic_se(m), logistic_p(m);
  Rcpp::IntegerVector flags(m);
  with_r_errors([&] {
    for (std::size_t i = 0; i < m; ++i) {
      InteractionCells c;
      c.n11 = v[0][i];
      c.e11 = v[1][i];
      c.n10 = v[2][i];
      c.e10 = v[3][i];
      c.n01 = v[4][i];
      c.e01 = v[5][i];
      c.n00 = v[6][i];
      c.e00 = v[7][i];
      const InteractionMeasures x = interaction_measures(c);
      const auto r = [](double d) { return std::isnan(d) ? NA_REAL : d; };
      expected[i] = r(x.expected);
      omega[i] = r(x.omega);
      omega025[i] = r(x.omega025);
      reri[i] = r(x.reri);
      ratio[i] = r(x.ratio);
      logistic[i] = r(x.logistic);
      logistic_se[i] = r(x.logistic_se);
      logistic_p[i] = r(x.logistic_p);
      flags[i] = x.flags;
    }
    return 0;
  });
  return compact_data_frame(Rcpp::List::create(
      Rcpp::Named("expected_both") = expected, Rcpp::Named("omega") = omega,
      Rcpp::Named("omega025") = omega025, Rcpp::Named("reri") = reri,
      Rcpp::Named("ratio") = ratio, Rcpp::Named("logistic") = logistic,
      Rcpp::Named("logistic_se") = logistic_se, Rcpp::Named("logistic_p") = logistic_p,
      Rcpp::Named("flags") = flags));
}

//' Pairs of nodes as a list of integer vectors
//'
//' @param first,second The pairs' nodes, one entry per pair.
//' @return A list holding each pair's two nodes as an integer vector: the
//'   list column R would otherwise build one pair at a time.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List pair_node_list(SEXP first, SEXP second) {
  const std::vector<int> a = read_int_values(first);
  const std::vector<int> b = read_int_values(second);
  if (a.size() != b.size()) Rcpp::stop("first and second must have one entry per pair.");
  const R_xlen_t m = static_cast<R_xlen_t>(a.size());
  Rcpp::List out(m);
  for (R_xlen_t j = 0; j < m; ++j) {
    SEXP pair = Rf_allocVector(INTSXP, 2);
    SET_VECTOR_ELT(out, j, pair);
    INTEGER(pair)[0] = a[static_cast<std::size_t>(j)];
    INTEGER(pair)[1] = b[static_cast<std::size_t>(j)];
  }
  return out;
}
