# Solution value type through its handles.

make_tree <- function(depths) test_create_tree_constructor2(as.integer(depths))
nodes_of <- function(h) test_solution_get_nodes(h)
printed <- function(h) paste(capture.output(test_solution_print(h)), collapse = "\n")

test_that("construction sorts, keeps duplicates and refuses an empty vector", {
  expect_identical(nodes_of(test_create_solution(c(7L, 2L, 5L))), c(2L, 5L, 7L))
  h <- test_create_solution(c(4L, 4L))
  expect_identical(nodes_of(h), c(4L, 4L))
  expect_identical(test_solution_size(h), 2L)
  expect_false(test_solution_empty(h))
  expect_true(test_solution_contains(h, 4L))
  expect_false(test_solution_contains(h, 5L))
  expect_false(test_solution_is_valid(h, make_tree(c(1, 1, 1, 1, 1))))
  expect_error(test_create_solution(integer(0)),
               "Cannot create a solution from an empty vector", fixed = TRUE)
})

test_that("hashes match the worked values and do not depend on input order", {
  # The 64-bit hash as two 32-bit halves: hi * 2^32 + lo rounds once, as the
  # conversion to double does, without R's parsing of a 20-digit string
  # (which differs in the last bits under valgrind).
  cases <- list(
    list(nodes = 0L, hash = "11400714819323198548", hi = 0x9e3779b9, lo = 0x7f4a7c54),
    list(nodes = c(5L, 1L), hash = "14813675350809525419", hi = 0xcd94bf3e, lo = 0xcef63cab),
    list(nodes = c(9L, 2L, 7L), hash = "18111443614409491706", hi = 0xfb58c602, lo = 0x3e6504fa)
  )
  for (case in cases) {
    h <- test_create_solution(case$nodes)
    expect_match(printed(h), "hash=NOT_COMPUTED)", fixed = TRUE)
    expect_identical(test_solution_get_hash(h), case$hi * 2^32 + case$lo)
    # Printing shows the cached hash exactly, as an unsigned decimal.
    expect_match(printed(h), paste0(", hash=", case$hash, ")"), fixed = TRUE)
  }
})

test_that("print writes one line with six significant digits", {
  h <- test_create_solution(c(17L, 3L))
  test_solution_set_score(h, 2.5)
  expect_identical(capture.output(test_solution_print(h)),
                   "Solution(nodes=[3, 17], score=2.5, hash=NOT_COMPUTED)")
  expect_output(test_solution_print(test_create_solution(1L)),
                "^Solution\\(nodes=\\[1\\], score=NOT_COMPUTED, hash=NOT_COMPUTED\\)$")
  for (case in list(c(1 / 3, "0.333333"), c(1234567, "1.23457e+06"), c(-0.5, "-0.5"),
                    c(1e-7, "1e-07"), c(100, "100"))) {
    test_solution_set_score(h, as.numeric(case[1]))
    expect_match(printed(h), paste0("score=", case[2], ","), fixed = TRUE)
  }
})

test_that("score and hash caches follow set, invalidate and get", {
  h <- test_create_solution(c(1L, 5L))
  expect_false(test_solution_is_score_computed(h))
  expect_error(test_solution_get_score(h), "Score not computed.", fixed = TRUE)
  test_solution_set_score(h, 2.5)
  expect_true(test_solution_is_score_computed(h))
  expect_identical(test_solution_get_score(h), 2.5)
  test_solution_invalidate_score(h)
  expect_error(test_solution_get_score(h), "Score not computed.", fixed = TRUE)
  test_solution_set_score(h, 1)
  hash <- test_solution_get_hash(h)
  test_solution_invalidate_hash(h)
  expect_match(printed(h), "score=1, hash=NOT_COMPUTED", fixed = TRUE)
  expect_identical(test_solution_get_hash(h), hash)
  test_solution_invalidate(h)
  expect_identical(printed(h), "Solution(nodes=[1, 5], score=NOT_COMPUTED, hash=NOT_COMPUTED)")
})

test_that("equality compares nodes, ordering compares scores", {
  a <- test_create_solution(c(2L, 1L))
  b <- test_create_solution(c(1L, 2L))
  c3 <- test_create_solution(c(1L, 3L))
  test_solution_set_score(a, 1)
  test_solution_set_score(b, 2)
  expect_true(test_solution_equals(a, b))
  expect_false(test_solution_equals(a, c3))
  expect_false(test_solution_equals(a, test_create_solution(c(1L, 2L, 2L))))
  expect_true(test_solution_less_than(a, b))
  expect_false(test_solution_greater_than(a, b))
  expect_true(test_solution_greater_than(b, a))
  test_solution_set_score(c3, 1)
  expect_false(test_solution_less_than(a, c3))
  expect_false(test_solution_greater_than(a, c3))
  msg <- "Cannot compare solutions without computed scores"
  same <- test_create_solution(c(1L, 2L))
  expect_error(test_solution_less_than(a, same), msg, fixed = TRUE)
  expect_error(test_solution_greater_than(same, a), msg, fixed = TRUE)
  expect_error(test_solution_less_than(same, same), msg, fixed = TRUE)
})

test_that("validity rejects out-of-range nodes, duplicates and ancestor pairs", {
  small <- make_tree(c(1, 2, 2))          # node 0 with children 1 and 2
  big <- make_tree(c(1, 2, 3, 3, 2, 1, 2)) # upper bounds 4, 3, 2, 3, 4, 6, 6
  cases <- list(
    list(small, c(1L, 2L), TRUE), list(small, c(0L, 2L), FALSE),
    list(small, c(2L, 3L), FALSE), list(small, -1L, FALSE), list(small, 0L, TRUE),
    list(small, c(1L, 1L), FALSE),
    list(big, c(2L, 3L, 4L, 6L), TRUE), list(big, c(1L, 3L), FALSE),
    list(big, c(3L, 4L, 5L, 6L), FALSE), list(big, c(0L, 5L), TRUE),
    list(big, c(4L, 5L), TRUE), list(big, c(0L, 4L), FALSE)
  )
  for (case in cases) {
    expect_identical(test_solution_is_valid(test_create_solution(case[[2]]), case[[1]]),
                     case[[3]], info = paste(case[[2]], collapse = ","))
  }
})

test_that("handles of the wrong kind or type are refused", {
  tree <- make_tree(c(1, 2, 2))
  sol <- test_create_solution(1L)
  expect_error(test_solution_get_nodes(tree), "Expected a solution handle but got a tree handle.",
               fixed = TRUE)
  expect_error(test_solution_is_valid(sol, sol), "Expected a tree handle but got a solution handle.",
               fixed = TRUE)
  expect_error(test_solution_is_valid(tree, tree), "Expected a solution handle", fixed = TRUE)
  expect_error(test_solution_mutate_swap_type2(sol, sol, 1L), "Expected a tree handle",
               fixed = TRUE)
  expect_error(test_solution_equals(sol, tree), "Expected a solution handle", fixed = TRUE)
  expect_error(test_tree_info(sol), "Expected a tree handle", fixed = TRUE)
  expect_error(test_solution_size(3), "Expecting an external pointer: [type=double].",
               fixed = TRUE)
  expect_error(test_create_random_valid_solution(sol, 1L, 1L, TRUE), "Expected a tree handle",
               fixed = TRUE)
  # A handle that lost its address (as after save and reload).
  dead <- unserialize(serialize(sol, NULL))
  expect_error(test_solution_size(dead), "external pointer is not valid", fixed = TRUE)
})
