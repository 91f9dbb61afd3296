# Recurrent events: stratum = event number, gap times with ties.
mcmc_pwp_data <- function(n_patients = 40, seed = 2) {
  set.seed(seed)
  rows <- lapply(seq_len(n_patients), function(i) {
    k <- sample(1:3, 1)
    data.frame(id = i, stratum = seq_len(k), status = c(rep(1L, k - 1), rbinom(1, 1, 0.5)),
               time = round(rexp(k, 1), 1) + 0.1)
  })
  d <- do.call(rbind, rows)
  d$target <- d$status
  d$nodes <- lapply(seq_len(nrow(d)), function(i) sample(c(0L, 1L, 2L, 3L, 5L, 6L, 7L),
                                                         sample(1:3, 1)))
  d$x1 <- rnorm(nrow(d))
  d
}
mcmc_pwp_tree <- data.frame(depth = c(1L, 2L, 3L, 3L, 2L, 1L, 2L, 2L))
mcmc_pwp_context <- function(d, ...) {
  c(list(time = d$time, status = d$status, strata = d$stratum, risk = rep(1, nrow(d)),
         x = matrix(d$x1, ncol = 1), nuisance_variance = matrix(0.05, 1, 1)), list(...))
}
run_pwp <- function(d, ctx, epochs = 400, temperature = 1, cocktail_size = 2, prob_type1 = 0.5,
                    seed = 4L, burn_in = 0, trace = TRUE, max_score = 100, n_results = 5) {
  run_mcmc_pwp_cpp(d, "nodes", "target", "id", mcmc_pwp_tree, "depth", NULL, NULL, ctx,
                   epochs, temperature, n_results, cocktail_size, prob_type1, 2, max_score,
                   seed, FALSE, burn_in, trace)
}

test_that("the PWP chain scores states with the context and appends its statistics", {
  d <- mcmc_pwp_data()
  ctx <- mcmc_pwp_context(d)
  r <- run_pwp(d, ctx)
  expect_identical(tail(names(r), 2), c("trace", "pwp_context_statistics"))
  expect_named(r$pwp_context_statistics, c("event_time_groups", "nuisance_covariates"))
  expect_identical(r$pwp_context_statistics$nuisance_covariates, 1)
  expect_type(r$pwp_context_statistics$event_time_groups, "double")
  expect_identical(r$statistics$seed, 4L)
  expect_identical(run_pwp(d, ctx), r)

  states <- unique(r$trace$solution)
  ref <- score_pwp_combinations_cpp(states, 0L, d, "nodes", "target", "id", mcmc_pwp_tree,
                                    "depth", NULL, NULL, ctx)
  for (i in seq_along(states)) {
    rows <- vapply(r$trace$solution, identical, logical(1), states[[i]])
    expect_equal(unique(r$trace$score[rows]), min(ref$fitness[i], 100))
    expect_equal(unique(r$trace$covered_patients[rows]), ref$covered_patients[i])
  }

  no_seed <- run_pwp(d, ctx, seed = -5L, trace = FALSE)
  expect_null(no_seed$statistics$seed)
  expect_identical(names(no_seed)[12], "pwp_context_statistics")
})

test_that("the PWP entry point checks its parameters after the context", {
  d <- mcmc_pwp_data(20)
  ctx <- mcmc_pwp_context(d)
  for (args in list(list(temperature = 0), list(epochs = 0), list(prob_type1 = 1.1),
                    list(prob_type1 = -1))) {
    expect_error(do.call(run_pwp, c(list(d, ctx), args)), "Invalid MCMC parameter.",
                 fixed = TRUE)
  }
  expect_error(run_pwp(d, ctx, epochs = 2.5),
               "epochs must be a non-negative integer no greater than .Machine$integer.max.",
               fixed = TRUE)
  expect_error(run_pwp(d, ctx, burn_in = 1e10),
               "burn_in must be a non-negative integer no greater than .Machine$integer.max.",
               fixed = TRUE)
  bad_ctx <- ctx[names(ctx) != "risk"]
  expect_error(run_pwp(d, bad_ctx, epochs = 2.5), "Incomplete PWP score context.", fixed = TRUE)
  expect_error(run_pwp(d, ctx, prob_type1 = 0),
               "prob_type1 must be finite and in (0, 1] to connect the state space.",
               fixed = TRUE)
})

test_that("negative scores stop the chain", {
  d <- mcmc_pwp_data(60, seed = 8)
  ctx <- mcmc_pwp_context(d, positive_only = FALSE)
  expect_error(run_pwp(d, ctx, epochs = 5000, cocktail_size = 1),
               "MCMC requires non-negative scores; use positive_only = TRUE for PWP.",
               fixed = TRUE)
})
