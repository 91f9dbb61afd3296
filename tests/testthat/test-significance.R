# Permutation p-values adjusted for every observed pair or every combination a
# search could visit: against brute force from the definitions (the native
# permutation draws replayed with the R copy of mt19937), against the exact
# distribution over all event sets, and for family-wise error control.

sig_depths <- c(1L, 2L, 2L, 1L, 2L, 1L)

sig_table <- function(n, seed, p = function(nodes) 0.3) {
  set.seed(seed)
  nodes <- lapply(seq_len(n), function(i) as.integer(sample(0:5, sample(1:3, 1))))
  df <- data.frame(y = rbinom(n, 1, vapply(nodes, p, numeric(1))))
  df$nodes <- nodes
  df
}

sig_pairs <- function(df, permutations, seed, score_type = "hypergeometric") {
  pair_score_distribution(df, data.frame(depth = sig_depths), score_type, outcome_column = "y",
                          permutations = permutations, seed = seed)
}

# Every observed pair [a, b] (a < b, nested ones included) with its taker rows.
sig_observed_pairs <- function(df, depths) {
  upper <- upper_bounds(depths)
  n <- length(depths)
  out <- list()
  for (a in 0:(n - 2)) for (b in (a + 1):(n - 1)) {
    rows <- which(vapply(df$nodes, takes, logical(1), comb = c(a, b), upper = upper))
    if (length(rows) > 0) out[[length(out) + 1]] <- list(nodes = c(a, b), rows = rows)
  }
  out
}

sig_score <- function(k, n, big_k, big_n) {
  -phyper(k - 1, big_k, big_n - big_k, n, lower.tail = FALSE, log.p = TRUE)
}

test_that("scores, permuted maxima and both adjusted p-values equal a brute-force replay", {
  df <- sig_table(14, 5)
  B <- 25
  res <- sig_pairs(df, B, 11)
  sig <- res$significance
  pairs <- sig_observed_pairs(df, sig_depths)
  N <- nrow(df)
  K <- sum(df$y)
  obs <- vapply(pairs, function(p) sig_score(sum(df$y[p$rows]), length(p$rows), K, N), 0)
  # Replay the draws: a partial Fisher-Yates shuffle of the rows per permutation.
  rng <- mt19937(11)
  rows <- 0:(N - 1)
  perm <- matrix(0, B, length(pairs))
  for (b in seq_len(B)) {
    for (i in 0:(K - 1)) {
      j <- rng$int(i, N - 1)
      rows[c(i, j) + 1] <- rows[c(j, i) + 1]
    }
    event <- seq_len(N) %in% (rows[seq_len(K)] + 1)
    perm[b, ] <- vapply(pairs, function(p) sig_score(sum(event[p$rows]), length(p$rows), K, N), 0)
  }
  null_max <- apply(perm, 1, max)
  expect_equal(sig$null_max, null_max, tolerance = 1e-12)
  ord <- order(-obs, seq_along(obs))
  single <- vapply(obs, function(s) (1 + sum(null_max >= s)) / (B + 1), 0)
  step <- cummax(vapply(seq_along(ord), function(j) {
    u <- apply(perm[, ord[j:length(ord)], drop = FALSE], 1, max)
    (1 + sum(u >= obs[ord[j]])) / (B + 1)
  }, 0))
  key <- function(nodes) vapply(nodes, paste, "", collapse = ",")
  at <- match(key(lapply(pairs, `[[`, "nodes"))[ord], key(sig$pairs$nodes))
  expect_equal(sig$pairs$score[at], obs[ord], tolerance = 1e-12)
  expect_equal(sig$pairs$takers[at], lengths(lapply(pairs, `[[`, "rows"))[ord])
  expect_equal(sig$pairs$p_adjusted[at], single[ord])
  expect_equal(sig$pairs$p_stepdown[at], step)
  expect_equal(nrow(sig$pairs), res$statistics$total_iterations)
  # Same seed, same result; the summary lists the best pairs with their names.
  expect_identical(sig_pairs(df, B, 11)$significance, sig)
  # With every pair and relative listed, the summary is the tested list's
  # best rows, grouped by signal, with their p-values.
  s <- summary(res, n = 3, exclude_nested = FALSE, specific = FALSE, relatives = TRUE)
  expect_equal(nrow(s), 3)
  expect_true(all(c("combination", "score", "takers", "events", "relative_risk",
                    "p_adjusted", "p_stepdown") %in% names(s)))
  expect_equal(s$score[1], max(obs), tolerance = 1e-12)
  at <- match(key(s$nodes), key(sig$pairs$nodes))
  expect_equal(s$p_adjusted, sig$pairs$p_adjusted[at])
  expect_equal(s$p_stepdown, sig$pairs$p_stepdown[at])
  expect_equal(as.data.frame(res), as.data.frame(sig_pairs(df, 0, NULL)))
})

test_that("the top pair's p-value matches the exact share over every event set", {
  df <- sig_table(9, 2)
  df$y <- c(1, 1, 1, 0, 0, 0, 0, 0, 0)
  B <- 3000
  sig <- sig_pairs(df, B, 3)$significance
  pairs <- sig_observed_pairs(df, sig_depths)
  N <- nrow(df)
  sets <- utils::combn(N, 3)
  exact_max <- apply(sets, 2, function(ev) {
    max(vapply(pairs, function(p) sig_score(sum(p$rows %in% ev), length(p$rows), 3, N), 0))
  })
  top <- sig$pairs$score[1]
  exact_p <- mean(exact_max >= top - 1e-9)
  expect_lt(abs(sig$pairs$p_adjusted[1] - exact_p), 4 * sqrt(exact_p * (1 - exact_p) / B) + 1 / B)
})

test_that("the family-wise error stays at 5% over null tables", {
  hits <- vapply(seq_len(300), function(k) {
    df <- sig_table(40, 100 + k)
    if (sum(df$y) == 0) return(FALSE)
    any(sig_pairs(df, 99, k)$significance$pairs$p_adjusted <= 0.05)
  }, logical(1))
  expect_lt(mean(hits), 0.05 + 3 * sqrt(0.05 * 0.95 / 300))
})

test_that("on the example data the planted pair is significant and an unrelated pair is not", {
  res <- pair_score_distribution(drug_patients, drug_tree, permutations = 99, seed = 1)
  pairs <- res$significance$pairs
  planted <- pairs$combination %in% c("Opioids + Benzodiazepine derivatives",
                                      "Benzodiazepine derivatives + Opioids")
  expect_equal(sum(planted), 1)
  expect_lte(pairs$p_adjusted[planted], 0.01)
  expect_lte(pairs$p_stepdown[planted], pairs$p_adjusted[planted])
  unrelated <- pairs$combination %in% c("Macrolides + Antipsychotics",
                                        "Antipsychotics + Macrolides")
  expect_equal(sum(unrelated), 1)
  expect_gt(pairs$p_adjusted[unrelated], 0.05)
  expect_true(all(diff(pairs$p_stepdown) >= 0))
  expect_true(all(pairs$p_stepdown <= pairs$p_adjusted))
  expect_output(print(res), "adjusted p")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(res))
})

test_that("one count serves the distribution and the test, on frames and prepared tables", {
  # The tested result is the enumeration's result plus the test the separate
  # native pair test gives, whatever the cap and the binary score.
  tree <- data.frame(depth = sig_depths)
  df <- sig_table(300, 5)
  info <- tree_info(tree)
  for (patients in list(df, prepare_patients(df, tree, outcome_column = "y"))) {
    for (case in list(list("hypergeometric", NULL), list("relative_risk", 2.5),
                      list("hypergeometric", 40))) {
      tested <- pair_score_distribution(patients, tree, case[[1]], outcome_column = "y",
                                        max_score = case[[2]], permutations = 19, seed = 4L)
      alone <- pair_score_distribution(patients, tree, case[[1]], outcome_column = "y",
                                       max_score = case[[2]])
      pat <- check_outcome(check_patients(patients, "nodes", "y", NULL), "fail")
      separate <- test_pairs(alone, pat, info, case[[1]], list(permutations = 19, seed = 4L))
      expect_identical(tested, separate)
    }
  }
})

test_that("bad permutation counts and untestable tables get clear errors", {
  df <- sig_table(20, 1)
  for (bad in list(-1, 1.5, NA, "9", c(9, 9), Inf)) {
    expect_error(sig_pairs(df, bad, 1), "`permutations` must be a non-negative whole number")
  }
  expect_error(sig_pairs(df, 9, -2), "`seed`")
  none <- df
  none$y <- 0L
  expect_error(sig_pairs(none, 9, 1), "no events")
  single <- data.frame(y = c(1L, 0L))
  single$nodes <- list(0L, 3L)
  expect_error(pair_score_distribution(single, data.frame(depth = c(1L, 1L, 1L, 1L)),
                                       outcome_column = "y", permutations = 9, seed = 1),
               "no observed pair")
  # (Its best pair has no more events than one of its classes gives: a warning.)
  fit <- suppressWarnings(mcmc_search(df, data.frame(depth = sig_depths), 2, outcome_column = "y",
                                      epochs = 200, seed = 1))
  expect_error(signal_test(fit, permutations = 0), "`permutations` must be a positive")
  expect_error(signal_test(sig_pairs(df, 0, NULL)), "mcmc_search\\(\\) or ga_search\\(\\)")
  pwp <- pwp_mcmc_search(recurrent_events, drug_tree, recurrent_context, epochs = 100, seed = 1)
  expect_error(signal_test(pwp, permutations = 9), "recurrent-event structure")
})

test_that("a search test gives the planted pair a small p-value, reproducibly", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  fit <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 1000, seed = 4)
  set.seed(9)
  before <- .Random.seed
  tested <- signal_test(fit, permutations = 9, seed = 2, n = 3)
  expect_identical(.Random.seed, before)
  expect_identical(signal_test(fit, permutations = 9, seed = 2, n = 3)$significance,
                   tested$significance)
  sig <- tested$significance
  expect_length(sig$null_max, 9)
  expect_true(sig$exact_agreement >= 0 && sig$exact_agreement <= 1)
  s <- suppressMessages(summary(tested, n = 3))
  expect_true(all(c("combination", "score", "takers", "p_adjusted", "p_stepdown") %in% names(s)))
  expect_equal(s$combination[1], "Opioids + Benzodiazepine derivatives")
  expect_equal(s$p_adjusted[1], 1 / 10)
  expect_true(all(s$p_stepdown <= s$p_adjusted))
  expect_output(print(tested), "permutation test: 9 permutations")
  ga <- ga_search(drug_patients, drug_tree, population_size = 20, epochs = 5, seed = 1)
  ga_sig <- signal_test(ga, permutations = 2, seed = 1, n = 3)$significance
  expect_true(is.na(ga_sig$exact_agreement))
  expect_true(nrow(ga_sig$top) >= 1 && nrow(ga_sig$top) <= 3)
})

test_that("one thread and two give the same permutation test", {
  # Large enough for the permutations to be shared out between threads.
  set.seed(8)
  depths <- rep(c(1L, 2L, 3L, 3L, 2L, 3L), 8)
  leaves <- which(depths == 3L) - 1L
  n <- 3000
  df <- data.frame(y = rbinom(n, 1, 0.3))
  df$nodes <- lapply(seq_len(n), function(i) sort(sample(leaves, 4)))
  run <- function(threads, score_type) {
    old <- options(mirvane.threads = threads)
    on.exit(options(old))
    pair_score_distribution(df, data.frame(depth = depths), score_type, outcome_column = "y",
                            permutations = 150, seed = 5)$significance
  }
  for (score_type in c("hypergeometric", "relative_risk")) {
    one <- run(1, score_type)
    expect_identical(run(2, score_type), one)
    expect_true(all(one$pairs$p_stepdown <= one$pairs$p_adjusted))
  }
})

# Small continuous tables with patient ids, some patients with several rows:
# random nodes and values, or tiers of patients whose node sets grow with
# their values (so that every observed pair's residuals score is positive, as
# the enumeration requires, while permuted scores go negative).
sig_qt_table <- function(seed, tiered = FALSE) {
  set.seed(seed)
  if (!tiered) {
    ids <- rep(1:16, rep(1:2, 8))
    multi <- ids <= 6
    df <- data.frame(patient_id = ids, qt = round(rnorm(length(ids), ifelse(multi, 14, 8), 3), 1))
    df$nodes <- lapply(multi, function(m) as.integer(sample(0:5, if (m) sample(2:3, 1) else 1)))
    return(df)
  }
  tier <- rep(c(1, 1, 2, 2, 2, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0),
              c(1, 2, 1, 2, 1, 1, 3, 1, 2, 1, 1, 2, 1, 1, 2))
  df <- data.frame(patient_id = rep(1:15, c(1, 2, 1, 2, 1, 1, 3, 1, 2, 1, 1, 2, 1, 1, 2)),
                   qt = round(rnorm(length(tier), c(5, 12, 16, 20)[tier + 1], 0.5), 1))
  df$nodes <- list(5L, c(1L, 4L), c(1L, 4L, 5L), c(1L, 2L, 4L, 5L))[tier + 1]
  df
}

sig_qt_pairs <- function(df, score_type, permutations, seed) {
  pair_score_distribution(df, data.frame(depth = sig_depths), score_type, outcome_column = "qt",
                          id_column = "patient_id", permutations = permutations, seed = seed)
}

# The Wilcoxon score from its definition: per-patient medians, a patient with
# a taker row counting as a taker, tie-corrected variance, continuity correction.
sig_wilcoxon <- function(y, ids, taker) {
  if (!any(taker) || all(taker)) return(0)
  non <- !taker & !ids %in% ids[taker]
  a_med <- vapply(split(y[taker], ids[taker]), median, 0)
  b_med <- vapply(split(y[non], ids[non]), median, 0)
  a <- length(a_med)
  b <- length(b_med)
  n <- a + b
  ties <- rle(sort(c(a_med, b_med)))$lengths
  v <- a * b / (12 * n * (n - 1)) * (n^3 - n - sum(ties^3 - ties))
  if (v <= 0) return(0)
  m <- sum(rank(c(a_med, b_med))[-seq_len(a)]) - b * (b + 1) / 2 - a * b / 2
  m <- if (m > 0.5) m - 0.5 else if (m < -0.5) m + 0.5 else 0
  -pnorm(m / sqrt(v), log.p = TRUE) / sqrt(a)
}

# The outcome permuted from `seed`: over rows, or whole patients' outcome
# vectors shuffled among the patients with as many rows (sizes in order of
# first appearance).
sig_permuted <- function(df, seed, grouped) {
  set.seed(seed)
  if (!grouped) return(df$qt[sample.int(nrow(df))])
  rows <- split(seq_len(nrow(df)), factor(df$patient_id, levels = unique(df$patient_id)))
  out <- df$qt
  for (size in unique(lengths(rows))) {
    same <- rows[lengths(rows) == size]
    from <- same[sample.int(length(same))]
    for (j in seq_along(same)) out[same[[j]]] <- df$qt[from[[j]]]
  }
  out
}

test_that("continuous scores: permuted maxima and both p-values equal a brute-force replay", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  tree <- data.frame(depth = sig_depths)
  B <- 30
  cases <- list(list(score_type = "wilcoxon", grouped = TRUE, tiered = FALSE),
                list(score_type = "wilcoxon", grouped = TRUE, tiered = TRUE),
                list(score_type = "composite", grouped = FALSE, tiered = FALSE),
                list(score_type = "residuals", grouped = TRUE, tiered = TRUE))
  for (case in cases) {
    df <- sig_qt_table(3, case$tiered)
    pairs <- sig_observed_pairs(df, sig_depths)
    score <- function(y) {
      if (case$score_type == "wilcoxon") {
        return(vapply(pairs, function(p) {
          sig_wilcoxon(y, df$patient_id, seq_len(nrow(df)) %in% p$rows)
        }, 0))
      }
      d <- df
      d$qt <- y
      suppressWarnings(score_combinations(lapply(pairs, `[[`, "nodes"), d, tree,
                                          case$score_type, outcome_column = "qt",
                                          id_column = "patient_id"))$score
    }
    res <- sig_qt_pairs(df, case$score_type, B, 7)
    sig <- res$significance
    obs <- score(df$qt)
    seeds <- (7 + (seq_len(B) - 1) * 1000003) %% 2147483648
    perm <- t(vapply(seeds, function(s) score(sig_permuted(df, s, case$grouped)),
                     numeric(length(pairs))))
    null_max <- apply(perm, 1, max)
    label <- paste(case$score_type, if (case$tiered) "tiered" else "random")
    expect_equal(sig$null_max, null_max, tolerance = 1e-12, label = label)
    ord <- order(-obs, seq_along(obs))
    step <- cummax(vapply(seq_along(ord), function(j) {
      u <- apply(perm[, ord[j:length(ord)], drop = FALSE], 1, max)
      (1 + sum(u >= obs[ord[j]])) / (B + 1)
    }, 0))
    expect_equal(unclass(sig$pairs$nodes), lapply(pairs, `[[`, "nodes")[ord], label = label)
    expect_equal(sig$pairs$score, obs[ord], tolerance = 1e-12, label = label)
    expect_equal(sig$pairs$p_adjusted[1], (1 + sum(null_max >= max(obs))) / (B + 1),
                 label = label)
    expect_equal(sig$pairs$p_stepdown, step, label = label)
    expect_true(all(sig$pairs$p_stepdown <= sig$pairs$p_adjusted))
    expect_equal(sig[c("permutations", "seed")], list(permutations = B, seed = 7))
    expect_identical(sig_qt_pairs(df, case$score_type, B, 7)$significance, sig)
  }
  expect_output(print(res), "step-down p")
  expect_true(all(c("p_adjusted", "p_stepdown") %in% names(summary(res, n = 2))))
})

test_that("the continuous pair test does not depend on the future plan", {
  skip_process_tests_under_asan()
  df <- sig_qt_table(4)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  one <- sig_qt_pairs(df, "wilcoxon", 12, 2)$significance
  future::plan(future::multisession, workers = 2)
  expect_identical(sig_qt_pairs(df, "wilcoxon", 12, 2)$significance, one)
})

test_that("the bootstrap score is refused by the pair test", {
  expect_error(sig_qt_pairs(sig_qt_table(3), "bootstrap", 9, 1),
               "cannot use the \"bootstrap\" score: it draws its own unseeded random numbers")
})

test_that("signal_test() of a pair fit takes its permuted maxima from the exact pair test", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  exact <- pair_score_distribution(drug_patients, drug_tree, permutations = 49,
                                   seed = 1)$significance
  fits <- list(
    mcmc = mcmc_search(drug_patients, drug_tree, epochs = 2000, seed = 1),
    ga = ga_search(drug_patients, drug_tree, population_size = 20, epochs = 5, seed = 1,
                   cocktail_size = 2))
  for (name in names(fits)) {
    sig <- signal_test(fits[[name]], 49, seed = 1)$significance
    expect_identical(sig$null_max, exact$null_max, info = name)
    expect_identical(sig$method, "exact pairs")
    at <- match(vapply(sig$top$nodes, paste, "", collapse = ","),
                vapply(exact$pairs$nodes, paste, "", collapse = ","))
    expect_false(anyNA(at))
    expect_equal(sig$top$p_adjusted, exact$pairs$p_adjusted[at], info = name)
    expect_true(all(sig$top$p_stepdown <= sig$top$p_adjusted))
  }
  # An outcome unrelated to the drugs: the best pair is not significant.
  p <- drug_patients
  set.seed(5)
  p$outcome <- sample(p$outcome)
  null_fit <- mcmc_search(p, drug_tree, epochs = 500, seed = 2)
  expect_gt(signal_test(null_fit, 19, seed = 3)$significance$top$p_adjusted[1], 0.2)
})

test_that("signal_test() of triples lists each permuted run's best as the fit's summary does", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  fit <- suppressWarnings(mcmc_search(drug_patients, drug_tree, cocktail_size = 3, epochs = 300,
                                      seed = 1))
  sig <- signal_test(fit, 3, seed = 4, n = 3)$significance
  expect_identical(sig$method, "search")
  pat <- attr(fit, "mirvane")$patients
  # The screen's best triple of each permuted table is among what the run reports.
  for (k in seq_along(sig$run_seeds)) {
    permuted <- mirvane:::permute_outcome(drug_patients, pat, FALSE, sig$run_seeds[k])
    screened <- screen_combinations(permuted, drug_tree, cocktail_size = 3, n = 1)
    expect_gte(sig$null_max[k], screened$score[1] - 1e-9)
  }
})
