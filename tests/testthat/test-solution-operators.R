# Variation operators through their handles; expected results are derived
# from MT19937 draws computed in R (helper-mt19937.R).

make_tree <- function(depths) test_create_tree_constructor2(as.integer(depths))
nodes_of <- function(h) test_solution_get_nodes(h)
solution <- function(nodes, score = NULL) {
  h <- test_create_solution(as.integer(nodes))
  if (!is.null(score)) test_solution_set_score(h, score)
  h
}

# Pre-order depths of the test trees; upper bounds follow from the definition.
depths_small <- c(1, 2, 2)                # 0 -> {1, 2}
depths_big <- c(1, 2, 3, 3, 2, 1, 2)      # 0 -> {1 -> {2, 3}, 4}; 5 -> {6}
upper_bounds <- function(depths) {
  n <- length(depths)
  vapply(seq_len(n), function(i) {
    j <- i
    while (j < n && depths[j + 1] > depths[i]) j <- j + 1
    j - 1
  }, 0)
}

valid_nodes <- function(nodes, ub) {
  n <- length(ub)
  if (!length(nodes) || any(nodes < 0 | nodes >= n) || anyDuplicated(nodes)) return(FALSE)
  for (a in nodes) for (b in nodes) if (a < b && ub[a + 1] >= b) return(FALSE)
  TRUE
}

moves_of <- function(nodes, depths) {
  ub <- upper_bounds(depths)
  moves <- list()
  for (u in nodes) {
    d <- depths[u + 1]
    if (d > 1) moves <- c(moves, list(c(u, max(which(depths[seq_len(u)] == d - 1)) - 1)))
    if (ub[u + 1] > u) {
      for (c in (u + 1):ub[u + 1]) if (depths[c + 1] == d + 1) moves <- c(moves, list(c(u, c)))
    }
  }
  moves
}

oracle_random_valid <- function(g, depths, size, fixed) {
  ub <- upper_bounds(depths)
  n <- length(depths)
  for (attempt in 1:1000) {
    k <- if (fixed) size else g$int(1, size)
    nodes <- sort(vapply(seq_len(k), function(i) g$int(0, n - 1), 0))
    if (valid_nodes(nodes, ub)) return(nodes)
  }
  g$int(0, n - 1)
}

oracle_add_remove <- function(g, nodes, depths, alpha) {
  p <- g$unit()
  m <- length(nodes)
  if (m >= 2 && isTRUE(p > alpha / m)) return(sort(nodes[-(g$int(0, m - 1) + 1)]))
  for (attempt in 1:100) {
    e <- g$int(0, length(depths) - 1)
    if (!(e %in% nodes)) return(sort(c(nodes, e)))
  }
  nodes
}

oracle_swap <- function(g, nodes, depths) {
  moves <- moves_of(nodes, depths)
  if (!length(moves)) return(nodes)
  move <- moves[[g$int(0, length(moves) - 1) + 1]]
  sort(c(nodes[nodes != move[1]], move[2]))
}

oracle_crossover <- function(g, p1, p2, depths) {
  ub <- upper_bounds(depths)
  internal <- which(ub != seq_along(ub) - 1) - 1
  if (!length(internal)) return(list(p1, p2))
  e <- internal[g$int(0, length(internal) - 1) + 1]
  inside <- function(x) x >= e & x <= ub[e + 1]
  c1 <- c(p1[!inside(p1)], p2[inside(p2)])
  c2 <- c(p1[inside(p1)], p2[!inside(p2)])
  if (!length(c1)) c1 <- e
  if (!length(c2)) c2 <- e
  c1 <- sort(c1)
  c2 <- sort(c2)
  if (valid_nodes(c1, ub) && valid_nodes(c2, ub)) list(c1, c2) else list(p1, p2)
}

test_that("the R engine reproduces std::mt19937", {
  g <- mt19937(5489)
  expect_identical(g$next_u32(), 3499211612)
  for (i in 2:9999) g$next_u32()
  expect_identical(g$next_u32(), 4123659995)
})

test_that("random valid solutions follow the draw order", {
  tree <- make_tree(depths_big)
  for (seed in c(0L, 1L, 7L, 42L, 1234L, -1L, .Machine$integer.max)) {
    for (case in list(list(2L, TRUE), list(3L, TRUE), list(4L, FALSE), list(1L, TRUE))) {
      got <- nodes_of(test_create_random_valid_solution(tree, case[[1]], seed, case[[2]]))
      want <- oracle_random_valid(mt19937(seed %% 2^32), depths_big, case[[1]], case[[2]])
      expect_equal(got, want, info = paste(seed, case[[1]], case[[2]]))
    }
  }
})

test_that("random construction warns and falls back to one drawn node", {
  msg <- "Could not generate valid solution in max_attempts. Returning single node."
  # A chain 0 -> 1 has no valid pair; four nodes on a three-node tree always repeat one.
  for (case in list(list(c(1, 2), 2L), list(depths_small, 4L))) {
    for (seed in c(3L, 11L)) {
      expect_warning(h <- test_create_random_valid_solution(make_tree(case[[1]]), case[[2]],
                                                           seed, TRUE), msg, fixed = TRUE)
      g <- mt19937(seed)
      for (i in seq_len(1000 * case[[2]])) g$int(0, length(case[[1]]) - 1)
      expect_equal(nodes_of(h), g$int(0, length(case[[1]]) - 1))
    }
  }
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(test_create_random_valid_solution(make_tree(c(1, 2)), 2L, 1L, TRUE), msg,
               fixed = TRUE)
})

test_that("random construction refuses sizes that give no node", {
  tree <- make_tree(depths_small)
  expect_error(test_create_random_valid_solution(tree, -1L, 1L, TRUE),
               "size must be a non-negative integer.", fixed = TRUE)
  expect_error(test_create_random_valid_solution(tree, NA_integer_, 1L, FALSE),
               "size must be a non-negative integer.", fixed = TRUE)
  for (fixed in c(TRUE, FALSE)) {
    expect_error(test_create_random_valid_solution(tree, 0L, 1L, fixed),
                 "Cannot create a solution from an empty vector", fixed = TRUE)
  }
})

test_that("replace mutation draws a new valid solution of the receiver's size", {
  tree <- make_tree(depths_big)
  for (seed in c(5L, 99L, 2024L)) {
    for (nodes in list(c(2L, 5L), 3L, c(2L, 3L, 4L))) {
      got <- nodes_of(test_solution_mutate_replace_type1(solution(nodes), tree, seed))
      expect_equal(got, oracle_random_valid(mt19937(seed), depths_big, length(nodes), TRUE))
    }
  }
})

test_that("add/remove mutation follows the draw order", {
  tree <- make_tree(depths_big)
  cases <- list(list(c(1L, 5L), 1), list(c(1L, 5L), 2), list(c(2L, 3L, 6L), 0.5),
                list(4L, 0), list(c(0L, 6L), 0), list(c(0L, 6L), NaN))
  for (seed in c(1L, 2L, 3L, 10L, 77L, 500L)) {
    for (case in cases) {
      got <- nodes_of(test_solution_mutate_add_remove_type1(solution(case[[1]]), tree,
                                                            case[[2]], seed))
      want <- oracle_add_remove(mt19937(seed), case[[1]], depths_big, case[[2]])
      expect_equal(got, want, info = paste(seed, paste(case[[1]], collapse = ",")))
    }
  }
  # One node, or alpha at least the size: always adds.
  for (seed in 1:5) {
    expect_length(nodes_of(test_solution_mutate_add_remove_type1(solution(4L), tree, 0, seed)), 2)
    expect_length(nodes_of(test_solution_mutate_add_remove_type1(solution(c(1L, 5L)), tree, 2,
                                                                 seed)), 3)
  }
})

test_that("add mutation warns and returns the receiver with its score when no node is new", {
  tree <- make_tree(depths_small)
  receiver <- solution(c(0L, 1L, 2L), score = 4.5)
  test_solution_get_hash(receiver)
  expect_warning(h <- test_solution_mutate_add_remove_type1(receiver, tree, 10, 8L),
                 "In mutation 1, couldn't add a candidate to the solution in 100attempts",
                 fixed = TRUE)
  expect_identical(nodes_of(h), c(0L, 1L, 2L))
  expect_identical(test_solution_get_score(h), 4.5)
  expect_identical(capture.output(test_solution_print(h)),
                   capture.output(test_solution_print(receiver)))
})

test_that("swap mutation moves one node one step along the listed moves", {
  # Node 2 has depth 3 and two children: moves (2,1), (2,3), (2,4) in that order.
  chain <- c(1, 2, 3, 4, 4)
  expect_identical(moves_of(2, chain), list(c(2, 1), c(2, 3), c(2, 4)))
  seen <- list()
  for (seed in 1:12) {
    got <- nodes_of(test_solution_mutate_swap_type2(solution(2L), make_tree(chain), seed))
    expect_equal(got, c(1, 3, 4)[mt19937(seed)$int(0, 2) + 1])
    seen[[length(seen) + 1]] <- got
  }
  expect_length(unique(seen), 3)

  tree <- make_tree(depths_big)
  for (seed in c(0L, 4L, 13L, 256L)) {
    for (nodes in list(c(2L, 5L), c(0L, 6L), c(1L, 4L, 5L), 3L)) {
      got <- nodes_of(test_solution_mutate_swap_type2(solution(nodes), tree, seed))
      expect_equal(got, oracle_swap(mt19937(seed), nodes, depths_big))
    }
  }
  # Same seed, same result.
  expect_identical(nodes_of(test_solution_mutate_swap_type2(solution(c(1L, 5L)), tree, 9L)),
                   nodes_of(test_solution_mutate_swap_type2(solution(c(1L, 5L)), tree, 9L)))
})

test_that("with no move or no internal node the receivers come back with their caches", {
  flat <- make_tree(c(1, 1, 1))
  a <- solution(c(0L, 2L), score = 1.5)
  b <- solution(1L, score = -2)
  swapped <- test_solution_mutate_swap_type2(a, flat, 3L)
  expect_identical(nodes_of(swapped), c(0L, 2L))
  expect_identical(test_solution_get_score(swapped), 1.5)
  children <- test_solution_crossover_single_point(a, b, flat, 3L)
  expect_named(children, c("child1", "child2"))
  expect_identical(nodes_of(children$child1), c(0L, 2L))
  expect_identical(test_solution_get_score(children$child1), 1.5)
  expect_identical(nodes_of(children$child2), 1L)
  expect_identical(test_solution_get_score(children$child2), -2)
})

test_that("genetic-algorithm mutation chooses its operator with the first draw", {
  tree <- make_tree(depths_big)
  for (seed in c(1L, 6L, 31L, 314L)) {
    for (prob in c(0, 0.5, 1)) {
      nodes <- c(1L, 5L)
      got <- nodes_of(test_solution_mutate_genetic_algorithm(solution(nodes), tree, 1.5, prob,
                                                             seed))
      g <- mt19937(seed)
      want <- if (prob > g$unit()) oracle_add_remove(g, nodes, depths_big, 1.5) else
        oracle_swap(g, nodes, depths_big)
      expect_equal(got, want, info = paste(seed, prob))
    }
  }
})

test_that("crossover follows the draw order and keeps the child order", {
  tree <- make_tree(depths_big)
  pairs <- list(list(c(2L, 6L), c(3L, 5L)), list(c(2L, 5L), 0L), list(c(1L, 6L), c(4L, 5L)),
                list(c(0L, 5L), c(2L, 3L, 4L, 6L)))
  fell_back <- logical(0)
  for (seed in c(1L, 2L, 3L, 8L, 21L, 55L)) {
    for (pair in pairs) {
      children <- test_solution_crossover_single_point(solution(pair[[1]]), solution(pair[[2]]),
                                                       tree, seed)
      want <- oracle_crossover(mt19937(seed), pair[[1]], pair[[2]], depths_big)
      expect_equal(list(nodes_of(children$child1), nodes_of(children$child2)), want)
      fell_back <- c(fell_back, identical(want, pair))
    }
  }
  expect_true(any(fell_back) && !all(fell_back))

  # Cutting at 0 (seed 1 draws the first internal node) versus at 5 swaps the roles.
  p1 <- solution(c(2L, 6L))
  p2 <- solution(c(3L, 5L))
  for (seed in 1:6) {
    cut <- c(0, 1, 5)[mt19937(seed)$int(0, 2) + 1]
    children <- test_solution_crossover_single_point(p1, p2, tree, seed)
    if (cut == 5) {
      expect_identical(nodes_of(children$child1), c(2L, 5L))
      expect_identical(nodes_of(children$child2), c(3L, 6L))
    } else {
      expect_identical(nodes_of(children$child1), c(3L, 6L))
      expect_identical(nodes_of(children$child2), c(2L, 5L))
    }
  }
})

test_that("crossover fills an empty child with the cut node and builds fresh children", {
  # One internal node 0 (subtree 0..1); node 2 lies outside.
  tree <- make_tree(c(1, 2, 1))
  children <- test_solution_crossover_single_point(solution(2L), solution(1L), tree, 4L)
  expect_identical(nodes_of(children$child1), c(1L, 2L))
  expect_identical(nodes_of(children$child2), 0L)

  big <- make_tree(depths_big)
  children <- test_solution_crossover_single_point(solution(c(2L, 5L), 1), solution(c(2L, 5L), 2),
                                                   big, 7L)
  for (child in children) {
    expect_identical(nodes_of(child), c(2L, 5L))
    expect_false(test_solution_is_score_computed(child))
  }
})

test_that("solutions with nodes outside the tree never index the tree", {
  tree <- make_tree(depths_small)
  for (nodes in list(99L, -1L, c(1L, 3L))) {
    outside <- solution(nodes)
    expect_error(test_solution_mutate_swap_type2(outside, tree, 1L),
                 "which is not a node of the tree (nodes 0 to 2).", fixed = TRUE)
    expect_error(test_solution_mutate_genetic_algorithm(outside, tree, 1, 0, 1L),
                 "which is not a node of the tree", fixed = TRUE)
    # Crossover only compares values with the cut subtree; such children are invalid.
    children <- test_solution_crossover_single_point(outside, solution(1L), tree, 1L)
    expect_identical(nodes_of(children$child1), as.integer(nodes))
    expect_identical(nodes_of(children$child2), 1L)
  }
  expect_error(test_solution_mutate_swap_type2(solution(99L), tree, 1L),
               "The solution holds node 99, which is not a node of the tree (nodes 0 to 2).",
               fixed = TRUE)
})
