# The node-to-rows index against brute force from the definitions and against
# the row-scan routines.

# Pre-order depths of a random forest whose levels go down to max_depth.
ri_random_depths <- function(n, max_depth = 4) {
  d <- integer(n)
  d[1] <- 1L
  for (i in seq_len(n)[-1]) d[i] <- sample.int(min(d[i - 1] + 1L, max_depth), 1)
  d
}

# Rows drawn from the first `used` nodes only, so later nodes have no taker;
# some rows are empty, some hold a node with its father, some repeat a node.
ri_table <- function(n_rows, depths, used = length(depths) - 3) {
  upper <- oracle_upper_bounds(depths)
  rows <- lapply(seq_len(n_rows), function(i) sample.int(used, sample(0:4, 1)) - 1L)
  father <- vapply(seq_along(depths), function(v) {
    a <- which(seq_along(depths) < v & upper + 1L >= v & depths == depths[v] - 1L)
    if (length(a) == 0) NA_integer_ else as.integer(max(a) - 1L)
  }, integer(1))
  for (i in seq(1, n_rows, by = 7)) {
    v <- sample(which(!is.na(father[seq_len(used)])), 1)
    rows[[i]] <- c(v - 1L, father[v])
  }
  for (i in seq(3, n_rows, by = 11)) rows[[i]] <- c(rows[[i]], rows[[i]])
  rows[[2]] <- integer(0)
  df <- data.frame(target = rbinom(n_rows, 1, 0.3), id = sample.int(n_rows %/% 2, n_rows, TRUE),
                   hadm = seq_len(n_rows))
  df$nodes <- rows
  df
}

ri_closure <- function(row, upper) {
  n <- length(upper)
  which(vapply(seq_len(n) - 1L, function(c) any(row >= c & row <= upper[c + 1]), logical(1))) - 1L
}

ri_tree <- function(depths) data.frame(depth = depths)

test_that("takers through the index are the rows the row scan finds, in row order", {
  set.seed(11)
  depths <- ri_random_depths(30)
  upper <- oracle_upper_bounds(depths)
  df <- ri_table(300, depths)
  n <- length(depths)
  combos <- c(list(integer(0), n - 1L, c(0L, n - 1L)),
              lapply(1:40, function(i) sample.int(n, sample(1:3, 1)) - 1L))
  oracle <- lapply(combos, function(cmb) which(oracle_takes(df$nodes, cmb, upper)))
  scan <- get_taker(combos, df, "nodes", "target", "hadm", "hadm", ri_tree(depths), "depth",
                    NULL, NULL)$idx_set
  expect_identical(scan, oracle)
  # Bitsets for every taken node, for none, and for the usual share of nodes.
  for (divisor in c(1, 32, 1e9)) {
    got <- index_takers(combos, df, "nodes", "target", ri_tree(depths), "depth", NULL, NULL,
                        divisor)
    expect_identical(got$idx_set, oracle)
    expect_identical(got$any, lengths(oracle) > 0)
  }
})

test_that("a short list meets a long one at its first and last rows", {
  # Node 1 is taken by rows 1 and 400 only, node 0 by every row.
  depths <- c(1L, 2L, 2L)
  df <- data.frame(target = rep(0L, 400))
  df$nodes <- rep(list(2L), 400)
  df$nodes[c(1, 400)] <- list(c(1L, 2L))
  for (divisor in c(1, 1e9)) {
    got <- index_takers(list(c(0L, 1L), c(1L, 2L), c(1L, 2L, 0L)), df, "nodes", "target",
                        ri_tree(depths), "depth", NULL, NULL, divisor)
    expect_identical(got$idx_set, rep(list(c(1L, 400L)), 3))
  }
})

test_that("pair counts match the closures' pairs and the enumeration's order", {
  set.seed(5)
  depths <- ri_random_depths(25)
  upper <- oracle_upper_bounds(depths)
  df <- ri_table(250, depths)
  df$target[df$target == 1] <- 2L  # any non-zero value is an event
  closures <- lapply(df$nodes, ri_closure, upper = upper)
  pairs <- do.call(rbind, lapply(seq_along(closures), function(r) {
    cl <- closures[[r]]
    if (length(cl) < 2) return(NULL)
    p <- t(combn(cl, 2))
    data.frame(first = p[, 1], second = p[, 2], row = r)
  }))
  key <- paste(pairs$first, pairs$second)
  event <- df$target[pairs$row] != 0
  brute <- unique(pairs[order(pairs$first, pairs$second), c("first", "second")])
  brute_key <- paste(brute$first, brute$second)
  brute$takers <- as.numeric(table(key)[brute_key])
  brute$events <- as.numeric(tapply(event, key, sum)[brute_key])
  rownames(brute) <- NULL

  new_events <- sort(sample.int(nrow(df), 60))
  got <- index_pair_counts(df, "nodes", "target", ri_tree(depths), "depth", NULL, NULL,
                           new_events, 1L)
  expect_identical(got[, 1:4], brute)
  recount <- tapply(pairs$row %in% new_events, key, sum)[brute_key]
  expect_identical(got$recount, as.numeric(recount))
  expect_identical(index_pair_counts(df, "nodes", "target", ri_tree(depths), "depth", NULL, NULL,
                                     new_events, 2L), got)

  # The enumeration's histograms and capped scores come out of the same counts.
  events <- sum(df$target != 0)
  score <- pmin(-phyper(got$events - 1, events, nrow(df) - events, got$takers,
                        lower.tail = FALSE, log.p = TRUE), 3)
  df$y <- df$target
  ref <- size2_fixture(df, depths = depths, beta = 10, max_score = 3)
  bin <- score_bin(score, 3)
  expect_equal(ref$statistics$total_iterations, nrow(got))
  expect_equal(ref$score_distribution, tabulate(bin, 31))
  expect_equal(ref$score_distribution_filtered, tabulate(bin[got$takers > 10], 31))
  expect_identical(ref$outstanding_scores, score[score >= 3])
})

test_that("scores from the index equal the definitions", {
  set.seed(7)
  depths <- ri_random_depths(20)
  n <- length(depths)
  upper <- oracle_upper_bounds(depths)
  df <- ri_table(400, depths)
  combos <- c(list(n, 1L), lapply(1:30, function(i) sample.int(n, sample(1:2, 1))))
  takes <- lapply(combos, function(x) oracle_takes(df$nodes, x - 1L, upper))
  oracles <- list(hypergeometric = oracle_hypergeometric, relative_risk = oracle_relative_risk)
  for (type in names(oracles)) {
    got <- compute_score(combos, df, "nodes", "target", ri_tree(depths), "depth", NULL, NULL,
                         NULL, type)
    expect_equal(got$scores, vapply(takes, oracles[[type]], numeric(1), target = df$target),
                 tolerance = 1e-12, info = type)
    expect_identical(got$`number of takers`, vapply(takes, function(t) as.numeric(sum(t)), 1))
  }
  # Continuous targets with heavy ties, patients with many rows.
  df$target <- round(rnorm(nrow(df), mean = 1), 1)
  df$target[df$target == 1] <- 1.5
  composite <- compute_score(combos, df, "nodes", "target", ri_tree(depths), "depth", "id", NULL,
                             NULL, "composite")
  wilcoxon <- compute_score(combos, df, "nodes", "target", ri_tree(depths), "depth", "id", NULL,
                            NULL, "wilcoxon")
  for (i in seq_along(combos)) {
    ref <- oracle_composite(takes[[i]], df$target)
    expect_equal(composite$scores[i], ref$score, tolerance = 1e-12)
    expect_identical(composite$QT_diff_distribution[[i]], ref$values)
    ref <- oracle_wilcoxon(takes[[i]], df$target, df$id)
    expect_equal(wilcoxon$scores[i], ref$score, tolerance = 1e-12)
  }
})

test_that("the Wilcoxon score counts a patient with any taker row only as a taker", {
  depths <- c(1L, 2L, 1L)
  df <- data.frame(target = c(3, 1, 2, 5, 4, 0.5), id = c(1L, 1L, 2L, 2L, 3L, 4L))
  df$nodes <- list(1L, 2L, 2L, 1L, 2L, 2L)
  got <- compute_score(list(1L, 2L), df, "nodes", "target", ri_tree(depths), "depth", "id",
                       NULL, NULL, "wilcoxon")
  ref <- oracle_wilcoxon(oracle_takes(df$nodes, 0L, oracle_upper_bounds(depths)), df$target,
                         df$id)
  expect_equal(got$scores[1], ref$score, tolerance = 1e-12)
  expect_identical(got$QT_diff_distribution[[1]], c(3, 5))  # ids 1 and 2, ascending
})

test_that("patient nodes outside the tree are taken by no combination", {
  depths <- c(1L, 2L, 1L)
  df <- data.frame(target = c(1L, 0L, 1L, 0L))
  df$nodes <- list(c(1L, 7L), c(-2L, 2L), 5L, 0L)
  clean <- df
  clean$nodes <- list(1L, 2L, integer(0), 0L)
  combos <- list(1L, 2L, 3L, c(1L, 3L))
  for (type in c("hypergeometric", "relative_risk")) {
    got <- compute_score(combos, df, "nodes", "target", ri_tree(depths), "depth", NULL, NULL,
                         NULL, type)
    ref <- compute_score(combos, clean, "nodes", "target", ri_tree(depths), "depth", NULL, NULL,
                         NULL, type)
    expect_identical(got[-1], ref[-1], info = type)
  }
})

test_that("a long list scores the same under any thread cap, and bad caps are refused", {
  set.seed(3)
  depths <- ri_random_depths(30)
  n <- length(depths)
  df <- ri_table(300, depths)
  combos <- lapply(1:600, function(i) sample.int(n, sample(1:3, 1)))
  score <- function(threads, type = "hypergeometric", id = NULL) {
    withr_options <- options(mirvane.threads = threads)
    on.exit(options(withr_options))
    compute_score(combos, df, "nodes", "target", ri_tree(depths), "depth", id, NULL, NULL, type)
  }
  expect_identical(score(1), score(2))
  expect_identical(score(NULL), score(0))
  df$target <- round(rnorm(nrow(df)), 1)
  expect_identical(score(1, "composite", "id"), score(2, "composite", "id"))
  for (bad in list(-1, 1.5, NA, "2", c(1, 2))) {
    expect_error(score(bad, "composite", "id"), "Option mirvane.threads must be one whole number", fixed = TRUE)
  }
})

test_that("size figures agree before and after the build; oversized indexes are refused", {
  set.seed(2)
  depths <- ri_random_depths(15)
  upper <- oracle_upper_bounds(depths)
  df <- ri_table(200, depths)
  s <- index_summary(df, "nodes", "target", ri_tree(depths), "depth", NULL, NULL)
  counts <- tabulate(unlist(lapply(df$nodes, ri_closure, upper = upper)) + 1L, length(depths))
  expect_identical(s$bytes, s$required_bytes)
  expect_identical(s$entries, as.numeric(sum(counts)))
  expect_identical(s$dense_nodes, as.numeric(sum(counts > 0 & counts * 32 >= nrow(df))))
  expect_error(index_summary(df, "nodes", "target", ri_tree(depths), "depth", NULL, NULL,
                             s$bytes - 1),
               "^The patient table's node-to-rows index would not fit in memory\\.$")
  expect_identical(index_summary(df, "nodes", "target", ri_tree(depths), "depth", NULL, NULL,
                                 s$bytes)$bytes, s$bytes)
})

test_that("bad arguments get clear errors", {
  depths <- c(1L, 2L, 1L)
  df <- data.frame(target = c(1L, 0L, 1L), id = 1:3)
  df$nodes <- list(0L, 1L, 2L)
  tree <- ri_tree(depths)
  expect_error(index_takers(list(3L), df, "nodes", "target", tree, "depth", NULL, NULL),
               "cocktail_list[[1]] holds 3, which is not a node of the tree (0-based node indices 0 to 2).",
               fixed = TRUE)
  expect_error(index_takers(list(0L), df, "nodes", "target", tree, "depth", NULL, NULL, 0),
               "dense_divisor must lie between 1 and 1e9.", fixed = TRUE)
  expect_error(index_pair_counts(df, "nodes", "target", tree, "depth", NULL, NULL, c(2L, 1L)),
               "event_rows must be ascending distinct rows of the patient table.", fixed = TRUE)
  expect_error(index_pair_counts(df, "nodes", "target", tree, "depth", NULL, NULL, 4L),
               "event_rows must be ascending distinct rows of the patient table.", fixed = TRUE)
  expect_error(index_pair_counts(df, "nodes", "target", tree, "depth", NULL, NULL, NULL, -1L),
               "threads must be 0 or a positive count.", fixed = TRUE)
  expect_error(index_summary(df, "nodes", "target", tree, "depth", NULL, NULL, -1),
               "memory_limit must be a non-negative number.", fixed = TRUE)
})
