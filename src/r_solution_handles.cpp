// Handle routines over solutions and their variation operators.
#include <Rcpp.h>

#include <cstdint>
#include <memory>

#include "r_handles.h"
#include "r_host.h"
#include "core/random_draws.h"
#include "core/solution.h"
#include "core/tree_structure.h"

using namespace mirvane;

namespace {

Solution& solution_of(SEXP handle) { return decode_handle<Solution>(handle, HandleKind::solution); }

const tree_structure& tree_of(SEXP handle) {
  return decode_handle<tree_structure>(handle, HandleKind::tree);
}

SEXP wrap_solution(const Solution& solution) {
  auto object = std::make_unique<Solution>(solution);
  return make_handle(object.release(), HandleKind::solution);
}

}  // namespace

// [[Rcpp::export]]
SEXP test_create_solution(const Rcpp::IntegerVector& nodes) {
  return wrap_solution(
      with_r_errors([&] { return Solution(std::vector<int>(nodes.begin(), nodes.end())); }));
}

// [[Rcpp::export]]
Rcpp::IntegerVector test_solution_get_nodes(SEXP solution) {
  const std::vector<int>& nodes = solution_of(solution).get_nodes();
  return Rcpp::IntegerVector(nodes.begin(), nodes.end());
}

// [[Rcpp::export]]
int test_solution_size(SEXP solution) { return static_cast<int>(solution_of(solution).size()); }

// [[Rcpp::export]]
bool test_solution_empty(SEXP solution) { return solution_of(solution).empty(); }

// [[Rcpp::export]]
void test_solution_set_score(SEXP solution, double value) { solution_of(solution).set_score(value); }

// [[Rcpp::export]]
double test_solution_get_score(SEXP solution) {
  const Solution& s = solution_of(solution);
  return with_r_errors([&] { return s.get_score(); });
}

// [[Rcpp::export]]
bool test_solution_is_score_computed(SEXP solution) {
  return solution_of(solution).is_score_computed();
}

// [[Rcpp::export]]
void test_solution_invalidate_score(SEXP solution) { solution_of(solution).invalidate_score(); }

// [[Rcpp::export]]
double test_solution_get_hash(SEXP solution) {
  return static_cast<double>(solution_of(solution).get_hash());
}

// [[Rcpp::export]]
void test_solution_invalidate_hash(SEXP solution) { solution_of(solution).invalidate_hash(); }

// [[Rcpp::export]]
void test_solution_invalidate(SEXP solution) { solution_of(solution).invalidate(); }

// [[Rcpp::export]]
bool test_solution_is_valid(SEXP solution, SEXP tree) {
  const Solution& s = solution_of(solution);
  return s.is_valid(tree_of(tree));
}

// [[Rcpp::export]]
bool test_solution_contains(SEXP solution, int node) {
  return solution_of(solution).contains(node);
}

// [[Rcpp::export]]
void test_solution_print(SEXP solution) {
  const Solution& s = solution_of(solution);
  RHost host;
  s.print(host);
}

// [[Rcpp::export]]
bool test_solution_less_than(SEXP a, SEXP b) {
  const Solution& left = solution_of(a);
  const Solution& right = solution_of(b);
  return with_r_errors([&] { return left < right; });
}

// [[Rcpp::export]]
bool test_solution_greater_than(SEXP a, SEXP b) {
  const Solution& left = solution_of(a);
  const Solution& right = solution_of(b);
  return with_r_errors([&] { return left > right; });
}

// [[Rcpp::export]]
bool test_solution_equals(SEXP a, SEXP b) {
  const Solution& left = solution_of(a);
  const Solution& right = solution_of(b);
  return left == right;
}

// [[Rcpp::export]]
SEXP test_create_random_valid_solution(SEXP tree, int size, int seed, bool fixed_size) {
  const tree_structure& t = tree_of(tree);
  if (size < 0) Rcpp::stop("size must be a non-negative integer.");
  Engine rng(static_cast<std::uint32_t>(seed));
  RHost host;
  return wrap_solution(with_r_errors([&] {
    return Solution::create_random_valid(t, rng, static_cast<std::uint64_t>(size), 1000,
                                         fixed_size, host);
  }));
}

// [[Rcpp::export]]
SEXP test_solution_mutate_swap_type2(SEXP solution, SEXP tree, int seed) {
  const Solution& s = solution_of(solution);
  const tree_structure& t = tree_of(tree);
  Engine rng(static_cast<std::uint32_t>(seed));
  return wrap_solution(with_r_errors([&] { return s.mutate_swap_type2(t, rng); }));
}

// [[Rcpp::export]]
SEXP test_solution_mutate_add_remove_type1(SEXP solution, SEXP tree, double alpha, int seed) {
  const Solution& s = solution_of(solution);
  const tree_structure& t = tree_of(tree);
  Engine rng(static_cast<std::uint32_t>(seed));
  RHost host;
  return wrap_solution(
      with_r_errors([&] { return s.mutate_add_remove_type1(t, alpha, rng, host); }));
}

// [[Rcpp::export]]
SEXP test_solution_mutate_genetic_algorithm(SEXP solution, SEXP tree, double alpha,
                                            double prob_type1, int seed) {
  const Solution& s = solution_of(solution);
  const tree_structure& t = tree_of(tree);
  Engine rng(static_cast<std::uint32_t>(seed));
  RHost host;
  return wrap_solution(with_r_errors(
      [&] { return s.mutate_genetic_algorithm(t, alpha, prob_type1, rng, host); }));
}

// [[Rcpp::export]]
SEXP test_solution_mutate_replace_type1(SEXP solution, SEXP tree, int seed) {
  const Solution& s = solution_of(solution);
  const tree_structure& t = tree_of(tree);
  Engine rng(static_cast<std::uint32_t>(seed));
  RHost host;
  return wrap_solution(with_r_errors([&] { return s.mutate_replace_type1(t, rng, host); }));
}

// [[Rcpp::export]]
Rcpp::List test_solution_crossover_single_point(SEXP parent1, SEXP parent2, SEXP tree,
                                                int seed) {
  const Solution& first = solution_of(parent1);
  const Solution& second = solution_of(parent2);
  const tree_structure& t = tree_of(tree);
  Engine rng(static_cast<std::uint32_t>(seed));
  const std::pair<Solution, Solution> children =
      with_r_errors([&] { return Solution::crossover_single_point(first, second, t, rng); });
  Rcpp::RObject child1 = wrap_solution(children.first);
  Rcpp::RObject child2 = wrap_solution(children.second);
  return Rcpp::List::create(Rcpp::Named("child1") = child1, Rcpp::Named("child2") = child2);
}
