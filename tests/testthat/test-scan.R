# scan_outcomes(): one search per outcome column, one tidy table.

skip_process_tests_under_asan()

planted <- "Opioids + Benzodiazepine derivatives"

scan_data <- function() {
  patients <- drug_patients
  set.seed(20)
  for (k in 1:3) patients[[paste0("null_", k)]] <- sample(patients$outcome)
  patients
}

test_that("the exhaustive pair scan finds the planted pair for the real outcome only", {
  patients <- scan_data()
  outcomes <- c("outcome", "null_1", "null_2", "null_3")
  out <- scan_outcomes(patients, drug_tree, outcomes, n = 5, seed = 1)
  expect_equal(names(out), c("outcome", "rank", "combination", "nodes", "codes", "score",
                             "takers", "events", "rate_takers", "rate_rest", "relative_risk",
                             "rr_lower", "rr_upper", "mean_takers", "mean_rest",
                             "mean_difference", "relatives", "omega025", "explained_by",
                             "p_adjusted", "error"))
  expect_equal(out$outcome, rep(outcomes, each = 5))
  expect_equal(out$rank, rep(1:5, 4))
  expect_true(all(is.na(out$error)))
  # p_adjusted is the exact pair test's, per outcome; chance pairs stay far from 0.05.
  real <- out[out$outcome == "outcome", ]
  exact <- summary(pair_score_distribution(patients, drug_tree, permutations = 99, seed = 1),
                   n = 5)
  expect_equal(real$p_adjusted, exact$p_adjusted)
  expect_equal(real$combination, exact$combination)
  expect_true(all(out$p_adjusted[out$outcome != "outcome"] > 0.1))
  untested <- scan_outcomes(patients, drug_tree, outcomes, n = 5, permutations = 0)
  expect_true(all(is.na(untested$p_adjusted)))
  expect_equal(untested[, 1:6], out[, 1:6])
  expect_equal(real$combination[1], planted)
  expect_equal(real$takers[1], 131)
  expect_equal(real$score[1],
               score_combinations(list(c("Opioids", "Benzodiazepine derivatives")),
                                  drug_patients, drug_tree)$score)
  expect_false(planted %in% out$combination[out$outcome != "outcome"])
  expect_true(all(out$score[out$outcome != "outcome"] < real$score[1] / 2))
})

test_that("the pair scan covers exactly the pairs of the exact pair distribution", {
  # Every observed pair once: the same count and the same score histogram.
  exact <- pair_score_distribution(drug_patients, drug_tree, beta = 0, max_score = 100)
  info <- mirvane:::tree_info(drug_tree)
  pairs <- mirvane:::observed_pairs(drug_patients$nodes, info)
  expect_equal(nrow(pairs), exact$statistics$total_iterations)
  # The observed pairs include a class with its own ancestor, which is warned about.
  expect_warning(
    scores <- score_combinations(lapply(seq_len(nrow(pairs)), function(i) pairs[i, ]),
                                 drug_patients, drug_tree)$score,
    "together with one of its ancestors")
  bins <- tabulate(floor(10 * pmin(scores, 100)) + 1, nbins = 1001)
  expect_equal(bins, exact$score_distribution)
})

test_that("searches by MCMC and GA scan each outcome with the given settings", {
  patients <- scan_data()
  mc <- scan_outcomes(patients, drug_tree, c("outcome", "null_1"), method = "mcmc", n = 3,
                      cocktail_size = 2, epochs = 4000, temperature = 5, seed = 1,
                      permutations = 0)
  expect_equal(mc$combination[1], planted)
  alone <- summary(mcmc_search(patients, drug_tree, cocktail_size = 2, epochs = 4000,
                               temperature = 5, seed = 1, outcome_column = "null_1"), n = 3)
  expect_equal(mc$combination[mc$outcome == "null_1"], alone$combination)
  ga <- scan_outcomes(patients, drug_tree, "outcome", method = "ga", n = 2,
                      population_size = 50, epochs = 80, seed = 2, permutations = 4)
  expect_equal(ga$combination[1], planted)
  expect_equal(ga$p_adjusted, rep(0.2, nrow(ga)))
})

test_that("an integer outcome other than 0/1 is scanned as continuous by every method", {
  p <- drug_patients
  p$qt_int <- as.integer(round(p$qt_change))
  top <- scan_outcomes(p, drug_tree, "qt_int", id_column = "patient_id", n = 3,
                       permutations = 0)
  wilcoxon <- score_combinations(unclass(top$nodes), p, drug_tree, outcome_column = "qt_int",
                                 id_column = "patient_id")
  expect_equal(top$score, wilcoxon$score)
  expect_error(pair_score_distribution(p, drug_tree, "hypergeometric", outcome_column = "qt_int",
                                       id_column = "patient_id"), "is a continuous outcome")
  exact <- pair_score_distribution(p, drug_tree, outcome_column = "qt_int",
                                   id_column = "patient_id", permutations = 4, seed = 3)
  expect_identical(attr(exact, "mirvane")$score_type, "wilcoxon")
  tested <- scan_outcomes(p, drug_tree, "qt_int", id_column = "patient_id", n = 3,
                          permutations = 4, seed = 3)
  # One row per signal: the best pair leads, with the exact test's p-value.
  expect_equal(tested$p_adjusted, summary(exact, n = 3)$p_adjusted)
  expect_equal(tested$p_adjusted[1], exact$significance$pairs$p_adjusted[1])
  mc <- scan_outcomes(p, drug_tree, "qt_int", id_column = "patient_id", n = 2, method = "mcmc",
                      epochs = 500, seed = 1, permutations = 3)
  expect_true(all(is.na(mc$error)))
  expect_equal(mc$score[1], score_combinations(mc$nodes[1], p, drug_tree, outcome_column = "qt_int",
                                               id_column = "patient_id")$score)
  expect_false(anyNA(mc$p_adjusted))
})

test_that("a failing outcome is reported in the table and the others are kept", {
  patients <- scan_data()
  patients$label <- rep("x", nrow(patients))
  out <- scan_outcomes(patients, drug_tree, c("label", "null_1", "outcome"), n = 2)
  expect_equal(out$outcome, c("label", "null_1", "null_1", "outcome", "outcome"))
  bad <- out[out$outcome == "label", ]
  expect_match(bad$error, "must be a numeric or logical outcome")
  expect_true(is.na(bad$score) && is.na(bad$rank))
  expect_equal(out$combination[4], planted)
  expect_equal(out$score[2:5], scan_outcomes(patients, drug_tree, c("null_1", "outcome"),
                                             n = 2)$score)
  # Settings the search refuses fail every outcome, each with the message.
  all_bad <- scan_outcomes(patients, drug_tree, c("outcome", "null_1"), method = "mcmc",
                           cocktail_size = 2, epochs = 10, burn_in = 20)
  expect_equal(all_bad$error, rep("`burn_in` must be smaller than `epochs`.", 2))
})

test_that("scan_outcomes refuses unknown columns and bad arguments up front", {
  patients <- scan_data()
  expect_error(scan_outcomes(patients, drug_tree, c("outcome", "ae_1", "ae_2")),
               "`outcomes` names columns that `patients` does not have: ae_1, ae_2", fixed = TRUE)
  expect_error(scan_outcomes(patients, drug_tree, character(0)), "`outcomes` must be")
  expect_error(scan_outcomes(patients, drug_tree, c("outcome", "outcome")), "more than once")
  expect_error(scan_outcomes(patients, drug_tree, "outcome", method = "exact"), "should be one of")
  expect_error(scan_outcomes(patients, drug_tree, "outcome", n = 0), "`n`")
  expect_error(scan_outcomes(drug_patients, drug_tree, "outcome", node_column = "none"),
               "`node_column`")
})
