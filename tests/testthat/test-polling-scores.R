# Long loops of the scoring routines poll R: an elapsed time limit ends them
# from inside the native call (the result is never assigned), and the session
# works afterwards.

run_under_time_limit <- function(call, limit = 0.3) {
  env <- new.env()
  outcome <- tryCatch({
    setTimeLimit(elapsed = limit, transient = TRUE)
    env$result <- call()
    "finished"
  }, error = function(e) conditionMessage(e), finally = setTimeLimit())
  list(outcome = outcome, assigned = exists("result", envir = env, inherits = FALSE))
}

test_that("a time limit stops compute_score on a long list of combinations", {
  set.seed(21)
  depths <- rep(1L, 40)
  patients <- random_patients(20000, 40)
  patients$target <- rbinom(nrow(patients), 1, 0.3)
  # Scoring from the node-to-rows index is fast: enough combinations that the
  # list takes many seconds.
  combos <- rep(replicate(100, sample.int(40, 2), simplify = FALSE), 20000)
  run <- run_under_time_limit(function() {
    score_given(combos, patients, depths, "hypergeometric", id_column = NULL)
  })
  expect_match(run$outcome, "reached elapsed time limit", fixed = TRUE)
  expect_false(run$assigned)
  # The next call runs to the end, and agrees with the definition.
  out <- score_given(combos[1:2], patients, depths, "hypergeometric", id_column = NULL)
  upper <- oracle_upper_bounds(depths)
  expected <- vapply(combos[1:2], function(comb) {
    oracle_hypergeometric(oracle_takes(patients$nodes, comb - 1L, upper), patients$target)
  }, 0)
  expect_equal(out$scores, expected)
})

test_that("a time limit stops a long PWP context build", {
  n <- 1e6
  set.seed(22)
  chain <- data.frame(depth = 1:8)
  d <- data.frame(id = seq_len(n), target = rep(1L, n))
  d$nodes <- rep("7", n)
  ctx <- list(time = runif(n) + 0.1, status = rep(1L, n), strata = rep(1:100, length.out = n),
              risk = rep(1, n), x = matrix(rnorm(n), n, 1),
              nuisance_variance = matrix(0.1, 1, 1))
  run <- run_under_time_limit(function() {
    score_pwp_combinations_cpp(list(7L), 0L, d, "nodes", "target", "id", chain, "depth",
                               NULL, NULL, ctx)
  }, limit = 0.2)
  expect_match(run$outcome, "reached elapsed time limit", fixed = TRUE)
  expect_false(run$assigned)
  # The next call succeeds: every row holds node 7, so node 0 covers them all.
  small <- 1:50
  ctx_small <- lapply(ctx[c("time", "status", "strata", "risk")], `[`, small)
  ctx_small$x <- ctx$x[small, , drop = FALSE]
  ctx_small$nuisance_variance <- ctx$nuisance_variance
  out <- score_pwp_combinations_cpp(list(0L), 0L, d[small, ], "nodes", "target", "id", chain,
                                    "depth", NULL, NULL, ctx_small)
  expect_equal(out$covered_intervals, 50L)
})

test_that("a time limit stops the distance matrix of a long list", {
  # 200 top-level nodes, each heading a chain of depth 6; four nodes under
  # four different top-level nodes always form a valid combination.
  tree <- data.frame(depth = rep(1:6, 200))
  set.seed(23)
  combos <- replicate(3000, sample.int(200, 4) * 6L - sample.int(6, 4, replace = TRUE) + 1L,
                      simplify = FALSE)
  patients <- data.frame(target = c(0L, 1L))
  patients$nodes <- list(0L, 6L)
  distances <- function(list) {
    get_dissimilarity_of_list(list, patients, "nodes", "target", tree, "depth", NULL, NULL,
                              "hypergeometric")
  }
  run <- run_under_time_limit(function() distances(combos), limit = 0.2)
  expect_match(run$outcome, "reached elapsed time limit", fixed = TRUE)
  expect_false(run$assigned)
  # Two top-level nodes meet only at the virtual root: cost 1 of 2 * 6 / 2.
  expect_equal(distances(list(1L, 7L)), matrix(c(0, 1 / 6, 1 / 6, 0), 2, 2))
})
