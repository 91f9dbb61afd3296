# compute_score: argument checks in order and the result list.

cs_depths <- c(1L, 2L, 2L, 1L)
cs_binary <- local({
  p <- data.frame(target = c(1L, 0L, 1L, 0L, 1L))
  p$nodes <- list(1L, 2L, c(1L, 3L), 3L, integer(0))
  p
})
cs_continuous <- transform(cs_binary, target = c(2.5, 1, 3, 0.5, 4), id = 1:5)

test_that("the result lists scores, takers and value vectors in list order", {
  combos <- list(c(4L, 2L), 1L, 2)
  res <- score_given(combos, cs_binary, cs_depths, "hypergeometric", NULL)
  expect_named(res, c("solutions", "scores", "number of takers", "QT_diff_distribution"))
  expect_identical(res$solutions, combos)
  expect_identical(res$`number of takers`, c(1, 3, 2))
  expect_type(res$scores, "double")
  expect_identical(res$QT_diff_distribution, list())

  res <- score_given(combos, cs_continuous, cs_depths, "QT")
  expect_identical(res$`number of takers`, c(1, 3, 2))
  expect_length(res$QT_diff_distribution, 3)
  expect_identical(res$QT_diff_distribution[[3]], c(2.5, 3))
})

test_that("an empty list gives empty results and never checks the score type", {
  for (case in list(list(cs_binary, "wilcoxon", NULL), list(cs_continuous, "rr", "id"))) {
    res <- score_given(list(), case[[1]], cs_depths, case[[2]], case[[3]])
    expect_named(res, c("solutions", "scores", "number of takers", "QT_diff_distribution"))
    expect_identical(res$scores, numeric(0))
    expect_identical(res$`number of takers`, numeric(0))
    expect_identical(res$QT_diff_distribution, list())
  }
})

test_that("score types outside a target's table are refused at the first combination", {
  expect_error(score_given(list(1L), cs_binary, cs_depths, "wilcoxon", NULL),
               "^Unknown score type$")
  expect_error(score_given(list(1L), cs_binary, cs_depths, "bootstrap", NULL),
               "^Unknown score type$")
  for (type in c("hypergeometric", "relative_risk", "pwp_rao")) {
    expect_error(score_given(list(1L), cs_continuous, cs_depths, type), "^Wrong score type$")
  }
})

test_that("invalid tree rows name their list position before any scoring", {
  msg <- function(i) {
    sprintf("cocktail_list[[%d]] contains an invalid tree row; indices must lie between 1 and 4.", i)
  }
  for (bad in list(0L, NA_integer_, 5L, c(1L, -2L), 5.5)) {
    expect_error(score_given(list(1L, 2L, bad), cs_binary, cs_depths, "rr", NULL), msg(3),
                 fixed = TRUE)
  }
  # Checked before the patient table is read (its node column is missing here).
  expect_error(compute_score(list(9L), cs_binary, "no_such_column", "target",
                             data.frame(depth = cs_depths), "depth", NULL, NULL, NULL, "rr"),
               msg(1), fixed = TRUE)
  expect_error(score_given(list(1L, integer(0)), cs_binary, cs_depths, "rr", NULL),
               "Cannot create a solution from an empty vector", fixed = TRUE)
  expect_error(score_given(list("a"), cs_binary, cs_depths, "rr", NULL),
               "Not compatible with requested type: [type=character; target=integer].",
               fixed = TRUE)
})

test_that("continuous targets need an id column, checked after the score type", {
  msg <- "id_column is required for continuous-outcome scores."
  expect_error(score_given(list(1L), cs_continuous, cs_depths, "wilcoxon", NULL), msg,
               fixed = TRUE)
  # Even when the type would be refused later, or the list holds an invalid row.
  expect_error(score_given(list(0L), cs_continuous, cs_depths, "hypergeometric", NULL), msg,
               fixed = TRUE)
  expect_error(score_given(list(1L), cs_continuous, cs_depths, "nope", NULL),
               "Unknown score type: 'nope'", fixed = TRUE)
  # A 0/1 target ignores the id column.
  res <- score_given(list(1L), cs_binary, cs_depths, "rr", "no_such_column")
  expect_identical(res$`number of takers`, 3)
})

test_that("the 0-based scoring routine scores as compute_score does on the rows one above", {
  combos <- list(c(3L, 1L), 0L, 1, c(0L, 3L))
  tree <- data.frame(depth = cs_depths)
  for (case in list(list(cs_binary, "hypergeometric", NULL), list(cs_continuous, "wilcoxon", "id"))) {
    own <- mirvane:::score_node_combinations(combos, case[[1]], "nodes", "target", tree, "depth",
                                             case[[3]], NULL, case[[2]])
    rows <- compute_score(lapply(combos, function(v) v + 1L), case[[1]], "nodes", "target", tree,
                          "depth", case[[3]], NULL, NULL, case[[2]])
    expect_identical(own[-1], rows[-1], info = case[[2]])
    expect_identical(own$solutions, combos)
  }
  for (bad in list(list(4L, "4"), list(c(0L, -1L), "-1"), list(NA_integer_, "NA"))) {
    expect_error(mirvane:::score_node_combinations(list(0L, bad[[1]]), cs_binary, "nodes", "target",
                                                   tree, "depth", NULL, NULL, "hypergeometric"),
                 sprintf("combinations[[2]] holds %s, which is not a node of the tree (0-based node indices 0 to 3).",
                         bad[[2]]), fixed = TRUE)
  }
})
