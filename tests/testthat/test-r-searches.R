# User-facing searches and analyses on the example data: routing to the
# routines, result classes and methods, and scores against R's own oracles.

takes_by_codes <- function(row_codes, class_codes) {
  all(vapply(class_codes, function(cl) any(startsWith(row_codes, cl)), logical(1)))
}
planted <- "Opioids + Benzodiazepine derivatives"

test_that("mcmc_search finds the planted pair and keeps the routine's list intact", {
  fit <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 10000,
                     temperature = 5, trace = TRUE, seed = 42)
  expect_s3_class(fit, "mirvane_mcmc")
  expect_equal(names(fit)[1:11], c("top_solutions", "top_scores", "top_solutions_filtered",
                                   "top_scores_filtered", "score_distribution",
                                   "score_distribution_filtered", "outstanding_scores",
                                   "uniform_reference", "uniform_reference_filtered",
                                   "statistics", "reference_parameters"))
  expect_equal(names(fit)[12], "trace")
  top <- summary(fit, n = 5)
  expect_equal(top$combination[1], planted)
  expect_equal(top$takers[1], 131)
  expect_equal(anyDuplicated(top$combination), 0)
  expect_true(all(diff(top$score) <= 0))
  expect_true(top$reference_tail[1] < 0.01)
  # A depth vector goes through the other routine and gives the same run.
  same <- mcmc_search(drug_patients, drug_tree$depth, cocktail_size = 2, epochs = 10000,
                      temperature = 5, trace = TRUE, seed = 42)
  expect_equal(unclass(same)[names(fit)], unclass(fit)[names(fit)], ignore_attr = TRUE)
  expect_output(print(fit), "<mirvane MCMC search> hypergeometric score, combinations of 2 classes")
  expect_output(print(fit), planted, fixed = TRUE)
  df <- as.data.frame(fit)
  expect_equal(df$score, fit$top_scores)
  expect_equal(unclass(df$nodes), fit$top_solutions)
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
})

test_that("pair_score_distribution counts every observed pair once", {
  rows <- drug_patients[1:60, ]
  fit <- pair_score_distribution(rows, drug_tree, beta = 2)
  expect_s3_class(fit, c("mirvane_pairs", "mirvane_mcmc"))
  info <- tree_info(drug_tree)
  # Brute force: pairs a < b both covered by some row (a node covers its subtree).
  covered <- lapply(rows$nodes, function(v) {
    which(vapply(seq_len(info$n) - 1L, function(c) any(v >= c & v <= info$upper[c + 1L]),
                 logical(1))) - 1L
  })
  pairs <- unique(unlist(lapply(covered, function(cv) {
    if (length(cv) < 2) return(character(0))
    m <- utils::combn(cv, 2)
    paste(m[1, ], m[2, ])
  })))
  expect_equal(fit$statistics$total_iterations, length(pairs))
  expect_equal(sum(summary(fit)$pairs), length(pairs))
  expect_output(print(fit), sprintf("all %s observed pairs of classes",
                                    format(length(pairs), big.mark = ",")))
  expect_equal(nrow(as.data.frame(fit)), length(fit$score_distribution))
})

test_that("score_combinations agrees with phyper and the relative-risk definition", {
  combos <- list(c("N02A", "N05BA"), "C10AA", c("Opioids", "Anxiolytics"))
  hyper <- score_combinations(combos, drug_patients, drug_tree)
  rr <- score_combinations(combos, drug_patients, drug_tree, score_type = "relative_risk")
  row_codes <- strsplit(drug_patients$codes, ",")
  y <- drug_patients$outcome
  for (k in seq_along(combos)) {
    classes <- drug_tree$code[unclass(hyper$nodes)[[k]] + 1L]
    taker <- vapply(row_codes, takes_by_codes, logical(1), class_codes = classes)
    expect_equal(taker_flags(combos[[k]], drug_patients, drug_tree), taker)
    n <- sum(taker); k_ev <- sum(y[taker]); K <- sum(y); N <- length(y)
    expect_equal(hyper$score[k], -stats::phyper(k_ev - 1, K, N - K, n, lower.tail = FALSE,
                                                log.p = TRUE))
    expect_equal(hyper$takers[k], n)
    expect_equal(rr$score[k], mean(y[taker]) / mean(y[!taker]))
  }
  expect_equal(hyper$combination[3], "Opioids + Anxiolytics")
  qt <- score_combinations(list(c("Macrolides", "Antipsychotics")), drug_patients, drug_tree,
                           outcome_column = "qt_change", id_column = "patient_id")
  expect_true(qt$score > 0)
  expect_true(is.list(qt$values))
})

test_that("pwp_context and pwp_score_combinations reproduce coxph's efficient score test", {
  skip_if_not_installed("survival")
  ctx <- pwp_context(recurrent_events, covariates = c("age", "sex"))
  combo <- c("Platelet aggregation inhibitors excl. heparin", "Propionic acid derivatives")
  stats <- pwp_score_combinations(list(combo), recurrent_events, drug_tree, ctx)
  flag <- as.numeric(taker_flags(combo, recurrent_events, drug_tree, outcome_column = "status"))
  d <- recurrent_events
  nuisance <- survival::coxph(survival::Surv(time, status) ~ age + sex + strata(episode),
                              data = d, ties = "efron")
  expect_stratified(nuisance)
  # Score test of the flag at the nuisance estimate: the efficient score test.
  joint <- survival::coxph(survival::Surv(time, status) ~ flag + age + sex + strata(episode),
                           data = d, ties = "efron", init = c(0, coef(nuisance)),
                           control = survival::coxph.control(iter.max = 0))
  expect_equal(stats$rao_chisq, unname(joint$score), tolerance = 1e-6)
  expect_equal(stats$covered_intervals, sum(flag))
  expect_true(stats$eligible && stats$signed_z > 2)
})

test_that("PWP searches return classed results ending with the context statistics", {
  fit <- pwp_mcmc_search(recurrent_events, drug_tree, recurrent_context, cocktail_size = 2,
                         epochs = 500, seed = 3)
  expect_s3_class(fit, "mirvane_mcmc")
  expect_equal(names(fit)[length(fit)], "pwp_context_statistics")
  expect_equal(fit$pwp_context_statistics$nuisance_covariates, 2)
  ga <- pwp_ga_search(recurrent_events, drug_tree, recurrent_context, population_size = 10,
                      elite_count = 2, epochs = 5, seed = 2)
  expect_s3_class(ga, "mirvane_ga")
  expect_equal(ga$parameters$score_type, "pwp_rao")
  expect_true("patients" %in% names(summary(ga)))
  expect_output(print(ga), "population 10, 5 generations, ")
})

test_that("ga_search runs reproducibly, drops invalid seeds and summarises distinct members", {
  expect_warning(
    ga <- ga_search(drug_patients, drug_tree, population_size = 20, epochs = 15, seed = 5,
                    seed_population = list(c("N02A", "N05BA"), c("N02", "N02A"))),
    "`seed_population` elements 2 were left out", fixed = TRUE)
  again <- ga_search(drug_patients, drug_tree, population_size = 20, epochs = 15, seed = 5,
                     seed_population = list(c("N02A", "N05BA")))
  expect_equal(unclass(again), unclass(ga), ignore_attr = TRUE)
  expect_s3_class(ga, "mirvane_ga")
  expect_equal(names(ga), c("final_population", "final_scores", "parameters", "statistics",
                           "generation_best", "generation_mean"))
  s <- summary(ga)
  expect_equal(s$combination[1], planted)
  expect_equal(anyDuplicated(s$combination), 0)
  expect_equal(nrow(as.data.frame(ga)), 20)
  expect_output(print(ga), "population 20, 15 generations, seed 5")
  # A depth vector and the data frame give the same run.
  by_depth <- ga_search(drug_patients, drug_tree$depth, population_size = 20, epochs = 15,
                        seed = 5, seed_population = list(c(which(drug_tree$code == "N02A"),
                                                           which(drug_tree$code == "N05BA")) - 1))
  expect_equal(by_depth$final_scores, ga$final_scores)
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(ga), ga)
})

test_that("combination_dissimilarity matches worked tree distances and names its rows", {
  tree <- data.frame(depth = c(1, 2, 3, 3, 2, 1, 2), name = letters[1:7])
  expect_warning(
    m <- combination_dissimilarity(list(2, 3, 4, c(2, 6), c(1, 2), 6), tree),
    "`combinations` elements 5 were left out", fixed = TRUE)
  expect_equal(dimnames(m)[[1]], c("c", "d", "e", "c + g", "g"))
  expect_equal(m[1, 2], 1 / 3)
  expect_equal(m[1, 3], 2 / 3)
  expect_equal(m[1, 5], 1)
  expect_equal(m[4, 2], 5 / 9)
  expect_equal(unname(diag(m)), rep(0, 5))
})

test_that("mcmc_search starts where asked and proposes from the rows unless told otherwise", {
  start <- c("Opioids", "Benzodiazepine derivatives")
  fit <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 300,
                     temperature = 5, seed = 4, start = start)
  info <- mirvane:::tree_info(drug_tree)
  nodes <- sort(match(start, info$names) - 1L)
  expect_identical(fit$sampler$initial_state, nodes)
  expect_identical(fit$sampler[c("proposal", "start")], list(proposal = "data", start = "given"))
  # Node indices work as names do; a one-chain list too.
  by_index <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 300,
                          temperature = 5, seed = 4, start = list(rev(nodes)))
  expect_identical(unclass(by_index)[names(fit)], unclass(fit)[names(fit)])
  # The uniform proposal without a start is the plain sampler's run.
  plain <- suppressWarnings(
    mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 300, temperature = 5,
                seed = 4, proposal = "uniform", exact_pairs = FALSE, start = NULL))
  routine <- run_mcmc_df_tree(drug_patients, "nodes", "outcome", drug_tree, "depth", NULL,
                              "name", NULL, 300, 5, 10, 2, 0.5, 5,
                              plain$reference_parameters$max_score, "hypergeometric", FALSE, 4L,
                              0, FALSE)
  expect_identical(unclass(plain)[names(routine)], routine)
  expect_null(plain$sampler)

  bad <- list(
    list(args = list(proposal = "local"), msg = '`proposal` must be "data" or "uniform".'),
    list(args = list(proposal = c("uniform", "data")),
         msg = '`proposal` must be "data" or "uniform".'),
    list(args = list(start = "Opioids"),
         msg = "`start[[1]]` must hold 2 distinct classes (`cocktail_size`)."),
    list(args = list(start = c(3, 3)),
         msg = "`start[[1]]` must hold 2 distinct classes (`cocktail_size`)."),
    list(args = list(start = c("Opioids", "Nonesuch")),
         msg = "`start[[1]]` names classes that are not in the tree"),
    list(args = list(start = list()), msg = "`start` must hold at least one combination."),
    list(args = list(start = list(nodes, nodes)),
         msg = "`start` has 2 combinations, more than `chains` (1)."))
  for (b in bad) {
    expect_error(do.call(mcmc_search, c(list(drug_patients, drug_tree, cocktail_size = 2,
                                             epochs = 50), b$args)),
                 b$msg, fixed = TRUE)
  }
})

test_that("searches refuse a 0/1 outcome without events or with events only", {
  for (value in 0:1) {
    p <- drug_patients
    p$outcome <- rep(value, nrow(p))
    p$status <- p$outcome
    message <- if (value == 0) "has no events \\(all 2981 rows are 0\\)" else
      "has only events \\(all 2981 rows are 1\\)"
    calls <- list(
      mcmc = function() mcmc_search(p, drug_tree, epochs = 100, seed = 1),
      chains = function() mcmc_search(p, drug_tree, epochs = 100, seed = 1, chains = 2),
      ga = function() ga_search(p, drug_tree, population_size = 10, epochs = 2, seed = 1),
      screen = function() screen_combinations(p, drug_tree),
      pwp_mcmc = function() pwp_mcmc_search(p, drug_tree, epochs = 100, seed = 1),
      pwp_ga = function() pwp_ga_search(p, drug_tree, population_size = 10, epochs = 2, seed = 1))
    for (name in names(calls)) expect_error(calls[[name]](), message, info = name)
  }
  # A continuous outcome that happens to be constant is not a 0/1 outcome.
  p <- drug_patients
  p$qt <- rep(3, nrow(p))
  expect_s3_class(mcmc_search(p, drug_tree, outcome_column = "qt", id_column = "patient_id",
                              epochs = 50, seed = 1, exact_pairs = FALSE, start = NULL),
                  "mirvane_mcmc")
})
