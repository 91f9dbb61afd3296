// The operators of the searches on combinations: drawing a random valid
// combination, the four mutations and the single-point crossover. Each draws
// from a caller-owned random engine; the order of the draws is part of every
// seeded result.
#pragma once

#include <cstdint>
#include <utility>

#include "core/host.h"
#include "core/random_draws.h"
#include "core/solution.h"
#include "core/tree_structure.h"

namespace mirvane {

// A valid combination of `size` nodes (`fixed_size`) or of 1 to `size` nodes,
// in at most `max_attempts` draws; otherwise warns and returns a single
// random node. Polls the host during long draws.
Solution random_valid_solution(const tree_structure& tree, Engine& rng, std::uint64_t size,
                               int max_attempts, bool fixed_size, Host& host);

// A new random valid combination of the same size.
Solution mutate_replace_type1(const Solution& solution, const tree_structure& tree, Engine& rng,
                              Host& host);
// Removes a random node (when it holds two or more, with probability
// 1 - alpha / size) or adds a node it lacks.
Solution mutate_add_remove_type1(const Solution& solution, const tree_structure& tree,
                                 double alpha, Engine& rng, Host& host);
// Moves one node to its father or one of its children.
Solution mutate_swap_type2(const Solution& solution, const tree_structure& tree, Engine& rng);
// mutate_add_remove_type1 with probability prob_mutation_type1, otherwise
// mutate_swap_type2.
Solution mutate_genetic_algorithm(const Solution& solution, const tree_structure& tree,
                                  double alpha, double prob_mutation_type1, Engine& rng,
                                  Host& host);

// Swaps the parents' nodes inside the subtree of a random internal node; the
// parents come back unchanged when a child would be invalid.
std::pair<Solution, Solution> crossover_single_point(const Solution& parent1,
                                                     const Solution& parent2,
                                                     const tree_structure& tree, Engine& rng);
// The same crossover with the internal nodes of `links` (built from `tree`).
std::pair<Solution, Solution> crossover_single_point(const Solution& parent1,
                                                     const Solution& parent2,
                                                     const tree_structure& tree,
                                                     const TreeLinks& links, Engine& rng);

}  // namespace mirvane
