// Handle routines over solutions and their variation operators.
#include <Rcpp.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "r_argument_decoding.h"
#include "r_handles.h"
#include "r_host.h"
#include "core/random_draws.h"
#include "core/solution.h"
#include "core/solution_operators.h"
#include "core/tree_structure.h"

using namespace mirvane;

namespace {

// Returns a reference to the object behind the handle, not a copy. The setters and invalidators
// therefore change the solution that the R side goes on holding, and a later getter on the same
// handle sees the change.
Solution& solution_of(SEXP handle) { return decode_handle<Solution>(handle, HandleKind::solution); }

const tree_structure& tree_of(SEXP handle) {
  // The tree comes back const: validity checks and operators read it, so one tree handle can serve
  // many calls.
  return decode_handle<tree_structure>(handle, HandleKind::tree);
}

// Copies the solution into a new heap object and gives the handle ownership of it. release() ends
// the unique_ptr's claim, which keeps the object from being deleted when this function returns.
// Routines that end here return a fresh handle and do not alias the solution they were given.
SEXP wrap_solution(const Solution& solution) {
  auto object = std::make_unique<Solution>(solution);
  return make_handle(object.release(), HandleKind::solution);
}

}  // namespace

// [[Rcpp::export]]
SEXP test_create_solution(SEXP nodes) {
  // The argument is decoded before the guarded call. The vector is then moved into the
  // constructor, which runs inside with_r_errors so that anything it throws passes through that
  // wrapper.
  std::vector<int> values = read_int_values(nodes);
  return wrap_solution(with_r_errors([&] { return Solution(std::move(values)); }));
}

// [[Rcpp::export]]
Rcpp::IntegerVector test_solution_get_nodes(SEXP solution) {
  const std::vector<int>& nodes = solution_of(solution).get_nodes();
  // The range constructor copies the nodes, so editing the returned R vector leaves the solution
  // as it was.
  return Rcpp::IntegerVector(nodes.begin(), nodes.end());
}

// [[Rcpp::export]]
int test_solution_size(SEXP solution) { return static_cast<int>(solution_of(solution).size()); }

// [[Rcpp::export]]
bool test_solution_empty(SEXP solution) { return solution_of(solution).empty(); }

// [[Rcpp::export]]
void test_solution_set_score(SEXP solution, SEXP value) {
  // The value is decoded before the solution is touched; if decoding fails, the old score stays in
  // place.
  const double score = read_single_double(value);
  solution_of(solution).set_score(score);
}

// [[Rcpp::export]]
double test_solution_get_score(SEXP solution) {
  const Solution& s = solution_of(solution);
  // Reading the score goes through with_r_errors, while test_solution_is_score_computed asks about
  // its state without fetching it.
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
  // The hash travels as an R numeric, which holds integers exactly only up to 2^53. Above that,
  // neighbours can merge: 9007199254740993 would arrive as 9007199254740992, so equal results
  // there do not prove equal hashes.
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
bool test_solution_contains(SEXP solution, SEXP node) {
  const int wanted = read_single_int(node);
  return solution_of(solution).contains(wanted);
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
  // Both handles are decoded first, so only the ordering itself runs inside with_r_errors.
  // Equality, further down, is called without that wrapper.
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
SEXP test_create_random_valid_solution(SEXP tree, SEXP size, SEXP seed, SEXP fixed_size) {
  const int n_nodes = read_single_int(size);
  const int seed_value = read_single_int(seed);
  const bool exact_size = read_single_bool(fixed_size);
  const tree_structure& t = tree_of(tree);
  // This must come before the cast to an unsigned type below, where -1 would turn into
  // 18446744073709551615. Zero is let through.
  if (n_nodes < 0) Rcpp::stop("size must be a non-negative integer.");
  // The engine is local and seeded on each call, so no generator state carries over between calls.
  // The cast wraps negative seeds instead of refusing them: -1 becomes 4294967295.
  Engine rng(static_cast<std::uint32_t>(seed_value));
  RHost host;
  return wrap_solution(with_r_errors([&] {
    return random_valid_solution(t, rng, static_cast<std::uint64_t>(n_nodes), 1000, exact_size,
                                 host);
  }));
}

// [[Rcpp::export]]
SEXP test_solution_mutate_swap_type2(SEXP solution, SEXP tree, SEXP seed) {
  const int seed_value = read_single_int(seed);
  const Solution& s = solution_of(solution);
  const tree_structure& t = tree_of(tree);
  Engine rng(static_cast<std::uint32_t>(seed_value));
  // The operator gets the parent as a const reference and its result is wrapped as a new solution,
  // so the caller's handle still shows the parent afterwards.
  return wrap_solution(with_r_errors([&] { return mutate_swap_type2(s, t, rng); }));
}

// [[Rcpp::export]]
SEXP test_solution_mutate_add_remove_type1(SEXP solution, SEXP tree, SEXP alpha, SEXP seed) {
  // Scalars are decoded before handles here, so a bad alpha or seed is reported ahead of a bad
  // solution or tree.
  const double alpha_value = read_single_double(alpha);
  const int seed_value = read_single_int(seed);
  const Solution& s = solution_of(solution);
  const tree_structure& t = tree_of(tree);
  Engine rng(static_cast<std::uint32_t>(seed_value));
  RHost host;
  return wrap_solution(
      with_r_errors([&] { return mutate_add_remove_type1(s, t, alpha_value, rng, host); }));
}

// [[Rcpp::export]]
SEXP test_solution_mutate_genetic_algorithm(SEXP solution, SEXP tree, SEXP alpha,
                                            SEXP prob_type1, SEXP seed) {
  const double alpha_value = read_single_double(alpha);
  const double type1_probability = read_single_double(prob_type1);
  const int seed_value = read_single_int(seed);
  const Solution& s = solution_of(solution);
  const tree_structure& t = tree_of(tree);
  Engine rng(static_cast<std::uint32_t>(seed_value));
  RHost host;
  return wrap_solution(with_r_errors([&] {
    // alpha and the type 1 probability are both doubles next to each other, so swapping them would
    // still compile; keep this order in step with the operator's declaration.
    return mutate_genetic_algorithm(s, t, alpha_value, type1_probability, rng, host);
  }));
}

// [[Rcpp::export]]
SEXP test_solution_mutate_replace_type1(SEXP solution, SEXP tree, SEXP seed) {
  const int seed_value = read_single_int(seed);
  const Solution& s = solution_of(solution);
  const tree_structure& t = tree_of(tree);
  Engine rng(static_cast<std::uint32_t>(seed_value));
  RHost host;
  return wrap_solution(with_r_errors([&] { return mutate_replace_type1(s, t, rng, host); }));
}

// [[Rcpp::export]]
Rcpp::List test_solution_crossover_single_point(SEXP parent1, SEXP parent2, SEXP tree,
                                                SEXP seed) {
  const int seed_value = read_single_int(seed);
  const Solution& first = solution_of(parent1);
  const Solution& second = solution_of(parent2);
  const tree_structure& t = tree_of(tree);
  Engine rng(static_cast<std::uint32_t>(seed_value));
  // Both children come from a single call on one engine, so a given seed fixes them as a pair.
  const std::pair<Solution, Solution> children =
      with_r_errors([&] { return crossover_single_point(first, second, t, rng); });
  // Each child is held in an RObject because wrapping the second one can allocate, and R's garbage
  // collector could otherwise reclaim the first handle while only a bare SEXP pointed to it.
  Rcpp::RObject child1 = wrap_solution(children.first);
  Rcpp::RObject child2 = wrap_solution(children.second);
  return Rcpp::List::create(Rcpp::Named("child1") = child1, Rcpp::Named("child2") = child2);
}
