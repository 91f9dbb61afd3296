# What the summaries, prints and plots show: one row per signal, its most
# specific form first, effect sizes, and plain words about the run.

skip_process_tests_under_asan()

# A class pair V03GG + N02AA01 whose takers mostly take the substance
# V03GG04 (300 rows, 25 % events); 22 rows take its sibling V03GG05 (4
# events, 18 %), and 3000 rows of single classes have 5 % events.
class_signal_table <- function() {
  codes <- c("C", "C10", "C10A", "C10AA", "C10AA01", "N", "N02", "N02A", "N02AA", "N02AA01",
             "V", "V03", "V03G", "V03GG", "V03GG04", "V03GG05")
  tree <- tree_from_codes(codes)
  node <- function(code) match(code, codes) - 1L
  rows <- c(rep(list(node(c("V03GG04", "N02AA01"))), 300),
            rep(list(node(c("V03GG05", "N02AA01"))), 22),
            rep(lapply(c("C10AA01", "N02AA01", "V03GG04"), node), 1000))
  outcome <- c(rep(1:0, c(75, 225)), rep(1:0, c(4, 18)), rep(rep(1:0, c(1, 19)), 150))
  df <- data.frame(outcome = outcome)
  df$nodes <- rows
  list(df = df, tree = tree, node = node)
}

test_that("a class whose dropped rows look like the rows kept is named, not its substance", {
  f <- class_signal_table()
  scores <- score_combinations(list(f$node(c("V03GG", "N02AA01")), f$node(c("V03GG04", "N02AA01"))),
                               f$df, f$tree)$score
  expect_gt(scores[1], scores[2])
  # The 22 dropped rows: 4 events, fewer than the kept rows' rate would give
  # only by chance (lower tail well above 0.01).
  expect_gt(phyper(4, 79, 322 - 79, 22), 0.05)
  fit <- mcmc_search(f$df, f$tree, epochs = 500, seed = 1)
  top <- summary(fit, n = 2)
  expect_identical(top$codes[1], "N02AA01;V03GG")
  expect_equal(top$score[1], scores[1])
  # The substance pair is the same signal one level down: a relative.
  all <- summary(fit, n = 40, relatives = TRUE)
  expect_true("N02AA01;V03GG04" %in% all$codes[all$signal == 1])
})

test_that("effect sizes match the hand counts, a log-binomial glm and lm", {
  fit <- mcmc_search(drug_patients, drug_tree, epochs = 1000, seed = 1)
  top <- summary(fit, n = 3)
  y <- drug_patients$outcome
  for (i in seq_len(nrow(top))) {
    taker <- taker_flags(top$nodes[[i]], drug_patients, drug_tree)
    expect_equal(top$events[i], sum(y[taker]))
    expect_equal(top$rate_takers[i], mean(y[taker]))
    expect_equal(top$rate_rest[i], mean(y[!taker]))
    model <- glm(y ~ taker, family = binomial(link = "log"),
                 start = c(log(mean(y[!taker])), log(top$relative_risk[i])))
    expect_equal(top$relative_risk[i], unname(exp(coef(model)[2])), tolerance = 1e-6)
    expect_equal(c(top$rr_lower[i], top$rr_upper[i]),
                 unname(exp(confint.default(model)[2, ])), tolerance = 1e-5)
  }
  # A continuous outcome: the difference of means, as lm() estimates it.
  p <- drug_patients
  qt <- summary(mcmc_search(p, drug_tree, outcome_column = "qt_change", id_column = "patient_id",
                            epochs = 300, seed = 1), n = 2)
  expect_false("relative_risk" %in% names(qt))
  taker <- taker_flags(qt$nodes[[1]], p, drug_tree)
  expect_equal(qt$mean_difference[1], unname(coef(lm(p$qt_change ~ taker))[2]))
  # No event among the other rows: the ratio is infinite and has no interval.
  rows <- list(1:3)
  none <- mirvane:::effect_sizes(rows, list(patients = list(data = data.frame(y = c(1, 1, 0, 0)),
                                                            outcome_column = "y"),
                                            score_type = "hypergeometric"))
  expect_identical(none$relative_risk, Inf)
  expect_true(is.na(none$rr_lower) && is.na(none$rr_upper))
})

test_that("Groceries: one row per signal, nested pairs nowhere, codes on every table", {
  g <- groceries_beer()
  fit <- mcmc_search(g$patients, g$tree, epochs = 1000, seed = 1)
  top <- summary(fit, n = 5)
  expect_identical(top$signal, seq_len(nrow(top)))
  expect_identical(top$combination[1], "liquor + red/blush wine")
  # Its forms at other levels (liquor + wine, hard drinks + red/blush wine, ...)
  # are counted, not listed.
  expect_gte(top$relatives[1], 3)
  info <- mirvane:::tree_info(g$tree)
  expect_false(any(vapply(top$nodes[-1], mirvane:::tree_relatives, TRUE, b = top$nodes[[1]],
                          info = info)))
  nested <- function(t) mirvane:::is_nested(unclass(t$nodes), mirvane:::tree_info(g$tree))
  expect_false(any(nested(summary(fit, n = 20, relatives = TRUE))))
  # The tested pairs: "drinks + hard drinks" is "hard drinks" alone.
  tested <- pair_score_distribution(g$patients, g$tree, permutations = 9, seed = 1)
  raw <- utils::head(tested$significance$pairs, 50)
  expect_true(any(nested(raw)))
  shown <- summary(tested, n = 5)
  expect_false(any(nested(shown)))
  expect_identical(shown$signal, seq_len(5))
  expect_true(all(c("codes", "relative_risk", "p_adjusted") %in% names(shown)))
  expect_equal(shown$p_adjusted, mirvane:::max_t_p(shown$score, tested$significance$null_max))
  # The scan of several outcomes.
  p <- g$patients
  p$whole_milk <- vapply(p$nodes, function(v) {
    as.integer(match("whole milk", g$tree$name) - 1L %in% v)
  }, 1L)
  scan <- scan_outcomes(p, g$tree, c("outcome"), n = 5)
  expect_false(any(nested(scan)))
  expect_identical(scan$combination[1], "liquor + red/blush wine")
  expect_false(anyNA(scan$codes))
})

test_that("a second planted signal comes second, not below the first one's relatives", {
  code <- function(x) match(x, drug_tree$code) - 1L
  first <- code(c("N02AA01", "N05BA01"))
  second <- code(c("C10AA01", "B01AC06"))
  df <- planted_drug_table(first, 5)
  set.seed(6)
  extra <- 81:160
  df$nodes[extra] <- lapply(df$nodes[extra], function(v) sort(unique(c(v, second))))
  df$outcome[extra] <- rbinom(80, 1, 0.35)
  fit <- mcmc_search(df, drug_tree, epochs = 2000, temperature = 3, seed = 1, trace = TRUE)
  top <- summary(fit, n = 2)
  expect_setequal(lapply(top$nodes, sort), lapply(list(first, second), sort))
})

test_that("plot draws the exact reference when attached, and print flags a cold chain", {
  fit <- mcmc_search(drug_patients, drug_tree, epochs = 1000, temperature = 0.05, seed = 1)
  drawn <- mirvane:::plotted_reference(fit)
  expect_identical(drawn$reference, attr(fit, "exact_reference", exact = TRUE))
  expect_match(drawn$label, "exact enumeration")
  expect_match(mirvane:::plotted_reference(fit, filtered = TRUE)$label, "estimated from the chain")
  triples <- mcmc_search(drug_patients, drug_tree, cocktail_size = 3, epochs = 300, seed = 1)
  expect_match(mirvane:::plotted_reference(triples)$label, "estimated from the chain")
  expect_lt(fit$statistics$acceptance_rate, 0.05)
  out <- paste(capture.output(print(fit)), collapse = "\n")
  expect_match(out, "the chain is cold", fixed = TRUE)
  expect_match(out, "come from the exact enumeration", fixed = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
})

test_that("prints write counts in full and one class in the singular", {
  expect_identical(mirvane:::format_count(c(1223770, 5, NA)), c("1,223,770", "5", "NA"))
  fit <- mcmc_search(drug_patients, drug_tree, cocktail_size = 1, epochs = 200, seed = 1)
  expect_output(print(fit), "combinations of 1 class\n", fixed = TRUE)
  # One exact pair count, the same in the search and in the pair distribution.
  pairs <- pair_score_distribution(drug_patients, drug_tree)
  total <- mirvane:::format_count(pairs$statistics$total_iterations)
  expect_output(print(pairs), sprintf("all %s observed pairs", total), fixed = TRUE)
  expect_output(print(mcmc_search(drug_patients, drug_tree, epochs = 200, seed = 1)),
                sprintf("all %s observed pairs", total), fixed = TRUE)
  # A one-row table leaves the screen empty; the GA print says so in words.
  one <- drug_patients[c(1, 2), ]
  one$outcome <- c(1L, 0L)
  ga <- ga_search(one, drug_tree, population_size = 10, elite_count = 2, epochs = 3, seed = 1)
  out <- paste(capture.output(print(ga)), collapse = "\n")
  expect_no_match(out, "screen:  (", fixed = TRUE)
  expect_match(out, "found no combination with enough takers", fixed = TRUE)
  # The flat convergence line says why it is flat.
  expect_match(mirvane:::convergence_note(c(5, 5, 5), list(seeds = 1)),
               "flat best line: the best score (5) was in the first generation, seeded by the combination screen",
               fixed = TRUE)
  expect_match(mirvane:::convergence_note(c(1, 3, 5)), "first reached in generation 3")
})
