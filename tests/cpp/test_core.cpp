// Tests of the algorithmic core on its own, built with no R header: the tree's
// subtree bounds, the coverage rule, a score against R's phyper, and seeded
// operator draws against the streams the R routines give for the same seeds.
#include <catch2/catch.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/combination_screen.h"
#include "core/error.h"
#include "core/host.h"
#include "core/patient_data.h"
#include "core/random_draws.h"
#include "core/score_functions.h"
#include "core/thread_policy.h"
#include "core/solution.h"
#include "core/solution_operators.h"
#include "core/tree_structure.h"

using namespace mirvane;

namespace {

// Pre-order depths of a small two-root tree:
//   0 ─ 1 ─ 2          5 ─ 6
//       │  └ 3
//       └ 4
const std::vector<int> kDepths = {1, 2, 3, 3, 2, 1, 2};

// A 0/1 patient table on `tree`, one node list and one target per row.
PatientData<int> table(const tree_structure& tree, const std::vector<std::vector<int>>& rows,
                       const std::vector<int>& target) {
  PatientRows<int> in;
  in.n_patients = rows.size();
  in.target = target;
  in.row_offsets.push_back(0);
  for (const auto& r : rows) {
    in.node_values.insert(in.node_values.end(), r.begin(), r.end());
    in.row_offsets.push_back(in.node_values.size());
  }
  return PatientData<int>(std::move(in), tree);
}

}  // namespace

TEST_CASE("subtree upper bounds follow from the pre-order depths") {
  const tree_structure tree(kDepths);
  CHECK(tree.upper_bound == std::vector<int>({4, 3, 2, 3, 4, 6, 6}));

  // Given bounds are kept when each lies within its node's possible range.
  const tree_structure given(kDepths, std::vector<int>({4, 3, 2, 3, 4, 6, 6}));
  CHECK(given.upper_bound == tree.upper_bound);
}

TEST_CASE("bad depth vectors are refused with the library's messages") {
  struct Case {
    std::vector<int> depths;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "No value in depth vector, the given vector is wrong"},
      {{1, 0}, "Tree depths must be positive integers."},
      {{1, 3}, "The son of a node must be in the next depth of the tree."},
  };
  for (const Case& c : cases) {
    CAPTURE(c.depths);
    CHECK_THROWS_MATCHES(tree_structure(c.depths), Error, Catch::Message(c.message));
  }
  // Given bounds are trusted only within [own index, last node]: every subtree
  // walk indexes the tree's vectors up to them.
  CHECK_THROWS_MATCHES(tree_structure(kDepths, std::vector<int>({4, 0, 2, 3, 4, 6, 6})), Error,
                       Catch::Message("Invalid upper bound for tree row 2: each upper bound must "
                                      "be a 0-based node index between the row's own index and "
                                      "6."));
  CHECK_THROWS_AS(tree_structure(kDepths, std::vector<int>({4, 3, 2, 3, 4, 6, 7})), Error);
}

TEST_CASE("a row takes a combination when it holds a node under each combination node") {
  const tree_structure tree(kDepths);
  const PatientData<int> data = table(tree, {{3}, {2, 6}, {4}, {}, {0}}, {0, 0, 0, 0, 0});
  struct Case {
    std::size_t row;
    std::vector<int> combination;
    bool takes;
  };
  const std::vector<Case> cases = {
      {0, {1}, true},       // 3 lies under 1
      {0, {0}, true},       // and under the root 0
      {0, {4}, false},      // a sibling subtree
      {0, {3, 3}, true},    // one row node may serve a repeated combination node
      {1, {1, 5}, true},    // one node under each root
      {1, {3}, false},      // 2 is a sibling of 3, not below it
      {2, {1}, false},      // 4 is outside [1, 3]
      {4, {1}, false},      // the parent does not take its child's combination
      {3, {}, true},        // the empty combination is taken by every row
      {3, {0}, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.row, c.combination);
    CHECK(data.row_takes(c.row, c.combination.data(), c.combination.size()) == c.takes);
    CHECK(data.patient_has_combination(c.row, c.combination) == c.takes);
  }
  // A row past the table is not taken, and a node outside the tree is an error.
  CHECK_FALSE(data.patient_has_combination(5, {0}));
  CHECK_THROWS_AS(data.patient_has_combination(0, {7}), Error);
}

TEST_CASE("the hypergeometric score is R's upper-tail log phyper") {
  const tree_structure tree(kDepths);
  // Ten rows, four events; the five rows under node 1 hold three of them.
  const PatientData<int> data =
      table(tree, {{1}, {2}, {3}, {2, 5}, {3, 6}, {4}, {5}, {6}, {0}, {4, 6}},
            {1, 1, 0, 1, 0, 1, 0, 0, 0, 0});
  const Solution combination({1});
  // Scores read the index their caller built through its host.
  CHECK_THROWS_AS(ScoreFunctions<int>::compute_hypergeometric_with_data(data, combination), Error);
  RecordingHost host;
  data.row_index(host);
  const ScoreResult r = ScoreFunctions<int>::compute_hypergeometric_with_data(data, combination);
  CHECK(r.n_takers == 5);
  CHECK(r.n_taker_events == 3);
  // -phyper(2, 4, 6, 5, lower.tail = FALSE, log.p = TRUE) in R.
  CHECK(r.score == Approx(1.3397743454849973).epsilon(1e-12));
  // No taker, no score.
  const PatientData<int> untaken = table(tree, {{5}}, {1});
  untaken.row_index(host);
  const ScoreResult none = ScoreFunctions<int>::compute_hypergeometric_with_data(untaken, combination);
  CHECK(none.n_takers == 0);
  CHECK(none.score == 0.0);
}

TEST_CASE("seeded operator draws repeat the R routines' streams") {
  // The nodes test_create_random_valid_solution and test_solution_mutate_swap_type2
  // return in R for the same tree, combination and seeds.
  const tree_structure tree(kDepths);
  RecordingHost host;
  const std::vector<std::pair<int, std::vector<int>>> random_valid = {
      {1, {2, 4, 6}}, {42, {2, 3, 4}}, {2024, {1, 4, 5}}};
  for (const auto& [seed, nodes] : random_valid) {
    CAPTURE(seed);
    Engine rng(static_cast<std::uint32_t>(seed));
    const Solution drawn = random_valid_solution(tree, rng, 3, 1000, true, host);
    CHECK(drawn.get_nodes() == nodes);
    CHECK(drawn.is_valid(tree));
  }
  const std::vector<std::pair<int, std::vector<int>>> swapped = {
      {3, {3, 5}}, {7, {0, 5}}, {99, {3, 5}}};
  const Solution start({1, 5});
  for (const auto& [seed, nodes] : swapped) {
    CAPTURE(seed);
    Engine rng(static_cast<std::uint32_t>(seed));
    CHECK(mutate_swap_type2(start, tree, rng).get_nodes() == nodes);
  }
  CHECK(host.warnings.empty());
}

TEST_CASE("the screen counts each extension of the bases once, leaving nested ones out") {
  // Tree 0 ─ 1, 0 ─ 2, and 3; rows {1, 3} {2, 3} {1, 2} {1, 3}, events 1 0 1 0.
  const tree_structure tree(std::vector<int>{1, 2, 2, 1});
  const PatientData<int> data = table(tree, {{1, 3}, {2, 3}, {1, 2}, {1, 3}}, {1, 0, 1, 0});
  RecordingHost host;
  const TreeBounds bounds(tree.upper_bound);
  const RowIndex& index = data.row_index(host);
  const RowClosures closures(index, host);
  // {1} + 0 is nested; {3} + 1 was listed from the earlier base {1}.
  const ScreenExtensions ext = screen_extensions(index, closures, bounds, {{1}, {3}}, 1, host);
  CHECK(ext.base == std::vector<std::uint32_t>{0, 0, 1, 1});
  CHECK(ext.node == std::vector<int>{2, 3, 0, 2});
  CHECK(ext.takers == std::vector<std::uint64_t>{1, 2, 3, 1});
  CHECK(ext.events == std::vector<std::uint64_t>{1, 1, 1, 0});
  // The empty base gives every single node; a floor drops the rarely taken.
  const ScreenExtensions singles = screen_extensions(index, closures, bounds, {{}}, 3, host);
  CHECK(singles.node == std::vector<int>{0, 1, 3});
  CHECK(singles.takers == std::vector<std::uint64_t>{4, 3, 3});
  CHECK_THROWS_AS(screen_extensions(index, closures, bounds, {{3, 1}}, 1, host), Error);
}

TEST_CASE("tree moves read from the children lists are the moves the subtree scan finds") {
  const tree_structure tree(kDepths);
  const TreeLinks links(tree);
  CHECK(links.has_children());
  CHECK(links.internal_nodes() == std::vector<int>({0, 1, 5}));
  for (int a = 0; a < 7; ++a) {
    for (int b = a + 1; b < 7; ++b) {
      CAPTURE(a, b);
      const Solution s({a, b});
      CHECK(s.determine_vertex(tree, links) == s.determine_vertex(tree));
    }
  }
  // Given bounds that cut node 1's subtree short: the lists would disagree
  // with the scan (children 2 and 3), so the moves keep scanning.
  const tree_structure cut(kDepths, std::vector<int>({4, 1, 2, 3, 4, 6, 6}));
  const TreeLinks cut_links(cut);
  CHECK_FALSE(cut_links.has_children());
  const Solution s({1, 5});
  CHECK(s.determine_vertex(cut, cut_links) == s.determine_vertex(cut));
  CHECK(s.determine_vertex(cut, cut_links) ==
        std::vector<std::pair<int, int>>({{1, 0}, {5, 6}}));
}

TEST_CASE("the thread policy: the host's limit, else the idle processors") {
  // max_threads, processors, runnable -> team
  const int cases[][4] = {
      {8, 8, 0, 8},   // load unknown: the runtime's default
      {8, 8, 1, 8},   // only the caller runs
      {8, 8, 5, 4},   // four others busy
      {8, 2, 9, 1},   // overloaded: one thread
      {0, 4, 1, 1},   // never below one
      {2, 16, 3, 2},  // the default caps the idle count
  };
  for (const auto& c : cases) {
    CAPTURE(c[0], c[1], c[2]);
    CHECK(team_for_load(c[0], c[1], c[2]) == c[3]);
  }
  RecordingHost host;
  host.threads = 3;
  CHECK(team_size(host) == 3);
  host.threads = 0;
  CHECK(team_size(host) >= 1);
}
