/*
 * Draws, mutates and crosses combinations for a seeded search, returning new Solution objects and
 * leaving the inputs as they were. Changed node lists go through the Solution constructor, which
 * sorts them and refuses an empty one, so the operators avoid handing it one.
 * random_valid_solution draws until is_valid accepts, and the crossover falls back to the parents;
 * the add, remove and swap mutations return their result without that test.
 * mutate_genetic_algorithm picks between these mutations with one draw of its own.
 */
#include "core/solution_operators.h"

#include <utility>
#include <vector>

#include "core/error.h"

namespace mirvane {

Solution random_valid_solution(const tree_structure& tree, Engine& rng, std::uint64_t size,
                               int max_attempts, bool fixed_size, Host& host) {
  const std::size_t n = tree.size();
  if (n == 0) fail("Cannot create a solution, tree is empty");
  const int last = static_cast<int>(n) - 1;
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    // A size of 0 gives no node, whether fixed or the bound of the size draw.
    if (size == 0) fail("Cannot create a solution from an empty vector");
    // A fixed size uses no draw, so the two modes read the random stream differently.
    const std::uint64_t k = fixed_size ? size : draw_int<std::uint64_t>(rng, 1, size);
    if (k > n) {
      // More nodes than the tree has always repeat one, so the attempt fails:
      // make its draws to keep the stream, but store nothing.
      for (std::uint64_t i = 0; i < k; ++i) {
        draw_int<int>(rng, 0, last);
        // True once in 1,048,576 draws, as the mask covers the low 20 bits.
        if ((i & 0xFFFFF) == 0xFFFFF) host.check_interrupt();
      }
      continue;
    }
    std::vector<int> drawn(static_cast<std::size_t>(k));
    for (int& x : drawn) x = draw_int<int>(rng, 0, last);
    Solution candidate(std::move(drawn));
    if (candidate.is_valid(tree)) return candidate;
  }
  host.warning("Could not generate valid solution in max_attempts. Returning single node.");
  // One further draw after all attempts; a lone node cannot clash with another.
  return Solution{draw_int<int>(rng, 0, last)};
}

Solution mutate_replace_type1(const Solution& solution, const tree_structure& tree, Engine& rng,
                              Host& host) {
  return random_valid_solution(tree, rng, solution.size(), 1000, true, host);
}

Solution mutate_add_remove_type1(const Solution& solution, const tree_structure& tree,
                                 double alpha, Engine& rng, Host& host) {
  const std::vector<int>& nodes = solution.get_nodes();
  const double p = draw_unit(rng);
  std::vector<int> changed = nodes;
  const std::size_t m = nodes.size();
  // p is drawn before the size is looked at, so that draw is made either way. With alpha 1 and
  // four nodes the threshold is 0.25, and a larger p removes a node. A single node is never
  // removed, since the result would be empty.
  if (m >= 2 && p > alpha / static_cast<double>(m)) {
    const int k = draw_int<int>(rng, 0, static_cast<int>(m) - 1);
    changed.erase(changed.begin() + k);
    return Solution(std::move(changed));
  }
  const int last = static_cast<int>(tree.size()) - 1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int e = draw_int<int>(rng, 0, last);
    // A node already held is drawn again, up to 100 times; when the solution holds every node of
    // the tree this ends in the warning and an unchanged copy.
    if (!solution.contains(e)) {
      changed.push_back(e);
      return Solution(std::move(changed));
    }
  }
  host.warning("In mutation 1, couldn't add a candidate to the solution in 100attempts");
  return solution;
}

Solution mutate_swap_type2(const Solution& solution, const tree_structure& tree, Engine& rng) {
  const std::vector<int>& nodes = solution.get_nodes();
  if (nodes.empty()) return solution;
  const std::vector<std::pair<int, int>> moves = solution.determine_vertex(tree);
  // Happens, for example, when the only node has depth 1 and no children.
  if (moves.empty()) return solution;
  const std::pair<int, int> move =
      moves[draw_int<std::size_t>(rng, 0, moves.size() - 1)];
  std::vector<int> changed;
  changed.reserve(nodes.size());
  for (int x : nodes) {
    if (x != move.first) changed.push_back(x);
  }
  changed.push_back(move.second);
  return Solution(std::move(changed));
}

Solution mutate_genetic_algorithm(const Solution& solution, const tree_structure& tree,
                                  double alpha, double prob_mutation_type1, Engine& rng,
                                  Host& host) {
  const double p = draw_unit(rng);
  if (prob_mutation_type1 > p) return mutate_add_remove_type1(solution, tree, alpha, rng, host);
  return mutate_swap_type2(solution, tree, rng);
}

namespace {

// Crossover at a subtree rooted at one of `internal` (the tree's internal nodes).
std::pair<Solution, Solution> crossover_at(const Solution& parent1, const Solution& parent2,
                                           const tree_structure& tree,
                                           const std::vector<int>& internal, Engine& rng) {
  // A tree without internal nodes offers no subtree to swap, and no draw is made.
  if (internal.empty()) return {parent1, parent2};
  const int e = internal[draw_int<std::size_t>(rng, 0, internal.size() - 1)];
  const int end = tree.upper_bound[e];
  auto inside = [e, end](int x) { return e <= x && x <= end; };

  std::vector<int> child1;
  std::vector<int> child2;
  // The first child takes parent1 outside the subtree and parent2 inside it, the second the
  // reverse. For e = 2 and end = 5, parents {1, 3} and {4, 7} give {1, 4} and {3, 7}.
  for (int x : parent1.get_nodes()) {
    if (!inside(x)) child1.push_back(x);
  }
  for (int x : parent2.get_nodes()) {
    if (inside(x)) child1.push_back(x);
  }
  for (int x : parent1.get_nodes()) {
    if (inside(x)) child2.push_back(x);
  }
  for (int x : parent2.get_nodes()) {
    if (!inside(x)) child2.push_back(x);
  }
  // A child is empty when one parent lies wholly inside the subtree and the other wholly outside.
  // The subtree's root then becomes its only node.
  if (child1.empty()) child1.push_back(e);
  if (child2.empty()) child2.push_back(e);
  Solution first(std::move(child1));
  Solution second(std::move(child2));
  if (first.is_valid(tree) && second.is_valid(tree)) return {first, second};
  return {parent1, parent2};
}

}  // namespace

std::pair<Solution, Solution> crossover_single_point(const Solution& parent1,
                                                     const Solution& parent2,
                                                     const tree_structure& tree, Engine& rng) {
  return crossover_at(parent1, parent2, tree, internal_nodes_of(tree), rng);
}

std::pair<Solution, Solution> crossover_single_point(const Solution& parent1,
                                                     const Solution& parent2,
                                                     const tree_structure& tree,
                                                     const TreeLinks& links, Engine& rng) {
  // Both overloads use the same ascending list from internal_nodes_of, so equal engine states give
  // equal crossovers; this one saves rebuilding the list on each call.
  return crossover_at(parent1, parent2, tree, links.internal_nodes(), rng);
}

}  // namespace mirvane
