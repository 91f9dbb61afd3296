# Every observed pair, brute force: coverage through descendants, phyper scores.
brute_force_pairs <- function(df, depths, max_score) {
  upper <- upper_bounds(depths)
  n <- length(depths)
  out <- data.frame(a = integer(0), b = integer(0), score = numeric(0), covered = numeric(0))
  for (a in 0:(n - 2)) for (b in (a + 1):(n - 1)) {
    ref <- hypergeometric_score(df, c(a, b), upper)
    if (ref$n > 0) {
      out[nrow(out) + 1, ] <- list(a, b, min(ref$score, max_score), ref$n)
    }
  }
  out
}

test_that("the exact size-2 distribution equals a brute-force enumeration", {
  cases <- list(
    list(df = mcmc_fixture(150), max_score = 3, beta = 20),
    list(df = mcmc_fixture(60, seed = 9, signal = FALSE), max_score = 100, beta = 5),
    list(df = mcmc_fixture(80, seed = 4), max_score = 0.05, beta = 0)
  )
  # A continuous target (values other than 0/1) builds a double table; the
  # hypergeometric score counts every non-zero value as an event.
  continuous <- mcmc_fixture(100, seed = 5)
  continuous$y <- continuous$y * 2.5
  cases[[4]] <- list(df = continuous, max_score = 4, beta = 10)

  for (cs in cases) {
    pairs <- brute_force_pairs(cs$df, mcmc_depths, cs$max_score)
    r <- size2_fixture(cs$df, beta = cs$beta, max_score = cs$max_score)
    bins <- ceiling(10 * cs$max_score) + 1
    bin <- score_bin(pairs$score, cs$max_score)
    kept <- pairs$covered > cs$beta

    expect_equal(r$statistics$total_iterations, nrow(pairs))
    expect_equal(r$score_distribution, tabulate(bin, bins))
    expect_equal(r$score_distribution_filtered, tabulate(bin[kept], bins))
    expect_equal(r$outstanding_scores, pairs$score[pairs$score >= cs$max_score],
                 tolerance = 1e-12)

    ref <- r$uniform_reference
    expect_equal(ref$n_samples, nrow(pairs))
    expect_identical(ref$weight_ess, ref$n_samples)
    expect_equal(ref$distribution$probability, tabulate(bin, bins) / nrow(pairs))
    expect_identical(ref$distribution$cdf[bins], 1)
    expect_identical(ref$distribution$upper_tail[1], 1)
    expect_equal(ref$distribution$cdf, pmin(cumsum(tabulate(bin, bins)) / nrow(pairs), 1))
    expect_equal(r$uniform_reference_filtered$n_samples, sum(kept))

    s <- r$statistics
    expect_true(is.na(s$acceptance_rate))
    expect_equal(c(s$accepted_moves, s$rejected_moves, s$type1_moves, s$type2_moves,
                   s$proposals_not_in_population, s$type1_in_population), rep(0, 6))
    expect_equal(s$cocktail_size, 2)
    expect_null(s$seed)
    expect_identical(r$top_solutions, list())
    expect_identical(r$top_scores_filtered, numeric(0))
    expect_identical(r$reference_parameters$method, "enumeration")
    expect_identical(r$reference_parameters$beta, cs$beta)
    expect_length(r, 11)
  }
})

test_that("the reference list reports bins, and NA when nothing was recorded", {
  df <- mcmc_fixture(60)
  r <- size2_fixture(df, max_score = 1, beta = 1e6)
  d <- r$uniform_reference$distribution
  expect_named(d, c("lower", "upper", "probability", "cdf", "upper_tail"))
  expect_equal(d$lower, c((0:9) / 10, 1))
  expect_equal(d$upper, c((1:10) / 10, 1))
  expect_identical(attr(d, "row.names"), 1:11)

  empty <- r$uniform_reference_filtered
  expect_identical(empty$n_samples, 0)
  expect_identical(empty$weight_ess, NA_real_)
  expect_true(all(is.na(empty$distribution$probability)))
  expect_true(all(is.na(empty$distribution$cdf)))
  expect_true(all(is.na(empty$distribution$upper_tail)))
  expect_equal(empty$distribution$lower, d$lower)
  expect_equal(sum(r$score_distribution_filtered), 0)
})

test_that("the size-2 routine checks its arguments", {
  df <- mcmc_fixture(30)
  expect_error(size2_fixture(df[0, ]), "patient_data cannot be empty", fixed = TRUE)
  expect_error(size2_fixture(df, depths = integer(0)), "tree_depth cannot be empty",
               fixed = TRUE)
  expect_error(size2_fixture(df, beta = 2.5),
               "beta must be a non-negative integer no greater than .Machine$integer.max.",
               fixed = TRUE)
  expect_error(size2_fixture(df, score_type = "HyperGeometric"),
               "Unknown score type: 'HyperGeometric'.", fixed = TRUE)
  expect_error(size2_fixture(df, max_score = 0),
               "max_score must be finite, positive, and small enough for histogram indexing.",
               fixed = TRUE)
  one <- data.frame(y = c(0L, 1L))
  one$nodes <- list(0L, 0L)
  expect_error(size2_fixture(one, depths = 1L),
               "cocktail_size must lie between 1 and the number of tree nodes.", fixed = TRUE)
  expect_error(size2_fixture(df, score_type = "bootstrap"), "Unknown score type", fixed = TRUE)
})

test_that("a long chain's importance-weighted reference converges to the exact one", {
  # Scores spread up to about 12 here, so the chain concentrates on a few
  # pairs and must be reweighted to recover the uniform distribution. With
  # 300000 iterations a correct chain lands within about 0.015 in total
  # variation; dropping the Hastings correction of local moves gives about 0.09
  # with prob_type1 = 0.2.
  df <- mcmc_fixture(150)
  exact <- size2_fixture(df, beta = 5)$uniform_reference$distribution$probability
  for (prob_type1 in c(0.2, 0.8)) {
    r <- run_mcmc_fixture(df, epochs = 300000, temperature = 2.5, cocktail_size = 2,
                          prob_type1 = prob_type1, burn_in = 1000, seed = 21L)
    sampled <- r$uniform_reference$distribution$probability
    expect_lt(sum(abs(sampled - exact)) / 2, 0.05)
    expect_lt(max(abs(cumsum(sampled) - cumsum(exact))), 0.04)
  }
})

test_that("with type-1 proposals drawn from the rows the chain keeps the same target", {
  # The data proposal favours pairs that many rows with small closures take;
  # the ratio of proposal probabilities in the acceptance removes that bias.
  # A correct chain lands within about 0.02 in total variation; without the
  # ratio it is 0.22 (prob_type1 = 0.3) and 0.38 (0.9) away.
  df <- mcmc_fixture(150)
  exact <- size2_fixture(df, beta = 5)$uniform_reference$distribution$probability
  for (prob_type1 in c(0.3, 0.9)) {
    r <- run_mcmc_guided(df, "nodes", "y", data.frame(depth = mcmc_depths), "depth", NULL,
                         NULL, NULL, 300000, 2.5, 5, 2, prob_type1, 5, 100, "hypergeometric",
                         FALSE, 21L, 1000, FALSE, NULL, "data")
    sampled <- r$uniform_reference$distribution$probability
    expect_lt(sum(abs(sampled - exact)) / 2, 0.05)
    expect_lt(max(abs(cumsum(sampled) - cumsum(exact))), 0.04)
  }
})
