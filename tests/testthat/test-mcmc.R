test_that("a fixed seed reproduces a run exactly and another seed does not", {
  df <- mcmc_fixture()
  a <- run_mcmc_fixture(df, seed = 7L, trace = TRUE)
  b <- run_mcmc_fixture(df, seed = 7.0, trace = TRUE)
  expect_identical(a, b)
  expect_identical(a$statistics$seed, 7L)
  c <- run_mcmc_fixture(df, seed = 8L, trace = TRUE)
  expect_false(identical(a$trace, c$trace))

  none <- run_mcmc_fixture(df, seed = NULL)
  expect_null(none$statistics$seed)
  expect_true("seed" %in% names(none$statistics))

  via_df_tree <- run_mcmc_df_tree(df, "nodes", "y", data.frame(depth = mcmc_depths), "depth",
                                  NULL, NULL, NULL, 2000, 1, 5, 2, 0.5, 5, 100,
                                  "hypergeometric", FALSE, 7L, 0, TRUE)
  expect_identical(via_df_tree, a)
})

test_that("the list has its elements in order and the trace is a data frame", {
  df <- mcmc_fixture()
  r <- run_mcmc_fixture(df, epochs = 300, burn_in = 100, trace = TRUE)
  expect_named(r, c("top_solutions", "top_scores", "top_solutions_filtered",
                    "top_scores_filtered", "score_distribution", "score_distribution_filtered",
                    "outstanding_scores", "uniform_reference", "uniform_reference_filtered",
                    "statistics", "reference_parameters", "trace"))
  expect_named(r$statistics, c("total_iterations", "accepted_moves", "rejected_moves",
                               "acceptance_rate", "proposals_not_in_population", "type1_moves",
                               "type2_moves", "type1_accepted", "type2_accepted",
                               "type1_in_population", "type2_in_population", "cocktail_size",
                               "seed"))
  expect_identical(r$reference_parameters, list(
    method = "self_normalized_importance_sampling", temperature = 1, max_score = 100,
    beta = 5, burn_in = 100,
    support = paste("observed subsets of distinct nodes of fixed cocktail_size;",
                    "ancestor-descendant pairs included")))
  expect_s3_class(r$trace, "data.frame")
  expect_named(r$trace, c("score", "covered_patients", "solution"))
  expect_identical(.row_names_info(r$trace), -200L)
  expect_type(r$trace$solution, "list")
  expect_type(r$trace$solution[[1]], "integer")
  expect_identical(r$statistics$acceptance_rate,
                   r$statistics$accepted_moves / r$statistics$total_iterations)

  no_trace <- run_mcmc_fixture(df, epochs = 300, n_results = 0)
  expect_length(no_trace, 11)
  expect_identical(no_trace$top_solutions, list())
  expect_identical(no_trace$top_scores, numeric(0))
  expect_identical(no_trace$top_scores_filtered, numeric(0))
  expect_length(no_trace$score_distribution, 1001)
  expect_equal(sum(no_trace$score_distribution), 300)
})

test_that("counters, histograms, top lists and weights agree with the recorded states", {
  df <- mcmc_fixture()
  upper <- upper_bounds(mcmc_depths)
  cases <- list(
    list(prob_type1 = 0.5, cocktail_size = 2, burn_in = 0, max_score = 100, beta = 5, temp = 1),
    list(prob_type1 = 0.2, cocktail_size = 3, burn_in = 150, max_score = 3, beta = 20, temp = 2),
    list(prob_type1 = 1, cocktail_size = 1, burn_in = 10, max_score = 2.35, beta = 0, temp = 0.5),
    list(prob_type1 = 0.05, cocktail_size = 4, burn_in = 599, max_score = 1, beta = 5, temp = 1)
  )
  for (cs in cases) {
    epochs <- 600
    r <- run_mcmc_fixture(df, epochs = epochs, prob_type1 = cs$prob_type1, n_results = 4,
                          cocktail_size = cs$cocktail_size, burn_in = cs$burn_in,
                          max_score = cs$max_score, beta = cs$beta, temperature = cs$temp,
                          trace = TRUE, seed = 11L)
    s <- r$statistics
    expect_equal(s$total_iterations, epochs)
    expect_equal(s$type1_moves + s$type2_moves, epochs)
    expect_equal(s$accepted_moves + s$rejected_moves, epochs)
    expect_equal(s$accepted_moves, s$type1_accepted + s$type2_accepted)
    expect_lte(s$type1_accepted, s$type1_in_population)
    expect_lte(s$type2_accepted, s$type2_in_population)
    expect_lte(s$type1_in_population + s$type2_in_population + s$proposals_not_in_population,
               epochs)
    if (cs$prob_type1 == 1) expect_equal(s$type2_moves, 0)
    expect_equal(s$cocktail_size, cs$cocktail_size)

    tr <- r$trace
    recorded <- epochs - cs$burn_in
    expect_equal(nrow(tr), recorded)
    # Every state has distinct nodes, is taken by some row and carries its own
    # capped score and cover.
    states <- unique(tr$solution)
    for (st in states) {
      expect_length(unique(st), cs$cocktail_size)
      ref <- hypergeometric_score(df, st, upper)
      rows <- which(vapply(tr$solution, identical, logical(1), st))
      expect_gt(ref$n, 0)
      expect_equal(tr$score[rows], rep(min(ref$score, cs$max_score), length(rows)),
                   tolerance = 1e-12)
      expect_equal(tr$covered_patients[rows], rep(ref$n, length(rows)))
    }

    bins <- ceiling(10 * cs$max_score) + 1
    bin <- score_bin(tr$score, cs$max_score)
    kept <- tr$covered_patients > cs$beta
    expect_equal(r$score_distribution, tabulate(bin, bins))
    expect_equal(r$score_distribution_filtered, tabulate(bin[kept], bins))
    expect_equal(r$outstanding_scores, tr$score[tr$score >= cs$max_score])

    expect_equal(r$top_scores, head(sort(tr$score, decreasing = TRUE), 4))
    expect_equal(r$top_scores_filtered, head(sort(tr$score[kept], decreasing = TRUE), 4))
    for (i in seq_along(r$top_solutions)) {
      expect_true(any(vapply(which(tr$score == r$top_scores[i]),
                             function(j) identical(tr$solution[[j]], r$top_solutions[[i]]),
                             logical(1))))
    }

    # Importance weights exp(-(score - min) / temperature), from the definition.
    check_reference <- function(ref, scores, bin) {
      expect_equal(ref$n_samples, length(scores))
      if (length(scores) == 0) {
        expect_true(is.na(ref$weight_ess))
        expect_true(all(is.na(ref$distribution$probability)))
        return(invisible())
      }
      w <- exp(-(scores - min(scores)) / cs$temp)
      prob <- vapply(seq_len(bins), function(j) sum(w[bin == j]), numeric(1)) / sum(w)
      expect_equal(ref$distribution$probability, prob, tolerance = 1e-9)
      expect_equal(ref$weight_ess, min(max(sum(w)^2 / sum(w^2), 1), length(scores)),
                   tolerance = 1e-9)
    }
    check_reference(r$uniform_reference, tr$score, bin)
    check_reference(r$uniform_reference_filtered, tr$score[kept], bin[kept])
  }
})

test_that("verbose prints the run statistics with their exact lines", {
  df <- mcmc_fixture()
  out <- capture.output(r <- run_mcmc_fixture(df, epochs = 500, verbose = TRUE, seed = 5L))
  s <- r$statistics
  expected <- c(
    "=== MCMC Run Statistics ===",
    "Total iterations: 500",
    sprintf("Accepted moves: %d (%s%%)", s$accepted_moves,
            format(100 * s$accepted_moves / 500, digits = 6)),
    sprintf("Type 1 moves: %d (accepted: %d)", s$type1_moves, s$type1_accepted),
    sprintf("Type 2 moves: %d (accepted: %d)", s$type2_moves, s$type2_accepted),
    sprintf("Proposals not in population: %d", s$proposals_not_in_population),
    sprintf("Type 1 acceptance (in pop): %s%%",
            format(100 * s$type1_accepted / s$type1_in_population, digits = 6)),
    sprintf("Type 2 acceptance (in pop): %s%%",
            format(100 * s$type2_accepted / s$type2_in_population, digits = 6)))
  expect_identical(out, expected)

  only_type1 <- capture.output(invisible(
    run_mcmc_fixture(df, epochs = 50, prob_type1 = 1, verbose = TRUE)))
  expect_length(only_type1, 7)
  expect_false(any(startsWith(only_type1, "Type 2 acceptance (in pop): ")))
  expect_identical(capture.output(invisible(run_mcmc_fixture(df, epochs = 50))), character(0))
})

test_that("type-2 iterations without a move are rejected but counted in population", {
  # Three roots: no tree moves exist.
  df <- data.frame(y = c(1L, 0L, 1L))
  df$nodes <- list(0L, 1L, c(0L, 2L))
  r <- run_mcmc_fixture(df, depths = c(1L, 1L, 1L), epochs = 200, cocktail_size = 1,
                        prob_type1 = 0.3, beta = 0)
  s <- r$statistics
  expect_gt(s$type2_moves, 0)
  expect_equal(s$type2_in_population, 0)
  expect_equal(s$type2_accepted, 0)
  expect_equal(s$proposals_not_in_population, s$type1_moves - s$type1_in_population)
})

test_that("argument checks run in order with their messages", {
  df <- mcmc_fixture(30)
  count_msg <- function(name) {
    paste(name, "must be a non-negative integer no greater than .Machine$integer.max.")
  }
  cases <- list(
    list(args = list(df = df[0, ]), msg = "patient_data cannot be empty"),
    list(args = list(depths = integer(0)), msg = "tree_depth cannot be empty"),
    list(args = list(epochs = 0), msg = "epochs must be positive"),
    list(args = list(epochs = 0, temperature = -1), msg = "epochs must be positive"),
    list(args = list(temperature = 0), msg = "temperature must be positive"),
    list(args = list(prob_type1 = -0.1), msg = "prob_type1 must be between 0 and 1"),
    list(args = list(prob_type1 = 1.5, epochs = 2.5), msg = "prob_type1 must be between 0 and 1"),
    list(args = list(depths = c(1L, 3L)),
         msg = "The son of a node must be in the next depth of the tree."),
    list(args = list(epochs = 2.5), msg = count_msg("epochs")),
    list(args = list(epochs = NaN), msg = count_msg("epochs")),
    list(args = list(n_results = 3e9), msg = count_msg("n_results")),
    list(args = list(cocktail_size = -1), msg = count_msg("cocktail_size")),
    list(args = list(beta = 2.5, n_results = -1), msg = count_msg("n_results")),
    list(args = list(beta = NaN), msg = count_msg("beta")),
    list(args = list(burn_in = -1), msg = count_msg("burn_in")),
    list(args = list(burn_in = Inf, score_type = "x"), msg = "Unknown score type: 'x'."),
    list(args = list(seed = 1.5, burn_in = -1), msg = "seed must be NULL or one non-negative integer."),
    list(args = list(temperature = NaN), msg = "temperature must be finite and positive."),
    list(args = list(temperature = Inf), msg = "temperature must be finite and positive."),
    list(args = list(prob_type1 = 0), msg = "prob_type1 must be finite and in (0, 1] to connect the state space."),
    list(args = list(prob_type1 = NaN), msg = "prob_type1 must be finite and in (0, 1] to connect the state space."),
    list(args = list(max_score = 0), msg = "max_score must be finite, positive, and small enough for histogram indexing."),
    list(args = list(max_score = -1), msg = "max_score must be finite, positive, and small enough for histogram indexing."),
    list(args = list(max_score = Inf), msg = "max_score must be finite, positive, and small enough for histogram indexing."),
    list(args = list(max_score = NaN), msg = "max_score must be finite, positive, and small enough for histogram indexing."),
    list(args = list(max_score = 214748364.7), msg = "max_score must be finite, positive, and small enough for histogram indexing."),
    list(args = list(cocktail_size = 0), msg = "cocktail_size must lie between 1 and the number of tree nodes."),
    list(args = list(cocktail_size = 11), msg = "cocktail_size must lie between 1 and the number of tree nodes."),
    list(args = list(burn_in = 2000), msg = "burn_in must be smaller than epochs."),
    list(args = list(score_type = "bootstrap"), msg = "Unknown score type"),
    list(args = list(score_type = "rao"), msg = "PWP Rao scoring requires a PWP score context.")
  )
  for (cs in cases) {
    args <- list(df = df)
    args[names(cs$args)] <- cs$args
    err <- caught_error(do.call(run_mcmc_fixture, args))
    expect_s3_class(err, "Rcpp::exception")
    expect_true(startsWith(conditionMessage(err), cs$msg), label = cs$msg)
  }
  # prob_type1 = 1 and burn_in = epochs - 1 are accepted.
  r <- run_mcmc_fixture(df, epochs = 20, prob_type1 = 1, burn_in = 19, trace = TRUE)
  expect_equal(nrow(r$trace), 1)
})

test_that("seeds and counts are decoded strictly", {
  df <- mcmc_fixture(30)
  for (seed in list(NULL, 42L, 42, 0, 2147483647)) {
    expect_type(run_mcmc_fixture(df, epochs = 10, seed = seed), "list")
  }
  for (seed in list(2147483648, -1, 1.5, NA, NA_integer_, NA_real_, TRUE, c(1, 2), "1", Inf)) {
    expect_error(run_mcmc_fixture(df, epochs = 10, seed = seed),
                 "seed must be NULL or one non-negative integer.", fixed = TRUE)
  }
  for (value in c(2.5, NaN, 3e9, -1, Inf)) {
    expect_error(run_mcmc_fixture(df, burn_in = value),
                 "burn_in must be a non-negative integer no greater than .Machine$integer.max.",
                 fixed = TRUE)
  }
  expect_equal(run_mcmc_fixture(df, epochs = 10, burn_in = 0)$statistics$total_iterations, 10)
})

test_that("the initial state needs a patient whose closure reaches cocktail_size", {
  # Rows hold single roots of a forest of roots: no closure has two nodes.
  df <- data.frame(y = c(1L, 0L))
  df$nodes <- list(0L, 1L)
  expect_error(run_mcmc_fixture(df, depths = c(1L, 1L, 1L), cocktail_size = 2),
               "No observed combination has the requested cocktail_size.", fixed = TRUE)
  # A node and its ancestor count: the closure of node 2 is {0, 1, 2}.
  df$nodes <- list(2L, integer(0))
  r <- run_mcmc_fixture(df, depths = c(1L, 2L, 3L), cocktail_size = 3, epochs = 50,
                        trace = TRUE)
  expect_true(all(vapply(r$trace$solution, identical, logical(1), 0:2)))
  # A node outside the tree met while looking for the initial state.
  df$nodes <- list(c(1L, 7L), 2L)
  expect_error(run_mcmc_fixture(df, depths = c(1L, 2L, 3L), cocktail_size = 1),
               "Observation nodes must be zero-based indices within the tree.", fixed = TRUE)
  df$nodes <- list(c(1L, -1L), 2L)
  expect_error(run_mcmc_fixture(df, depths = c(1L, 2L, 3L), cocktail_size = 1),
               "Observation nodes must be zero-based indices within the tree.", fixed = TRUE)
})

test_that("sizes the machine cannot hold are refused before allocating", {
  df <- mcmc_fixture(30)
  expect_error(run_mcmc_fixture(df, max_score = 214748364.6),
               "max_score is too large: the score histograms would not fit in memory.",
               fixed = TRUE)
  expect_error(run_mcmc_fixture(df, epochs = 2147483647, trace = TRUE),
               "trace = TRUE for this many epochs would not fit in memory.", fixed = TRUE)
})

test_that("an elapsed time limit stops a long run promptly, as the time-limit error", {
  # Below the parallel threshold, so the poll interval is short in wall time
  # even on a busy machine.
  df <- mcmc_fixture(800)
  started <- Sys.time()
  outcome <- tryCatch({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    run_mcmc_fixture(df, epochs = 2e7, cocktail_size = 3)
    "finished"
  }, interrupt = function(e) "interrupted", error = function(e) conditionMessage(e),
  finally = setTimeLimit())
  expect_match(outcome, "reached elapsed time limit", fixed = TRUE)
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 10)
  # The session is usable afterwards.
  expect_type(run_mcmc_fixture(df, epochs = 10), "list")
})

test_that("a given starting combination and the proposal kind are checked with clear errors", {
  # Closures {0, 1} and {2}: the pair (0, 1) is taken, (1, 2) is not.
  df <- data.frame(y = c(1L, 0L))
  df$nodes <- list(1L, 2L)
  guided <- function(start, proposal = "data", k = 2) {
    run_mcmc_guided(df, "nodes", "y", data.frame(depth = c(1L, 2L, 1L)), "depth", NULL, NULL,
                    NULL, 20, 1, 5, k, 0.5, 5, 100, "hypergeometric", FALSE, 1L, 0, TRUE,
                    start, proposal)
  }
  start_msg <- "The starting combination (initial_state)"
  cases <- list(
    list(start = 1L, msg = "must hold cocktail_size (2) nodes; it holds 1."),
    list(start = c(0L, 1L, 2L), msg = "must hold cocktail_size (2) nodes; it holds 3."),
    list(start = c(1L, 1L), msg = "must not repeat a node."),
    list(start = c(0L, 3L), msg = "must hold zero-based node indices within the tree (0 to 2)."),
    list(start = c(-1L, 1L), msg = "must hold zero-based node indices within the tree (0 to 2)."),
    list(start = c(NA, 1L), msg = "must hold zero-based node indices within the tree (0 to 2)."),
    list(start = c(1L, 2L),
         msg = "is taken by no row; a chain must start on a combination some row takes."))
  for (cs in cases) {
    for (proposal in c("data", "uniform")) {
      expect_error(guided(cs$start, proposal), paste(start_msg, cs$msg), fixed = TRUE)
    }
  }
  expect_error(guided(c("0", "1")), "Not compatible with requested type", fixed = TRUE)
  for (bad in list("Data", NA_character_, "")) {
    expect_error(guided(NULL, bad), 'proposal must be "data" or "uniform".', fixed = TRUE)
  }
  # Doubles are whole node indices; the start is recorded sorted.
  r <- guided(c(1, 0))
  expect_identical(r$sampler$initial_state, 0:1)
  expect_identical(r$sampler$start, "given")
  # No row's closure reaches the size: the usual message, with either proposal.
  for (proposal in c("data", "uniform")) {
    expect_error(guided(NULL, proposal, k = 3),
                 "No observed combination has the requested cocktail_size.", fixed = TRUE)
  }
})
