#include "r_ga_seeds.h"

#include <string>
#include <utility>

#include "r_argument_decoding.h"

std::vector<mirvane::Solution> r_seed_population(SEXP seed_population,
                                                 const mirvane::tree_structure& tree,
                                                 const mirvane::GAParams& params,
                                                 mirvane::Host& host, int index_base) {
  params.validate();
  std::vector<mirvane::Solution> seeds;
  if (Rf_isNull(seed_population)) return seeds;
  const Rcpp::List list(seed_population);
  const R_xlen_t count = list.size();
  mirvane::check_seed_count(static_cast<std::uint64_t>(count), params.population_size);
  seeds.reserve(static_cast<std::size_t>(count));
  for (R_xlen_t i = 0; i < count; ++i) {
    // R's own coercion would warn about out-of-range doubles in a way that,
    // under options(warn = 2), jumps over C++ destructors.
    std::vector<int> nodes = read_int_values(list[i]);
    for (int& node : nodes) {
      // NA (INT_MIN) would overflow on the shift; -1 is equally outside the
      // tree, so the seed is skipped like any invalid one.
      node = node == NA_INTEGER ? -1 : node - index_base;
    }
    mirvane::Solution seed(std::move(nodes));
    if (seed.is_valid(tree)) {
      seeds.push_back(std::move(seed));
    } else {
      host.print("Warning: Seed individual at index " + std::to_string(i) +
                 " is invalid and was skipped.\n");
    }
  }
  return seeds;
}
