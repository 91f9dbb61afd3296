# Row-level scores, checked against brute-force oracles through compute_score.

depths_small <- c(1L, 2L, 3L, 2L, 1L, 2L, 2L, 3L, 1L)
upper_small <- oracle_upper_bounds(depths_small)

# Combinations as 1-based tree rows, with and without ancestor pairs.
combos_small <- list(1L, 2L, 3L, 5L, c(2L, 6L), c(4L, 9L), c(1L, 8L), c(6L, 7L, 9L), 9L)

check_binary <- function(patients, depths, combos) {
  upper <- oracle_upper_bounds(depths)
  for (type in c("hypergeometric", "relative_risk")) {
    got <- score_given(combos, patients, depths, type, id_column = NULL)
    for (i in seq_along(combos)) {
      takes <- oracle_takes(patients$nodes, combos[[i]] - 1L, upper)
      want <- if (type == "hypergeometric") oracle_hypergeometric(takes, patients$target)
              else oracle_relative_risk(takes, patients$target)
      expect_equal(got$scores[i], want, tolerance = 1e-12, info = paste(type, i))
      expect_identical(got$`number of takers`[i], as.double(sum(takes)))
    }
  }
}

test_that("binary scores match phyper and the relative-risk definition", {
  set.seed(1)
  # Serial tables, the 1000/1001 threshold and a few thousand rows (parallel pass).
  for (n in c(40L, 1000L, 1001L, 3000L)) {
    patients <- random_patients(n, length(depths_small))
    patients$target <- rbinom(n, 1, 0.3)
    check_binary(patients, depths_small, combos_small)
  }
})

test_that("binary scores at their degenerate counts", {
  # Node 0 covers every row (all rows hold a node of its subtree).
  depths <- c(1L, 2L, 2L)
  patients <- data.frame(target = c(1L, 0L, 1L, 0L))
  patients$nodes <- list(1L, 2L, 1L, 2L)
  got <- function(combos, type) score_given(combos, patients, depths, type, NULL)

  all_takers <- got(list(1L), "hypergeometric")
  expect_equal(all_takers$scores, 0)
  expect_identical(all_takers$`number of takers`, 4)
  expect_identical(got(list(1L), "rr")$scores, 0)

  # Takers with events only against event-free non-takers, and the reverse.
  expect_identical(got(list(2L), "relative_risk")$scores, Inf)
  expect_identical(got(list(3L), "RR")$scores, 0)
  expect_equal(got(list(2L), "HYPERGEOMETRIC")$scores, -log(choose(2, 2) / choose(4, 2)))
  # k = 0 gives a score of (negative) zero.
  expect_equal(got(list(3L), "hypergeometric")$scores, 0)

  patients$target <- 0L
  expect_identical(got(list(2L), "relative_risk")$scores, 1)
  expect_equal(got(list(2L), "hypergeometric")$scores, 0)

  # No takers at all.
  patients$nodes <- list(2L, 2L, integer(0), 2L)
  patients$target <- c(1L, 0L, 1L, 0L)
  for (type in c("hypergeometric", "relative_risk")) {
    res <- got(list(2L), type)
    expect_identical(res$scores, 0)
    expect_identical(res$`number of takers`, 0)
  }
})

continuous_table <- function(n, n_ids, shift = 1.5) {
  patients <- random_patients(n, length(depths_small), n_ids)
  takes <- oracle_takes(patients$nodes, 1L, upper_small)
  patients$target <- round(rnorm(n, mean = 2 + shift * takes), 3)
  patients
}

test_that("Wilcoxon score matches its definition and wilcox.test's statistic", {
  set.seed(2)
  for (n in c(60L, 1000L, 1001L, 2500L)) {
    patients <- continuous_table(n, n_ids = n %/% 3)
    got <- score_given(combos_small, patients, depths_small, "wilcoxon")
    for (i in seq_along(combos_small)) {
      takes <- oracle_takes(patients$nodes, combos_small[[i]] - 1L, upper_small)
      want <- oracle_wilcoxon(takes, patients$target, patients$id)
      expect_equal(got$scores[i], want$score, tolerance = 1e-10, info = paste(n, i))
      expect_identical(got$`number of takers`[i], as.double(want$n_takers))
      expect_equal(sort(got$QT_diff_distribution[[i]]), sort(want$values), tolerance = 1e-12)
      if (length(want$B) > 0 && length(want$values) > 0) {
        stat <- wilcox.test(want$B, want$values, exact = FALSE)$statistic
        b <- length(want$B)
        expect_equal(unname(stat), want$W - b * (b + 1) / 2)
      }
    }
  }
})

test_that("Wilcoxon score equals its definition under heavy ties and partly taking patients", {
  # Few distinct values and many rows per patient: a patient's median over its
  # taker rows differs from its median over all rows, and both tie with other
  # patients'. A single infinite value makes the score merge with every patient
  # instead of counting from the takers; both give the definition's numbers.
  set.seed(27)
  for (n_ids in c(5L, 40L, 400L)) {
    patients <- random_patients(1200L, length(depths_small), n_ids)
    patients$target <- sample(c(-1, 0, 0.5, 2), nrow(patients), replace = TRUE)
    for (infinite in c(FALSE, TRUE)) {
      if (infinite) patients$target[7] <- Inf
      got <- score_given(combos_small, patients, depths_small, "wilcoxon")
      for (i in seq_along(combos_small)) {
        takes <- oracle_takes(patients$nodes, combos_small[[i]] - 1L, upper_small)
        want <- oracle_wilcoxon(takes, patients$target, patients$id)
        expect_equal(got$scores[i], want$score, tolerance = 1e-13,
                     info = paste(n_ids, infinite, i))
        expect_identical(got$`number of takers`[i], as.double(want$n_takers))
      }
    }
  }
})

test_that("composite score matches its definition, thresholds included", {
  set.seed(3)
  for (n in c(120L, 1000L, 1001L, 3000L)) {
    patients <- continuous_table(n, n_ids = n, shift = 0.8)
    got <- score_given(combos_small, patients, depths_small, "QT")
    for (i in seq_along(combos_small)) {
      takes <- oracle_takes(patients$nodes, combos_small[[i]] - 1L, upper_small)
      want <- oracle_composite(takes, patients$target)
      expect_equal(got$scores[i], want$score, tolerance = 1e-12, info = paste(n, i))
      expect_identical(got$`number of takers`[i], as.double(want$n_takers))
      expect_identical(got$QT_diff_distribution[[i]], want$values)
    }
    expect_true(any(got$scores > 0))
    expect_true(any(got$scores == 0))
  }
})

test_that("composite score uses 0 for a negative non-taker median", {
  depths <- c(1L, 1L)
  patients <- data.frame(id = 1:12, target = c(5, 6, 7, 8, 9, 10, -3, -2, -1, -4, -5, -6))
  patients$nodes <- as.list(rep(c(0L, 1L), each = 6))
  res <- score_given(list(1L), patients, depths, "composite")
  # Takers all rank higher: r = 1, f = 7.5, h < 0.
  expect_equal(res$scores, 7.5)
  expect_identical(res$QT_diff_distribution[[1]], c(5, 6, 7, 8, 9, 10))

  # Two takers against three non-takers: the one-sided p-value is 0.07.
  small <- patients[c(1:2, 7:9), ]
  expect_identical(score_given(list(1L), small, depths, "composite")$scores, 0)
  # Takers still rank higher, but their median is not positive.
  patients$target <- c(-3, -2, -1, -0.5, -0.2, 0, -10, -9, -8, -7, -6, -5)
  expect_identical(score_given(list(1L), patients, depths, "composite")$scores, 0)
})

test_that("residuals score matches the Hodges-Lehmann lower bound", {
  set.seed(4)
  for (n in c(80L, 1000L, 1001L, 3000L)) {
    patients <- continuous_table(n, n_ids = n %/% 2)
    got <- score_given(combos_small, patients, depths_small, "LMM")
    for (i in seq_along(combos_small)) {
      takes <- oracle_takes(patients$nodes, combos_small[[i]] - 1L, upper_small)
      want <- oracle_residuals(takes, patients$target, patients$id, length(combos_small[[i]]))
      expect_equal(got$scores[i], want$score, tolerance = 1e-12, info = paste(n, i))
      expect_identical(got$`number of takers`[i], as.double(want$n_takers))
      expect_identical(got$QT_diff_distribution[[i]], want$values)
    }
  }
})

test_that("residuals score handles ties, non-finite values and the size penalty", {
  depths <- c(1L, 1L, 1L, 1L)
  patients <- data.frame(id = 1:10, target = c(3, 3, 4, 9, 2, 1, 1, 3, 2, 3))
  patients$nodes <- list(c(0L, 1L, 2L), c(0L, 1L, 2L), c(0L, 1L, 2L), c(0L, 1L, 2L), 3L,
                         3L, 3L, 3L, 3L, 3L)
  res <- score_given(list(1L, c(1L, 2L, 3L)), patients, depths, "residuals")
  takes <- rep(c(TRUE, FALSE), c(4, 6))
  want <- oracle_residuals(takes, patients$target, patients$id, 1)$score
  expect_equal(res$scores, c(want, want * exp(-0.4)))

  patients$target[5] <- Inf
  patients$target[2] <- -Inf
  res <- score_given(list(1L), patients, depths, "residuals")
  expect_identical(res$scores, oracle_residuals(takes, patients$target, patients$id, 1)$score)
})

test_that("rank scores group rows by patient id", {
  # Patient 1 has a taker row and a non-taker row: it counts only as a taker.
  depths <- c(1L, 1L)
  patients <- data.frame(id = c(1L, 1L, 2L, 3L, 3L, 4L, 5L),
                         target = c(10, -50, 8, 1, 3, 2, 0.5))
  patients$nodes <- list(0L, 1L, 0L, 1L, 1L, 1L, 1L)
  takes <- c(TRUE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE)
  w <- score_given(list(1L), patients, depths, "wilcoxon")
  want <- oracle_wilcoxon(takes, patients$target, patients$id)
  expect_equal(w$scores, want$score)
  expect_identical(w$`number of takers`, 2)
  expect_equal(sort(w$QT_diff_distribution[[1]]), c(8, 10))
  r <- score_given(list(1L), patients, depths, "residuals")
  expect_equal(r$scores, oracle_residuals(takes, patients$target, patients$id, 1)$score)
  expect_identical(r$QT_diff_distribution[[1]], c(10, 8))
})

test_that("rank scores at their degenerate inputs", {
  depths <- c(1L, 2L, 1L)
  patients <- data.frame(id = c(1L, 2L, 3L, 3L), target = c(2.5, 3.5, 1.5, 4))
  patients$nodes <- list(0L, 1L, 1L, 2L)
  run <- function(type, combo = 1L, p = patients) score_given(list(combo), p, depths, type)

  # Every row takes node 0 or a descendant except row 4.
  patients$nodes[[4]] <- 1L
  for (type in c("wilcoxon", "QT")) {
    res <- run(type)
    expect_identical(res$scores, 0)
    expect_identical(res$QT_diff_distribution[[1]], numeric(0))
  }
  expect_identical(run("wilcoxon")$`number of takers`, 0)
  expect_identical(run("QT")$`number of takers`, 4)
  expect_identical(run("residuals")$scores, 0)
  expect_identical(run("residuals")$`number of takers`, 3)
  expect_identical(run("bootstrap")$scores, 0)
  expect_identical(run("bootstrap")$QT_diff_distribution[[1]], numeric(0))

  # The only non-taker id also has taker rows.
  patients$nodes <- list(0L, 1L, 1L, 2L)
  expect_identical(run("residuals")$scores, 0)
  expect_identical(run("Boot")$scores, 0)
  expect_identical(run("Boot")$`number of takers`, 3)
  expect_identical(run("wilcoxon")$scores, 0)
  # With a single taker id the Wilcoxon variance is 0/0.
  one <- data.frame(id = c(1L, 1L), target = c(2.5, 3.5))
  one$nodes <- list(0L, 2L)
  expect_true(is.nan(run("wilcoxon", 1L, one)$scores))

  # All values equal: zero variance.
  patients$target <- 7
  patients$id <- 1:4
  for (type in c("wilcoxon", "composite")) expect_identical(run(type)$scores, 0)
  # No takers: every score is 0.
  patients$nodes <- list(0L, 1L, 1L, 0L)
  patients$target <- c(1.5, 2, 3, 4)
  for (type in c("wilcoxon", "QT", "residuals", "bootstrap")) {
    res <- run(type, 3L)
    expect_identical(res$scores, 0)
    expect_identical(res$QT_diff_distribution[[1]], numeric(0))
  }
})

test_that("bootstrap score is a resampled lower bound of the median shift", {
  set.seed(5)
  patients <- continuous_table(300L, n_ids = 150L)
  combos <- list(2L, c(2L, 6L))
  res <- score_given(combos, patients, depths_small, "bootstrap")
  for (i in seq_along(combos)) {
    takes <- oracle_takes(patients$nodes, combos[[i]] - 1L, upper_small)
    g <- oracle_medians(takes, patients$target, patients$id)
    penalty <- exp(-0.2 * length(combos[[i]]))
    d <- outer(g$A, g$B, "-")
    expect_gte(res$scores[i], min(d) * penalty)
    expect_lte(res$scores[i], median(d) * penalty)
    expect_identical(res$`number of takers`[i], as.double(length(g$A)))
    expect_identical(res$QT_diff_distribution[[i]], patients$target[takes])
  }
})

test_that("unknown score type strings are refused with the parser's message", {
  patients <- data.frame(target = c(0L, 1L))
  patients$nodes <- list(0L, 0L)
  for (bad in c("Hypergeometric", "RELATIVE RISK", "wilcox", "", "qt")) {
    expect_error(score_given(list(1L), patients, 1L, bad, NULL),
                 paste0("Unknown score type: '", bad,
                        "'. Use one of 'hypergeometric', 'relative_risk', 'wilcoxon'."),
                 fixed = TRUE)
  }
  # Aliases parse: a 0/1 target then refuses the continuous ones at dispatch.
  for (alias in c("wilc", "LMM", "Boot", "QT", "rao", "PWP_RAO", "Composite")) {
    expect_error(score_given(list(1L), patients, 1L, alias, NULL), "^Unknown score type$")
  }
  for (alias in c("hypergeometric", "HYPERGEOMETRIC", "rr", "RR", "RELATIVE_RISK")) {
    expect_length(score_given(list(1L), patients, 1L, alias, NULL)$scores, 1)
  }
})

test_that("bootstrap score is exact when every resample is the same", {
  # Two taker patients with equal medians and one non-taker patient.
  depths <- c(1L, 1L)
  patients <- data.frame(id = c(1L, 1L, 2L, 3L), target = c(4, 6, 5, 1.25))
  patients$nodes <- list(0L, 0L, 0L, 1L)
  res <- score_given(list(1L), patients, depths, "bootstrap")
  expect_identical(res$scores, 3.75 * exp(-0.2))
  expect_identical(res$`number of takers`, 2)
  expect_identical(res$QT_diff_distribution[[1]], c(4, 6, 5))
})

test_that("residuals score takes its order statistic past 2^31 pairs", {
  # 66000 taker and 66000 non-taker patients with values 0 ... 65999: the
  # difference d occurs 66000 - |d| times, so the k-th smallest is known.
  n <- 66000
  patients <- data.frame(id = seq_len(2 * n), target = rep(seq_len(n) - 0.5, 2))
  patients$nodes <- as.list(rep(c(0L, 1L), each = n))
  res <- score_given(list(1L), patients, c(1L, 1L), "residuals")
  k <- floor(n * n / 2 - 1.96 * sqrt((2 * n + 1) * n * n / 12))
  expect_gt(k, 2^31)
  d <- -(n - 1):(n - 1)
  want <- d[which(cumsum(n - abs(d)) > k)[1]]
  expect_identical(res$scores, want * exp(-0.2))
  expect_identical(res$`number of takers`, n)
})
