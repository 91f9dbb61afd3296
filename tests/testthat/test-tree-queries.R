# The native answers the R layer uses for tree questions and count scores.
# Tree: depths 1, 2, 3, 3, 2, 1, 2 (nodes 0 .. 6; 1 and 4 under 0, 2 and 3
# under 1, 6 under 5).
tq_depth <- c(1L, 2L, 3L, 3L, 2L, 1L, 2L)

test_that("subtree bounds, valid and nested combinations follow the tree", {
  expect_identical(tree_upper_bounds(tq_depth), c(4L, 3L, 2L, 3L, 4L, 6L, 6L))
  cases <- list(  # combination, valid, nested
    list(2L, TRUE, FALSE),
    list(c(2L, 3L), TRUE, FALSE),
    list(c(0L, 3L), FALSE, TRUE),      # 3 lies under 0
    list(c(3L, 1L), FALSE, TRUE),      # any order
    list(c(2L, 2L), FALSE, FALSE),     # a repeat is not nesting
    list(c(4L, 6L, 2L), TRUE, FALSE),
    list(c(5L, 6L), FALSE, TRUE),
    list(integer(0), FALSE, FALSE))
  combos <- lapply(cases, `[[`, 1)
  expect_identical(combinations_valid(combos, tq_depth), vapply(cases, `[[`, TRUE, 2))
  expect_identical(combinations_nested(combos, tq_depth), vapply(cases, `[[`, TRUE, 3))
  expect_false(combinations_valid(list(7L), tq_depth))
  expect_error(combinations_nested(list(c(0L, 7L)), tq_depth),
               "combinations[[1]] holds 7, which is not a node of the tree (0-based node indices 0 to 6).",
               fixed = TRUE)
})

test_that("count scores are R's log phyper and the relative risk", {
  n <- 200; k <- 37
  takers <- c(1, 5, 20, 37, 60, 200, 199)
  events <- c(1, 0, 9, 37, 20, 37, 37)
  expect_equal(count_scores(takers, events, n, k, "hypergeometric"),
               -phyper(events - 1, k, n - k, takers, lower.tail = FALSE, log.p = TRUE),
               tolerance = 1e-13)
  rr <- (events / takers) / ((k - events) / (n - takers))
  rr[takers == n] <- 0
  rr[events == k & takers < n] <- Inf
  expect_identical(count_scores(takers, events, n, k, "relative_risk"), rr)
  expect_error(count_scores(5, 6, n, k, "hypergeometric"), "events <= takers <= n_rows")
  expect_error(count_scores(5, 1, 10, 11, "hypergeometric"), "0 <= n_events <= n_rows")
  expect_error(count_scores(5, 1, n, k, "wilcoxon"), "count events")
})
