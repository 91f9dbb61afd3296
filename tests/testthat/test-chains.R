# Several chains and GA runs: seeds, pooling, diagnostics against coda, plans
# with real worker processes, and failures in a replicate.

skip_process_tests_under_asan()

planted <- "Opioids + Benzodiazepine derivatives"

test_that("chains and runs must be whole numbers of at least one", {
  for (bad in list(0, -1, 1.5, NA_real_, "2", c(2, 3), Inf)) {
    expect_error(mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 10,
                             chains = bad), "`chains`", label = format(bad))
    expect_error(ga_search(drug_patients, drug_tree, population_size = 4, elite_count = 1,
                           epochs = 2, runs = bad), "`runs`", label = format(bad))
  }
  expect_error(pwp_mcmc_search(recurrent_events, drug_tree, recurrent_context, epochs = 10,
                               chains = 0), "`chains`")
  expect_error(pwp_ga_search(recurrent_events, drug_tree, recurrent_context,
                             population_size = 4, elite_count = 1, epochs = 2, runs = 2.5),
               "`runs`")
})

test_that("pooled chains are the chains run one by one, and the pooled reference weighs every state", {
  fit <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 3000, burn_in = 500,
                     temperature = 5, n = 6, beta = 20, max_score = 100, chains = 3,
                     seed = 7, start = NULL)
  expect_s3_class(fit, c("mirvane_mcmc_chains", "mirvane_mcmc"))
  expect_equal(fit$chain_seeds, as.integer(7 + c(0, 1, 2) * 1000003))
  one_by_one <- lapply(fit$chain_seeds, function(s) {
    mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 3000, burn_in = 500,
                temperature = 5, n = 6, beta = 20, max_score = 100, trace = TRUE,
                seed = s, start = NULL)
  })
  for (k in 1:3) {
    expect_equal(unclass(fit$chains[[k]])[1:11], unclass(one_by_one[[k]])[1:11],
                 ignore_attr = TRUE)
    expect_equal(fit$score_traces[, k], one_by_one[[k]]$trace$score)
  }
  expect_null(fit$trace)
  expect_null(fit$chains[[1]]$trace)
  # Chain 1 is the plain search with the same seed.
  expect_equal(fit$chains[[1]]$top_scores,
               mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 3000,
                           burn_in = 500, temperature = 5, n = 6, beta = 20,
                           max_score = 100, seed = 7)$top_scores)

  all_top <- unlist(lapply(one_by_one, `[[`, "top_scores"))
  expect_equal(fit$top_scores, head(sort(all_top, decreasing = TRUE), 6))
  expect_equal(fit$score_distribution,
               Reduce(`+`, lapply(one_by_one, `[[`, "score_distribution")))
  expect_equal(fit$statistics$total_iterations, 9000)
  expect_equal(fit$statistics$seed, 7L)
  expect_equal(summary(fit, n = 1)$combination, planted)

  # Weighting a single chain's recorded states reproduces the sampler's own
  # reference, filtered or not; the pooled one is the same rule over all
  # states: weight exp(-score / temperature) in the score's 0.1-wide bin.
  ch <- one_by_one[[2]]
  dist <- ch$uniform_reference$distribution
  mine <- mirvane:::weighted_reference(ch$trace$score, 5, 100, dist$lower, dist$upper)
  expect_equal(mine, ch$uniform_reference, tolerance = 1e-10)
  keep <- ch$trace$covered_patients > 20
  expect_equal(mirvane:::weighted_reference(ch$trace$score[keep], 5, 100, dist$lower, dist$upper),
               ch$uniform_reference_filtered, tolerance = 1e-10)
  y <- unlist(lapply(one_by_one, function(x) x$trace$score))
  w <- exp(-y / 5)
  expected <- tapply(w, factor(floor(10 * y + 1e-12), levels = 0:1000), sum, default = 0) / sum(w)
  expect_equal(fit$uniform_reference$distribution$probability, unname(as.numeric(expected)),
               tolerance = 1e-10)
  expect_equal(fit$uniform_reference$n_samples, 7500)
  expect_equal(fit$uniform_reference$weight_ess, sum(w)^2 / sum(w^2), tolerance = 1e-10)
})

test_that("R-hat and effective sample size are coda's on the chains' traces", {
  fit <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 1500,
                     temperature = 5, chains = 3, trace = TRUE, seed = 11)
  traces <- coda::mcmc.list(lapply(1:3, function(k) {
    coda::mcmc(fit$trace$score[fit$trace$chain == k])
  }))
  g <- coda::gelman.diag(traces, autoburnin = FALSE)$psrf
  expect_equal(fit$convergence$rhat, unname(g[1, 1]))
  expect_equal(fit$convergence$rhat_upper, unname(g[1, 2]))
  expect_equal(fit$convergence$ess, unname(coda::effectiveSize(traces)))
  expect_equal(chain_convergence(fit), fit$convergence)
  # Chains that never move: equal values agree, different values do not.
  expect_equal(chain_convergence(matrix(3, 5, 2))$rhat, 1)
  expect_equal(chain_convergence(cbind(rep(1, 5), rep(2, 5)))$rhat, Inf)
  expect_true(is.na(chain_convergence(matrix(1:2, 1, 2))$rhat))
  expect_error(chain_convergence(1:10), "one column per chain")
})

test_that("chains agree at the README's settings and a too-short run is flagged", {
  good <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 20000,
                      temperature = 5, burn_in = 2000, chains = 4, seed = 42)
  expect_lt(good$convergence$rhat, 1.1)
  out <- capture_output(print(good))
  expect_match(out, "4 chains, seeds 42, 1000045, 2000048, 3000051: R-hat", fixed = TRUE)
  expect_no_match(out, "disagree")
  short <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 30,
                       temperature = 0.5, chains = 4, seed = 42)
  expect_gt(short$convergence$rhat, 1.1)
  expect_output(print(short), "the chains disagree .* run them longer or raise the temperature")
})

test_that("GA runs pool their final populations and report whether their best agree", {
  ga <- ga_search(drug_patients, drug_tree, population_size = 20, epochs = 25, runs = 3,
                  seed = 5)
  expect_s3_class(ga, c("mirvane_ga_runs", "mirvane_ga"))
  singles <- lapply(ga$run_seeds, function(s) {
    ga_search(drug_patients, drug_tree, population_size = 20, epochs = 25, seed = s)
  })
  expect_equal(ga$final_population, do.call(c, lapply(singles, `[[`, "final_population")))
  expect_equal(ga$final_scores, unlist(lapply(singles, `[[`, "final_scores")))
  expect_equal(ga$statistics$cache_hits, sum(sapply(singles, function(x) x$statistics$cache_hits)))
  expect_equal(ga$parameters$seed, 5L)
  expect_equal(ga$best_by_run$combination,
               vapply(singles, function(x) summary(x, n = 1)$combination, ""))
  expect_equal(ga$agreement, mean(ga$best_by_run$combination == summary(ga, n = 1)$combination))
  expect_output(print(ga), sprintf("3 runs, seeds 5, 1000008, 2000011: %d of 3 found",
                                   round(3 * ga$agreement)))
  pwp <- pwp_ga_search(recurrent_events, drug_tree, recurrent_context, population_size = 10,
                       elite_count = 2, epochs = 5, runs = 2, seed = 2)
  expect_length(pwp$final_scores, 20)
  expect_equal(names(pwp)[5], "pwp_context_statistics")
})

test_that("PWP chains pool like the others and keep the context statistics", {
  fit <- pwp_mcmc_search(recurrent_events, drug_tree, recurrent_context, epochs = 500,
                         chains = 2, seed = 3)
  expect_s3_class(fit, "mirvane_mcmc_chains")
  expect_equal(fit$pwp_context_statistics, fit$chains[[1]]$pwp_context_statistics)
  expect_equal(dim(fit$score_traces), c(500, 2))
})

test_that("a failing replicate stops the search with an error naming it", {
  calls <- 0
  flaky <- function(seed, ...) {
    if (seed == 1000004) stop("the engine ran out of patience")
    list(seed = seed)
  }
  expect_error(mirvane:::run_replicates(flaky, list(seed = 1L), 3, "chain"),
               "Chain 2 of 3 (seed 1000004) failed: the engine ran out of patience", fixed = TRUE)
  # With seed NULL a base seed comes from R's generator.
  set.seed(3)
  a <- mirvane:::run_replicates(function(seed) seed, list(seed = NULL), 2, "run")
  set.seed(3)
  b <- mirvane:::run_replicates(function(seed) seed, list(seed = NULL), 2, "run")
  expect_identical(a, b)
})

test_that("the same seed gives the same pooled result under any plan and worker count", {
  on.exit(future::plan(future::sequential), add = TRUE)
  run <- function() {
    list(mcmc = mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 1000,
                            temperature = 5, chains = 3, seed = 9),
         ga = ga_search(drug_patients, drug_tree, population_size = 10, elite_count = 2,
                        epochs = 10, runs = 2, seed = 9))
  }
  future::plan(future::sequential)
  reference <- run()
  future::plan(future::multisession, workers = 2)
  expect_equal(run(), reference)
  # A worker that dies names the chain it was running, without a hang.
  die <- function(seed, ...) {
    if (seed == 1000004) tools::pskill(Sys.getpid())
    seed
  }
  expect_error(suppressMessages(mirvane:::run_replicates(die, list(seed = 1L), 2, "chain")),
               "A worker failed while running the chains (chain 2)", fixed = TRUE)
  # Multisession workers inherit the library paths; cluster workers are told.
  future::plan(future::cluster, workers = 2, rscript_libs = .libPaths())
  expect_equal(run(), reference)
})

test_that("chains take their starts in turn and pass the proposal on", {
  info <- mirvane:::tree_info(drug_tree)
  starts <- list(c("Opioids", "Benzodiazepine derivatives"), c(1L, 2L))
  fit <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 200,
                     temperature = 5, chains = 3, seed = 11, start = starts,
                     exact_pairs = FALSE)
  first <- sort(match(starts[[1]], info$names) - 1L)
  got <- lapply(fit$chains, function(ch) ch$sampler$initial_state)
  expect_identical(got, list(first, 1:2, first))
  # Chain k is the one-chain search with chain k's seed and start.
  third <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 200,
                       temperature = 5, seed = fit$chain_seeds[3], start = starts[1],
                       trace = TRUE, exact_pairs = FALSE)
  expect_identical(unname(fit$score_traces[, 3]), third$trace$score)
  uniform <- suppressWarnings(mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 200,
                         temperature = 5, chains = 2, seed = 11, proposal = "uniform",
                         exact_pairs = FALSE, start = NULL))
  expect_null(uniform$chains[[1]]$sampler)
  expect_identical(vapply(fit$chains, function(ch) ch$sampler$proposal, ""), rep("data", 3))
})
