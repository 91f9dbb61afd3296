# Results an analyst can trust: missing outcomes, the kind of analysis, floors
# on takers, nested combinations, reference tails and searches that find the
# planted signal.

# Four rows take node 1 (two events), four do not (one event); node 0 is the
# parent of 1, so c(0, 1) is nested.
small_tree <- c(1L, 2L, 1L, 1L)
small_table <- function(outcome) {
  df <- data.frame(outcome = outcome)
  df$nodes <- rep(list(1L, 2L), each = 4)
  df
}

test_that("a missing outcome is refused, never counted as an event", {
  y <- c(1L, 1L, 0L, 0L, 1L, 0L, 0L, 0L)
  with_na <- y
  with_na[3] <- NA
  # The routines name the first missing row, for integer and double targets.
  for (target in list(with_na, as.numeric(with_na), c(0.5, 2, NA, 1, 1, 1, 1, 1))) {
    expect_error(compute_score(list(2L), small_table(target), "nodes", "outcome",
                               data.frame(depth = small_tree), "depth",
                               if (is.integer(target)) NULL else "id", NULL, NULL,
                               if (is.integer(target)) "relative_risk" else "composite"),
                 "missing (NA) at row 3", fixed = TRUE)
  }
  # The R functions count the missing rows, or drop them with a warning.
  expect_error(score_combinations(1L, small_table(with_na), small_tree,
                                  score_type = "relative_risk"),
               "`patients$outcome` has 1 missing value (NA; first at row 3)", fixed = TRUE)
  expect_warning(kept <- score_combinations(1L, small_table(with_na), small_tree,
                                            score_type = "relative_risk", na_action = "omit",
                                            min_takers = 1),
                 "Dropped 1 row of `patients` whose outcome `outcome` is missing (NA).",
                 fixed = TRUE)
  # Relative risk from the definition on the 7 complete rows: (2/3) / (1/4).
  expect_equal(kept$score, (2 / 3) / (1 / 4))
  # A double 0/1 column with an NA stays a binary outcome once the row is dropped.
  expect_warning(d <- score_combinations(1L, small_table(as.numeric(with_na)), small_tree,
                                         score_type = "relative_risk", na_action = "omit"))
  expect_equal(d$score, kept$score)
  expect_error(mcmc_search(small_table(with_na), small_tree, epochs = 10),
               "has 1 missing value", fixed = TRUE)
  expect_error(score_combinations(1L, small_table(y), small_tree, na_action = "drop"),
               "`na_action` must be one of \"fail\", \"omit\".", fixed = TRUE)
})

test_that("the kind of analysis follows the values, and a score must fit it", {
  qt <- drug_patients
  qt$qt_ms <- as.integer(round(qt$qt_change))
  # An integer QT change is continuous under "auto", never "nonzero is an event".
  fit <- mcmc_search(qt, drug_tree, outcome_column = "qt_ms", id_column = "patient_id",
                     epochs = 300, seed = 1, exact_pairs = FALSE)
  expect_identical(attr(fit, "mirvane")$score_type, "wilcoxon")
  expect_match(paste(capture.output(print(fit)), collapse = "\n"),
               "continuous outcome (chosen by outcome_type = \"auto\"", fixed = TRUE)
  cases <- list(
    list(quote(mcmc_search(qt, drug_tree, score_type = "hypergeometric", outcome_column = "qt_ms")),
         "score_type \"hypergeometric\" scores a 0/1 outcome, but `qt_ms` is a continuous outcome"),
    list(quote(ga_search(qt, drug_tree, score_type = "relative_risk", outcome_column = "qt_change")),
         "score_type \"relative_risk\" scores a 0/1 outcome, but `qt_change`"),
    list(quote(mcmc_search(qt, drug_tree, score_type = "wilcoxon", id_column = "patient_id")),
         "score_type \"wilcoxon\" scores a continuous outcome, but `outcome` is a 0/1 outcome"),
    list(quote(mcmc_search(qt, drug_tree, outcome_column = "qt_ms", outcome_type = "binary")),
         "outcome_type \"binary\" needs an outcome of 0 and 1"),
    # Composite needs the id column in the searches as in score_combinations().
    list(quote(mcmc_search(qt, drug_tree, score_type = "composite", outcome_column = "qt_change")),
         "`id_column` is required for score_type \"composite\"")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  # Logical and double 0/1 outcomes are binary.
  for (y in list(qt$outcome == 1, as.numeric(qt$outcome))) {
    qt$y <- y
    fit <- ga_search(qt, drug_tree, outcome_column = "y", population_size = 10, epochs = 2,
                     elite_count = 2, seed = 1, screen = FALSE)
    expect_identical(attr(fit, "mirvane")$patients$outcome_type, "binary")
  }
})

test_that("combinations with too few takers and nested ones are kept out of the top", {
  set.seed(11)
  n <- 400
  df <- data.frame(outcome = rbinom(n, 1, 0.2))
  df$nodes <- lapply(seq_len(n), function(i) as.integer(sample(c(1, 2, 4, 5, 7, 8), 2)))
  # One row takes node 9 with node 1 and has the event: a relative risk near
  # 5 from a single taker.
  df$nodes[[1]] <- c(1L, 9L)
  df$outcome[1] <- 1L
  tree <- c(1L, 2L, 2L, 1L, 2L, 2L, 1L, 2L, 2L, 1L)
  expect_warning(scored <- score_combinations(list(c(1, 9), c(1, 2), c(0, 1)), df, tree,
                                              score_type = "relative_risk"),
                 "element 3 holds a class together with one of its ancestors")
  expect_identical(scored$enough_takers, c(FALSE, TRUE, TRUE))
  fit <- mcmc_search(df, tree, score_type = "relative_risk", epochs = 3000, seed = 2,
                     trace = TRUE)
  top <- summary(fit, n = 50)
  expect_true(all(top$takers >= 5))
  expect_false(any(vapply(top$nodes, function(v) identical(sort(v), c(1L, 9L)), TRUE)))
  parent <- c(NA, 0, 0, NA, 3, 3, NA, 6, 6, NA)
  nested <- vapply(top$nodes, function(v) any(parent[v + 1] %in% v), TRUE)
  expect_false(any(nested))
  # With the floor lowered and nested pairs allowed, both come back.
  loose <- mcmc_search(df, tree, score_type = "relative_risk", epochs = 3000, seed = 2,
                       trace = TRUE, min_takers = 0)
  # The lone taker's pair (1 or its parent 0, with 9) comes first.
  expect_true(9L %in% summary(loose, n = 1)$nodes[[1]])
  expect_identical(summary(loose, n = 1)$takers, 1L)
  expect_gt(nrow(summary(loose, n = 50, exclude_nested = FALSE)),
            nrow(summary(loose, n = 50)))
})

test_that("reference tails come from the exact pairs, or are NA where the chain cannot carry them", {
  exact <- pair_score_distribution(drug_patients, drug_tree)
  fit <- mcmc_search(drug_patients, drug_tree, epochs = 2000, seed = 1)
  top <- summary(fit, n = 3)
  expect_equal(top$reference_tail, reference_tail(top$score, exact$uniform_reference))
  expect_match(paste(capture.output(print(fit)), collapse = "\n"),
               "best pairs from the exact enumeration of", fixed = TRUE)
  # A frozen chain of triples: acceptance near 0, the tail is not estimated.
  expect_warning(frozen <- mcmc_search(drug_patients, drug_tree, cocktail_size = 3, epochs = 500,
                                       temperature = 0.01, seed = 1), "adds nothing")
  expect_message(top <- summary(frozen, n = 2), "reference_tail is NA")
  expect_true(all(is.na(top$reference_tail)))
  expect_match(paste(capture.output(print(frozen)), collapse = "\n"),
               "reference_tail is NA: the importance-weighted reference rests on too little",
               fixed = TRUE)
})

test_that("a best combination beaten by one of its own classes is flagged in plain words", {
  # Node 1 alone carries the events; its pairs only dilute it.
  df <- data.frame(outcome = rep(c(1L, 0L), c(30, 170)))
  df$nodes <- c(lapply(1:30, function(i) c(1L, sample(c(4L, 7L), 1))),
                lapply(1:170, function(i) as.integer(sample(c(4, 7, 8), 2))))
  tree <- c(1L, 2L, 2L, 1L, 2L, 2L, 1L, 2L, 2L)
  expect_warning(fit <- mcmc_search(df, tree, epochs = 500, seed = 1),
                 "scores below its own class")
  expect_match(attr(fit, "warnings", exact = TRUE)[1], "the combination adds nothing", fixed = TRUE)
})

test_that("the default searches recover a planted pair and a planted triple", {
  code <- function(x) match(x, drug_tree$code) - 1L
  pair <- code(c("N02AA01", "N05BA01"))
  df <- planted_drug_table(pair, 5)
  best <- summary(mcmc_search(df, drug_tree, epochs = 2000, seed = 1), n = 1)
  expect_identical(sort(best$nodes[[1]]), sort(pair))
  best <- summary(ga_search(df, drug_tree, population_size = 30, epochs = 20, seed = 1), n = 1)
  expect_identical(sort(best$nodes[[1]]), sort(pair))
  # The triple's takers take each of its pairs too; the GA, seeded from the
  # screen, reaches at least the planted triple's score.
  triple <- code(c("C10AA01", "B01AC06", "M01AE01"))
  df <- planted_drug_table(triple, 6)
  ga <- ga_search(df, drug_tree, population_size = 40, epochs = 30, seed = 1)
  expect_gte(summary(ga, n = 1)$score, score_combinations(list(triple), df, drug_tree)$score)
})

# A class pair A1 + B1 whose takers hold one of two substances under each
# (15 rows for each of the four mixes), three rows of a sibling A2a with B1a,
# and 1200 rows of other classes at 5 % risk.
specific_fixture <- function(a1a_events, a1b_events, extra_events) {
  codes <- c("A", "A1", "A1a", "A1b", "A2", "A2a", "B", "B1", "B1a", "B1b", "C", "C1", "C1a",
             "C1b")
  tree <- tree_from_codes(codes, scheme = "none")
  node <- function(code) match(code, codes) - 1L
  mixes <- list(c("A1a", "B1a"), c("A1a", "B1b"), c("A1b", "B1a"), c("A1b", "B1b"))
  rows <- c(rep(lapply(mixes, node), each = 15), rep(list(node(c("A2a", "B1a"))), 3),
            rep(lapply(c("C1a", "C1b", "A2a", "B1a"), node), c(600, 400, 100, 100)))
  # k events in a block of 30 rows, alternating between its two mixes.
  spread <- function(k, n = 30) {
    out <- integer(n)
    out[as.vector(rbind(1:15, 16:30))[seq_len(k)]] <- 1L
    out
  }
  events <- c(spread(a1a_events), spread(a1b_events), rep(1:0, c(extra_events, 3 - extra_events)),
              rep(rep(1:0, c(1, 19)), 60))
  df <- data.frame(outcome = events)
  df$nodes <- rows
  list(df = df, tree = tree, node = node)
}

test_that("summaries put first the most specific relative that carries the signal", {
  cases <- list(
    # A + B1 adds three rows with one event to A1 + B1 and outscores it by chance.
    list(events = c(12, 12, 1), by_score = c("A", "B1"), specific = c("A1", "B1")),
    # A1a + B1 holds most of the events, but A1b's rows have them too (9 of 30).
    list(events = c(26, 9, 0), by_score = c("A1a", "B1"), specific = c("A1", "B1")),
    # A1b's rows have the event no more than others: A1a + B1 is the signal.
    list(events = c(20, 2, 0), by_score = c("A1a", "B1"), specific = c("A1a", "B1")))
  for (case in cases) {
    f <- do.call(specific_fixture, as.list(case$events))
    fit <- expect_no_warning(mcmc_search(f$df, f$tree, cocktail_size = 2, epochs = 200, seed = 1))
    plain <- summary(fit, n = 4, specific = FALSE)
    expect_identical(sort(plain$nodes[[1]]), sort(f$node(case$by_score)))
    best <- summary(fit, n = 4)
    expect_identical(sort(best$nodes[[1]]), sort(f$node(case$specific)))
    expect_equal(best$score[1], score_combinations(list(f$node(case$specific)), f$df, f$tree)$score)
    expect_identical(best$signal[1:2], c(1L, 1L))
    expect_identical(nrow(best), 4L)
    ga <- ga_search(f$df, f$tree, population_size = 20, epochs = 5, seed = 1)
    expect_identical(sort(summary(ga, n = 1)$nodes[[1]]), sort(f$node(case$specific)))
  }
  # Continuous scores keep the ranking by score.
  f <- specific_fixture(12, 12, 1)
  f$df$qt <- f$df$outcome + seq_len(nrow(f$df)) / 1e4
  f$df$id <- seq_len(nrow(f$df))
  fit <- suppressWarnings(mcmc_search(f$df, f$tree, outcome_column = "qt", id_column = "id",
                                      cocktail_size = 2, epochs = 200, seed = 1,
                                      score_type = "composite"))
  expect_identical(summary(fit, n = 3), summary(fit, n = 3, specific = FALSE))
  expect_error(summary(fit, specific = NA), "specific")
})
