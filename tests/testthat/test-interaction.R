# Interaction measures: the formulas on hand-computed cells, the pairs'
# cells against the rows, the logistic coefficient against glm(), the max-T
# test's error under main effects and its power on a planted interaction,
# the searches' summary columns and the refusals.

# Cells as a matrix of eight rows (n11, e11, n10, e10, n01, e01, n00, e00), a
# case per column.
measures <- function(cells) {
  cells <- matrix(cells, nrow = 8)
  do.call(mirvane:::interaction_measures_cpp, lapply(1:8, function(i) cells[i, ]))
}

test_that("the measures equal hand-computed values, and say why they are missing", {
  # Cells: n11, e11, n10, e10, n01, e01, n00, e00.
  # 1. Rates .4, .1, .125, .1: odds 2/3, 1/9, 1/7, 1/9; g11 = 1 - 1/(1/7 + 1) = 1/8,
  #    E = 20/8 = 2.5; omega = log2(8.5 / 3); RR 4, 1, 1.25.
  # 2. The first class protective (f10 < f00): max() keeps the baseline odds
  #    1/4; o01 = 1: g11 = 1 - 1/(1/4 + 1 - 1/4 + 1) = 1/2, E = 5; RR 2.5, 0.5, 2.5.
  # 3. A cell whose takers all have the event: odds infinite, g11 = 1, E = n11.
  # 4. No event without either class: omega holds, RERI and ratio do not.
  # 5. No event with the second alone: the ratio divides by zero.
  cases <- rbind(c(20, 8, 30, 3, 40, 5, 100, 10),
                 c(10, 5, 20, 2, 10, 5, 50, 10),
                 c(6, 6, 4, 4, 10, 1, 50, 5),
                 c(10, 4, 10, 2, 10, 2, 30, 0),
                 c(10, 4, 10, 2, 10, 0, 30, 3))
  m <- measures(t(cases))
  expected <- c(2.5, 5, 6, 10 * (1 - 1 / (0.25 + 0.25 + 1)), 10 * (1 - 1 / (0.25 + 1)))
  expect_equal(m$expected_both, expected)
  omega <- log2((cases[, 2] + 0.5) / (expected + 0.5))
  expect_equal(m$omega, omega)
  x <- cases[, 2] + 0.5
  expect_equal(m$omega025, omega - 3.3 / sqrt(x) - 2 / x^1.5)
  expect_equal(m$reri, c(4 - 1 - 1.25 + 1, 2.5 - 0.5 - 2.5 + 1, (1 - 1 - 0.1) / 0.1 + 1, NA,
                         (0.4 - 0.2 - 0) / 0.1 + 1))
  expect_equal(m$ratio, c(4 / 1.25, 2.5 / (0.5 * 2.5), 1 * 0.1 / (1 * 0.1), NA, NA))
  expect_identical(is.na(m$logistic), c(FALSE, FALSE, TRUE, TRUE, TRUE))
  notes <- mirvane:::interaction_notes(m$flags)
  expect_match(notes[4], "no event among the rows taking neither class: RERI and ratio undefined")
  expect_match(notes[5], "second class alone: ratio undefined")
  expect_true(is.na(notes[1]))
  # Empty cells: every measure is NA, never NaN or Inf.
  empty <- measures(cbind(c(5, 2, 0, 0, 5, 1, 20, 2), c(5, 2, 5, 1, 5, 1, 0, 0),
                          c(0, 0, 5, 1, 5, 1, 20, 2)))
  values <- unlist(empty[c("expected_both", "omega", "omega025", "reri", "ratio", "logistic")])
  expect_true(all(is.na(values)) && !any(is.nan(values)))
  expect_true(all(mapply(grepl, c("first class without the second", "takes neither class",
                                  "no row takes both"), mirvane:::interaction_notes(empty$flags))))
  expect_error(measures(c(5, 6, 5, 1, 5, 1, 20, 2)), "at least as many as events")
})

test_that("omega025 is close to the 2.5% quantile of the Gamma posterior", {
  # Every class alone at the baseline rate: E = 1000 * f00.
  grid <- expand.grid(O = c(1, 3, 10, 40, 200), E = c(0.2, 2, 15, 80))
  m <- measures(rbind(1000, grid$O, 10000, 10 * grid$E, 10000, 10 * grid$E, 10000, 10 * grid$E))
  expect_equal(m$expected_both, grid$E)
  exact <- log2(stats::qgamma(0.025, grid$O + 0.5, m$expected_both + 0.5))
  expect_lt(max(abs(m$omega025 - exact)), 0.06)
})

# Every pair's cells from the rows' taker flags, and the logistic coefficient
# from glm().
test_that("every observed pair's cells are counted from the rows, and logistic matches glm", {
  res <- interaction_pairs(drug_patients, drug_tree, min_takers = 30)
  pairs <- as.data.frame(res)
  info <- mirvane:::tree_info(drug_tree)
  # No class with its ancestor; every pair with enough takers.
  first <- vapply(pairs$nodes, `[`, 1L, 1)
  second <- vapply(pairs$nodes, `[`, 1L, 2)
  expect_true(all(second > info$upper[first + 1L]) && all(pairs$takers_both >= 30))
  # Listed by rank_omega025: a pair that gives way by its own omega025, after
  # the pair naming its signal; a naming pair by the highest omega025 of
  # itself and of the pairs giving way to it.
  defined <- !is.na(pairs$omega025)
  expect_false(is.unsorted(-pairs$rank_omega025[defined]) || is.unsorted(!defined))
  gives <- which(!is.na(pairs$gives_way_to))
  expect_gt(length(gives), 0)
  named <- match(pairs$gives_way_to[gives], pairs$combination)
  expect_true(all(named < gives) && all(is.na(pairs$gives_way_to[named])))
  rank <- pairs$omega025
  top <- tapply(pairs$omega025[gives], named, max)
  at <- as.integer(names(top))
  rank[at] <- pmax(rank[at], top)
  expect_equal(pairs$rank_omega025, rank)
  y <- drug_patients$outcome
  set.seed(3)
  for (i in c(1, 2, sample(nrow(pairs), 4))) {
    a <- taker_flags(pairs$nodes[[i]][1], drug_patients, drug_tree)
    b <- taker_flags(pairs$nodes[[i]][2], drug_patients, drug_tree)
    cells <- c(sum(a & b), sum(y[a & b]), sum(a & !b), sum(y[a & !b]), sum(!a & b),
               sum(y[!a & b]), sum(!a & !b), sum(y[!a & !b]))
    expect_equal(unlist(pairs[i, 3:10]), setNames(cells, names(pairs)[3:10]))
    if (!is.na(pairs$logistic[i])) {
      fit <- summary(stats::glm(y ~ a * b, family = stats::binomial,
                                control = stats::glm.control(epsilon = 1e-14, maxit = 100)))$coefficients
      expect_equal(pairs$logistic[i], fit["aTRUE:bTRUE", "Estimate"], tolerance = 1e-7)
      expect_equal(pairs$logistic_se[i], fit["aTRUE:bTRUE", "Std. Error"], tolerance = 1e-6)
      expect_equal(pairs$logistic_p[i], fit["aTRUE:bTRUE", "Pr(>|z|)"], tolerance = 1e-5)
    }
  }
  expect_equal(pairs$rate_expected, pairs$expected_both / pairs$takers_both)
  top <- summary(res, n = 2)
  expect_identical(top$rank, 1:2)
  expect_identical(names(top)[-1], names(pairs))
  expect_output(print(res), "pairs with at least 30 takers")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(res), res)
})

# A flat tree of `k` classes; each row takes 1 to 4 of them. `risk` gives each
# row's event probability from its 0/1 class matrix.
flat_table <- function(n, k, risk, seed) {
  set.seed(seed)
  held <- lapply(seq_len(n), function(i) sort(sample.int(k, 1 + rbinom(1, 3, 0.3))) - 1L)
  x <- matrix(FALSE, n, k)
  x[cbind(rep(seq_len(n), lengths(held)), unlist(held) + 1L)] <- TRUE
  df <- data.frame(outcome = rbinom(n, 1, risk(x)))
  df$nodes <- held
  list(df = df, tree = rep(1L, k))
}

test_that("max-T keeps the family-wise error under strong main effects without interaction", {
  # Classes 0 and 1 raise the risk x 3.5 and x 2.5 on their own, never
  # taken together: every pair holds at most one of them, and no pair interacts.
  risk <- function(x) {
    x[x[, 1], 2] <- FALSE
    0.05 * ifelse(x[, 1], 3.5, ifelse(x[, 2], 2.5, 1))
  }
  tables <- 120
  rejected <- vapply(seq_len(tables), function(s) {
    t <- flat_table(1500, 12, risk, s)
    t$df$nodes <- lapply(t$df$nodes, function(v) if (all(0:1 %in% v)) v[v != 1L] else v)
    res <- interaction_pairs(t$df, t$tree, permutations = 49, seed = s)
    any(res$pairs$p_adjusted <= 0.05, na.rm = TRUE)
  }, logical(1))
  expect_lte(mean(rejected), 0.05 + 3 * sqrt(0.05 * 0.95 / tables))
  # The plain hypergeometric ranking, tested the same way, calls the
  # main-effect pairs in nearly every table.
  plain <- vapply(1:5, function(s) {
    t <- flat_table(1500, 12, risk, s)
    t$df$nodes <- lapply(t$df$nodes, function(v) if (all(0:1 %in% v)) v[v != 1L] else v)
    res <- pair_score_distribution(t$df, t$tree, permutations = 49, seed = s)
    any(res$significance$pairs$p_adjusted <= 0.05)
  }, logical(1))
  expect_gte(mean(plain), 0.8)
})

test_that("a planted interaction ranks first with the smallest p-value, whatever the threads", {
  # Classes 2 and 3 raise nothing alone and the risk x 4 together; class 0
  # alone raises it x 3.
  risk <- function(x) 0.06 * ifelse(x[, 3] & x[, 4], 4, 1) * ifelse(x[, 1], 3, 1)
  t <- flat_table(4000, 15, risk, 11)
  runs <- lapply(1:2, function(threads) {
    old <- options(mirvane.threads = threads)
    on.exit(options(old))
    interaction_pairs(t$df, t$tree, permutations = 99, seed = 5)
  })
  expect_identical(runs[[1]], runs[[2]])
  top <- summary(runs[[1]], n = 1)
  expect_identical(top$nodes[[1]], c(2L, 3L))
  expect_identical(top$p_adjusted, 1 / 100)
  expect_identical(top$p_stepdown, 1 / 100)
  # The hypergeometric ranking puts class 0's pairs first.
  plain <- pair_score_distribution(t$df, t$tree, permutations = 1, seed = 1)
  expect_true(0L %in% plain$significance$pairs$nodes[[1]])
  # The p-values follow from the permuted maxima; step-down is never larger.
  p <- runs[[1]]$pairs
  tested <- !is.na(p$omega025)
  expect_equal(p$p_adjusted[tested], mirvane:::max_t_p(p$omega025[tested], runs[[1]]$null_max))
  expect_true(all(p$p_stepdown <= p$p_adjusted + 1e-12, na.rm = TRUE))
  expect_false(is.unsorted(p$p_stepdown[tested][order(-p$omega025[tested])]))
  again <- interaction_pairs(t$df, t$tree, permutations = 99, seed = 5)
  expect_identical(again$null_max, runs[[1]]$null_max)
})

test_that("search summaries measure a combination against the part that explains the most", {
  # A pair's column is its own omega025, named after the class with the
  # higher rate alone.
  pairs <- as.data.frame(interaction_pairs(drug_patients, drug_tree))
  screen <- screen_combinations(drug_patients, drug_tree, cocktail_size = 2, n = 5)
  at <- match(vapply(screen$nodes, paste, "", collapse = ","),
              vapply(pairs$nodes, paste, "", collapse = ","))
  expect_equal(screen$omega025, pairs$omega025[at])
  higher <- ifelse(pairs$rate_first_only[at] >= pairs$rate_second_only[at], 1L, 2L)
  names_of <- function(v) mirvane:::combination_labels(as.list(v), mirvane:::tree_info(drug_tree))
  expect_identical(screen$explained_by,
                   names_of(mapply(function(n, k) n[k], pairs$nodes[at], higher)))
  # A triple: every split into two parts from the rows, the largest expected
  # count wins.
  triple <- screen_combinations(drug_patients, drug_tree, cocktail_size = 3, n = 1)
  nodes <- triple$nodes[[1]]
  y <- drug_patients$outcome
  takes <- function(v) Reduce(`&`, lapply(v, taker_flags, patients = drug_patients,
                                          tree = drug_tree))
  splits <- list(list(nodes[1], nodes[2:3]), list(nodes[1:2], nodes[3]),
                 list(nodes[c(1, 3)], nodes[2]))
  m <- measures(vapply(splits, function(s) {
    a <- takes(s[[1]])
    b <- takes(s[[2]])
    c(sum(a & b), sum(y[a & b]), sum(a & !b), sum(y[a & !b]), sum(!a & b), sum(y[!a & b]),
      sum(!a & !b), sum(y[!a & !b]))
  }, numeric(8)))
  expect_equal(triple$omega025, min(m$omega025))
  # The GA's summary and the scan carry the same columns.
  ga <- ga_search(drug_patients, drug_tree, population_size = 20, epochs = 5, seed = 1)
  s <- summary(ga, n = 5)
  expect_true(all(is.na(s$omega025[lengths(s$nodes) == 1])))
  expect_true(all(c("omega025", "explained_by") %in% names(s)))
  scan <- scan_outcomes(drug_patients, drug_tree, "outcome", n = 3)
  at <- match(vapply(scan$nodes, paste, "", collapse = ","),
              vapply(pairs$nodes, paste, "", collapse = ","))
  expect_true(!is.na(at[1]))
  expect_equal(scan$omega025[!is.na(at)], pairs$omega025[at[!is.na(at)]])
})

test_that("a best triple that only carries its pair's risk is flagged in plain words", {
  # Classes 0 and 1 together carry the risk; class 2 comes with most of their
  # takers and adds nothing.
  set.seed(4)
  nodes <- c(rep(list(0:2), 250), rep(list(0:1), 50), rep(list(0L), 200), rep(list(1L), 200),
             rep(list(2L), 300), lapply(1:2000, function(i) sort(sample(3:7, 1 + rbinom(1, 2, 0.3)))))
  both <- vapply(nodes, function(v) all(0:1 %in% v), TRUE)
  df <- data.frame(outcome = rbinom(length(nodes), 1, ifelse(both, 0.35, 0.05)))
  df$nodes <- nodes
  fit <- suppressWarnings(ga_search(df, rep(1L, 8), population_size = 20, epochs = 5, seed = 1,
                                    cocktail_size = 3))
  best <- summary(fit, n = 1)
  expect_identical(best$nodes[[1]], 0:2)
  expect_identical(best$explained_by, "0, 1")
  expect_lt(best$omega025, 0)
  expect_match(attr(fit, "warnings", exact = TRUE), "may add nothing to 0, 1;", fixed = TRUE,
               all = FALSE)
  # The pair itself is the interaction.
  pair <- summary(interaction_pairs(df, rep(1L, 8)), n = 1)
  expect_identical(pair$nodes[[1]], 0:1)
  expect_gt(pair$omega025, 1)
})

test_that("a signal is listed first under its most specific pair unless the broader adds to it", {
  # Class 0 with subclasses 1 and 2; classes 3 to 7 at the top. Classes 1
  # and 3 interact (60 events in 300 rows taking both). The 40 rows taking 2
  # and 3 hold 2 events (they add nothing: the broader pair 0, 3 gives way
  # although the 600 rows taking 2 alone, without an event, lift its
  # omega025 above the narrower pair's) or 10 (the broader pair names the
  # signal).
  group <- function(n, nodes, events) {
    list(nodes = rep(list(nodes), n), outcome = rep(c(1L, 0L), c(events, n - events)))
  }
  tree <- c(1L, 2L, 2L, 1L, 1L, 1L, 1L, 1L)
  for (extra_events in c(2, 10)) {
    parts <- list(group(300, c(1L, 3L), 60), group(300, 1L, 15), group(600, 2L, 0),
                  group(40, c(2L, 3L), extra_events), group(1500, 3L, 75),
                  group(3000, 4L, 150), group(500, 5:6, 25), group(500, 6:7, 25))
    df <- data.frame(outcome = unlist(lapply(parts, `[[`, "outcome")))
    df$nodes <- unlist(lapply(parts, `[[`, "nodes"), recursive = FALSE)
    pairs <- as.data.frame(interaction_pairs(df, tree))
    broad <- pairs[pairs$combination == "0, 3", ]
    narrow <- pairs[pairs$combination == "1, 3", ]
    # Do the broader pair's 40 extra takers of both have more events than
    # its additive model expects?
    p <- stats::pbinom(broad$events_both - narrow$events_both - 1,
                       broad$takers_both - narrow$takers_both,
                       broad$expected_both / broad$takers_both, lower.tail = FALSE)
    adds <- extra_events == 10
    expect_identical(p <= 0.001, adds)
    expect_gt(broad$omega025, narrow$omega025)
    first <- if (adds) broad else narrow
    second <- if (adds) narrow else broad
    expect_identical(pairs$combination[1], first$combination)
    expect_identical(c(first$gives_way_to, second$gives_way_to), c(NA, first$combination))
    expect_identical(c(first$rank_omega025, second$rank_omega025),
                     c(broad$omega025, second$omega025))
  }
})

test_that("a class taken only through one subclass ties with it, and the subclass goes first", {
  # Node 0 is taken only through its child 1; nodes 2 and 3 at the top level.
  set.seed(1)
  nodes <- lapply(1:400, function(i) sort(sample(1:3, sample(1:3, 1))))
  df <- data.frame(outcome = rbinom(400, 1, 0.2))
  df$nodes <- nodes
  pairs <- as.data.frame(interaction_pairs(df, c(1L, 2L, 1L, 1L)))
  keys <- vapply(pairs$nodes, paste, "", collapse = ",")
  for (other in 2:3) {
    deep <- match(paste0("1,", other), keys)
    expect_lt(deep, match(paste0("0,", other), keys))
    expect_equal(pairs$omega025[deep], pairs$omega025[match(paste0("0,", other), keys)])
  }
})

test_that("inputs the measures cannot take are refused with a clear error", {
  t <- flat_table(300, 5, function(x) rep(0.2, nrow(x)), 1)
  df <- t$df
  cases <- list(
    list(transform(df, outcome = outcome + 0.5), "continuous outcome `outcome` is not supported"),
    list(transform(df, outcome = 0L), "no events"),
    list(transform(df, outcome = replace(outcome, 3, NA)), "missing value"),
    list(transform(df, nodes = I(as.list(rep(1L, nrow(df))))), "no observed pair"))
  for (case in cases) {
    expect_error(interaction_pairs(case[[1]], t$tree), case[[2]], fixed = TRUE)
  }
  expect_error(interaction_pairs(df, t$tree, context = list()), "PWP recurrent-event model")
  expect_error(interaction_pairs(df, t$tree, min_takers = 1e6), "Lower `min_takers`")
  expect_error(interaction_pairs(df, t$tree, permutations = -1), "`permutations` must be")
  expect_error(interaction_pairs(df, t$tree, permutations = 1.5), "`permutations` must be")
  expect_error(interaction_pairs(df, t$tree, seed = "a"), "seed")
  expect_error(interaction_pairs(df, t$tree, min_takers = NA), "min_takers")
  expect_error(interaction_pairs(df, 1L), "at least two nodes")
})
