test_that("void routines return NULL and scalars convert as R coerces them", {
  s <- test_create_solution(c(3L, 1L))
  expect_null(test_solution_set_score(s, 2.5))
  expect_identical(test_solution_get_score(s), 2.5)
  expect_true(test_solution_contains(s, 3.7))   # 3.7 is read as 3
  expect_true(test_solution_contains(s, TRUE))  # TRUE is read as 1

  err <- caught_error(test_solution_contains(s, c(1, 3)))
  expect_identical(conditionMessage(err), "Expecting a single value: [extent=2].")
  expect_s3_class(err, "Rcpp::not_compatible")
  expect_error(test_solution_contains(s, NULL), "Expecting a single value: [extent=0].", fixed = TRUE)
  expect_error(test_solution_contains(s, "1"), "Not compatible with requested type", fixed = TRUE)
})

test_that("a handle of another kind is never read as a tree", {
  solution <- test_create_solution(1L)
  err <- caught_error(test_tree_info(solution))
  expect_s3_class(err, "Rcpp::exception")
  expect_match(conditionMessage(err), "Expected a tree handle but got a solution handle.", fixed = TRUE)

  tree <- test_create_tree_constructor2(c(1L, 2L))
  expect_error(test_solution_size(tree), "Expected a solution handle but got a tree handle.", fixed = TRUE)
})

test_that("an out-of-range column warning promoted to an error leaves R usable", {
  df <- data.frame(depth = c(1L, 2L))
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(test_create_tree_constructor1(df, 5L, NULL, NULL), "subscript out of bounds")
  options(old)
  expect_identical(test_tree_info(test_create_tree_constructor1(df, 1L, NULL, NULL))$depth, c(1L, 2L))
})
