# PWP Rao score: context validation, evaluation against survival::coxph, and
# the scoring and flag routines.

# Tree: 0 -> 1 -> {2, 3}; 0 -> 4; 5 -> {6, 7}. Node 4 is held by nobody.
pwp_tree <- data.frame(depth = c(1L, 2L, 3L, 3L, 2L, 1L, 2L, 2L))
pwp_ub <- c(4L, 3L, 2L, 3L, 4L, 7L, 6L, 7L)

# Brute-force coverage from the definition: for every node c of the
# combination the row holds some v with c <= v <= ub[c].
takes_by_definition <- function(node_list, comb, ub = pwp_ub) {
  vapply(node_list, function(v) {
    all(vapply(comb, function(c) any(v >= c & v <= ub[c + 1L]), TRUE))
  }, TRUE)
}

# Recurrent-event data: gap times rounded to give ties, stratum = event
# number, a stratum (99) without events and rows censored before any event.
simulate_pwp <- function(n_patients = 40, seed = 11) {
  set.seed(seed)
  rows <- lapply(seq_len(n_patients), function(i) {
    k <- sample(1:4, 1)
    status <- c(rep(1L, k - 1), rbinom(1, 1, 0.5))
    data.frame(id = i, stratum = seq_len(k), status = status,
               time = round(rexp(k, 1), 1) + 0.1)
  })
  d <- do.call(rbind, rows)
  extra <- data.frame(id = c(3L, 5L, 41L), stratum = c(99L, 99L, 1L),
                      status = 0L, time = c(0.7, 1.2, 0.01))
  d <- rbind(d, extra)
  d$target <- d$status
  d$nodes <- lapply(seq_len(nrow(d)), function(i) {
    sample(c(0L, 1L, 2L, 3L, 5L, 6L, 7L), sample(1:3, 1))
  })
  d$x1 <- rnorm(nrow(d))
  d$x2 <- rbinom(nrow(d), 1, 0.5)
  d
}

score_pwp <- function(combos, d, ctx, base = 0L, id = "id", tree = pwp_tree, ub = NULL) {
  score_pwp_combinations_cpp(combos, base, d, "nodes", "target", id, tree, "depth", ub,
                             NULL, ctx)
}

flag_pwp <- function(comb, d, base = 0L, id = "id", tree = pwp_tree, ub = NULL) {
  pwp_combination_flag_cpp(comb, base, d, "nodes", "target", id, tree, "depth", ub, NULL)
}

pwp_combos <- list(0L, 1L, 2L, 3L, 5L, 6L, 7L, c(1L, 5L), c(0L, 6L), c(2L, 7L),
                   c(3L, 5L), c(1L, 6L), c(0L, 5L), c(0L, 1L), c(0L, 2L, 5L))

test_that("the Rao statistic matches coxph's score test with nuisance covariates", {
  skip_if_not_installed("survival")
  d <- simulate_pwp()
  expect_true(anyDuplicated(d$time[d$status == 1]) > 0)
  x <- as.matrix(d[, c("x1", "x2")])
  fit <- survival::coxph(
    Surv(time, status) ~ x + strata(stratum), data = d, ties = "efron",
    control = survival::coxph.control(eps = 1e-12, toler.chol = 1e-14, iter.max = 100))
  ctx <- list(time = d$time, status = d$status, strata = d$stratum,
              risk = as.vector(exp(x %*% coef(fit))), x = x,
              nuisance_variance = unname(vcov(fit)), unused_extra = "ignored")
  res <- score_pwp(pwp_combos, d, ctx)

  expect_identical(names(res), c("eligible", "fitness", "signed_z", "rao_chisq",
                                 "p_value_model_based", "score_u", "efficient_information",
                                 "covered_intervals", "covered_patients", "covered_events"))
  expect_identical(vapply(res, typeof, ""), c(
    eligible = "logical", fitness = "double", signed_z = "double", rao_chisq = "double",
    p_value_model_based = "double", score_u = "double", efficient_information = "double",
    covered_intervals = "integer", covered_patients = "integer", covered_events = "integer"))
  expect_identical(nrow(res), length(pwp_combos))

  for (i in seq_along(pwp_combos)) {
    ind <- as.integer(takes_by_definition(d$nodes, pwp_combos[[i]]))
    expect_identical(res$covered_intervals[i], sum(ind))
    expect_identical(res$covered_patients[i], length(unique(d$id[ind == 1L])))
    expect_identical(res$covered_events[i], sum(d$status[ind == 1L]))
    if (all(ind == 1L) || all(ind == 0L)) next
    f0 <- suppressWarnings(survival::coxph(
      Surv(time, status) ~ ind + x + strata(stratum), data = d,
      ties = "efron", init = c(0, coef(fit)), control = survival::coxph.control(iter.max = 0)))
    u <- unname(colSums(residuals(f0, type = "score"))[1])
    expect_equal(res$score_u[i], u, tolerance = 1e-8)
    expect_equal(res$efficient_information[i], 1 / f0$var[1, 1], tolerance = 1e-8)
    expect_equal(res$rao_chisq[i], unname(f0$score), tolerance = 1e-8)
    expect_equal(res$signed_z[i], u / sqrt(1 / f0$var[1, 1]), tolerance = 1e-8)
    expect_equal(res$p_value_model_based[i], pchisq(f0$score, 1, lower.tail = FALSE),
                 tolerance = 1e-8)
  }
  # Several strata, patients with several rows: both matter in this data.
  expect_true(any(res$covered_patients < res$covered_intervals))
})

test_that("without nuisance covariates the statistic matches coxph on the indicator alone", {
  skip_if_not_installed("survival")
  d <- simulate_pwp(seed = 5)
  none <- matrix(numeric(0), nrow(d), 0)
  empty_v <- matrix(numeric(0), 0, 0)
  # risk 1, then arbitrary risk weights (an offset for coxph)
  lr <- round(rnorm(nrow(d), sd = 0.5), 2)
  for (risk in list(rep(1, nrow(d)), exp(lr))) {
    ctx <- list(time = d$time, status = d$status, strata = d$stratum, risk = risk,
                x = none, nuisance_variance = empty_v)
    res <- score_pwp(pwp_combos, d, ctx)
    offs <- log(risk)
    for (i in seq_along(pwp_combos)) {
      ind <- as.integer(takes_by_definition(d$nodes, pwp_combos[[i]]))
      if (all(ind == 1L) || all(ind == 0L)) next
      f0 <- suppressWarnings(survival::coxph(
        Surv(time, status) ~ ind + offset(offs) + strata(stratum),
        data = d, ties = "efron", init = 0, control = survival::coxph.control(iter.max = 0)))
      expect_equal(res$rao_chisq[i], unname(f0$score), tolerance = 1e-8)
      expect_equal(res$efficient_information[i], 1 / f0$var[1, 1], tolerance = 1e-8)
    }
  }
})

test_that("eligibility, positive_only and the coverage minimums", {
  d <- simulate_pwp(seed = 3)
  x <- as.matrix(d[, c("x1", "x2")])
  base <- list(time = d$time, status = d$status, strata = d$stratum, risk = rep(1, nrow(d)),
               x = x, nuisance_variance = diag(0.01, 2))
  ref <- score_pwp(pwp_combos, d, base)
  stat_ok <- ref$efficient_information > 1e-12
  expect_true(any(ref$signed_z < 0 & stat_ok))
  expect_true(any(ref$signed_z > 0 & stat_ok))
  # default: positive_only, minimums 1
  expect_identical(ref$eligible, stat_ok & ref$covered_events >= 1)
  expect_identical(ref$fitness, ifelse(ref$eligible, pmax(ref$signed_z, 0), 0))
  expect_identical(ref$rao_chisq, ref$signed_z^2)

  two_sided <- score_pwp(pwp_combos, d, c(base, list(positive_only = FALSE)))
  expect_identical(two_sided$fitness, ifelse(two_sided$eligible, ref$signed_z, 0))

  strict <- score_pwp(pwp_combos, d, c(base, list(min_covered_events = 12,
                                                  min_covered_patients = 9.7)))
  short <- ref$covered_events < 12 | ref$covered_patients < 9
  expect_true(any(short & stat_ok) && any(!short & stat_ok))
  expect_identical(strict$eligible, stat_ok & !short)
  expect_identical(strict$fitness[short], rep(0, sum(short)))
  expect_identical(strict[c("signed_z", "rao_chisq", "p_value_model_based")],
                   ref[c("signed_z", "rao_chisq", "p_value_model_based")])
})

# A four-row fixture for the failure table.
tiny <- data.frame(id = c(1L, 1L, 2L, 3L), target = c(1L, 0L, 1L, 1L))
tiny$nodes <- list(0L, c(1L, 5L), 6L, 2L)
tiny_ctx <- list(time = c(1, 2, 3, 2), status = c(1L, 0L, 1L, 1L), strata = c(1L, 1L, 1L, 2L),
                 risk = rep(1, 4), x = matrix(c(0.5, -1, 0, 2), 4, 1),
                 nuisance_variance = matrix(0.3, 1, 1))

test_that("the context refuses bad input with the messages of its failure table", {
  with_ctx <- function(...) modifyList(tiny_ctx, list(...))
  cases <- list(
    list(tiny_ctx[names(tiny_ctx) != "risk"], "Incomplete PWP score context."),
    list(unname(tiny_ctx), "Incomplete PWP score context."),
    list(with_ctx(x = c(0.5, -1, 0, 2)), "Not a matrix."),
    list(with_ctx(nuisance_variance = 0.3), "Not a matrix."),
    list(with_ctx(risk = c(1, 1, 1)), "PWP context field 'risk' has length 3; expected 4."),
    list(with_ctx(time = 1:3, status = 1:3), "PWP context field 'time' has length 3; expected 4."),
    list(with_ctx(strata = 1:5), "PWP context field 'strata' has length 5; expected 4."),
    list(with_ctx(x = matrix(0, 3, 1)),
         "PWP context matrix 'x' must have one row per analysis row."),
    list(with_ctx(nuisance_variance = diag(2)),
         "'nuisance_variance' must be a p by p matrix matching 'x'."),
    list(with_ctx(nuisance_variance = matrix(0, 1, 2)),
         "'nuisance_variance' must be a p by p matrix matching 'x'."),
    list(with_ctx(time = c(1, 0, 3, 2)), "PWP times and risk weights must be finite and positive."),
    list(with_ctx(time = c(1, NaN, 3, 2)), "PWP times and risk weights must be finite and positive."),
    list(with_ctx(time = c(1, Inf, 3, 2)), "PWP times and risk weights must be finite and positive."),
    list(with_ctx(risk = c(1, 1, -1, 1)), "PWP times and risk weights must be finite and positive."),
    list(with_ctx(status = c(1L, 2L, 1L, 1L)), "PWP status must contain only 0 and 1."),
    list(with_ctx(status = c(1L, -1L, 1L, 1L)), "PWP status must contain only 0 and 1."),
    list(with_ctx(status = c(1L, NA, 1L, 1L)), "PWP status must contain only 0 and 1."),
    # rows are checked in order: the bad status of row 1 comes before row 2's time
    list(with_ctx(status = c(2L, 0L, 1L, 1L), time = c(1, 0, 3, 2)),
         "PWP status must contain only 0 and 1."),
    list(with_ctx(x = matrix(c(0.5, NA, 0, 2), 4, 1)),
         "PWP nuisance design matrix contains non-finite values."),
    list(with_ctx(x = matrix(c(0.5, 1, 0, -Inf), 4, 1)),
         "PWP nuisance design matrix contains non-finite values."),
    list(with_ctx(status = c(0L, 0L, 0L, 0L)), "The PWP context contains no event."),
    list(with_ctx(min_covered_events = -1),
         "PWP context field 'min_covered_events' must be a finite non-negative count."),
    list(with_ctx(min_covered_patients = NaN),
         "PWP context field 'min_covered_patients' must be a finite non-negative count.")
  )
  for (case in cases) {
    expect_error(score_pwp(list(0L), tiny, case[[1]]), case[[2]], fixed = TRUE)
  }
  bad_nodes <- tiny
  bad_nodes$nodes[[3]] <- c(6L, 9L)
  expect_error(score_pwp(list(0L), bad_nodes, tiny_ctx),
               "Patient node index 9 is outside [0, 7].", fixed = TRUE)
  expect_error(score_pwp(list(0L), tiny, tiny_ctx, id = NULL),
               "An id_column is required by this score.", fixed = TRUE)
  # a node outside the tree is reported before a missing id column or a missing event
  expect_error(score_pwp(list(0L), bad_nodes, modifyList(tiny_ctx, list(status = rep(0L, 4))),
                         id = NULL),
               "Patient node index 9 is outside [0, 7].", fixed = TRUE)
})

test_that("covered rows: ancestors, empty row lists, nodes outside the tree, index base", {
  res <- score_pwp(list(0L, 5L, c(2L, 0L), c(1L, 5L), 4L, c(4L, 99L), c(1L, 4L)), tiny, tiny_ctx)
  # node 0 covers rows holding 0, 1 (child) and 2 (grandchild)
  expect_identical(res$covered_intervals, c(3L, 2L, 1L, 1L, 0L, 0L, 0L))
  expect_identical(res$covered_patients, c(2L, 2L, 1L, 1L, 0L, 0L, 0L))
  expect_identical(res$covered_events, c(2L, 1L, 1L, 0L, 0L, 0L, 0L))
  none <- res[5:7, ]
  expect_true(all(!none$eligible))
  expect_identical(none$p_value_model_based, rep(1, 3))
  expect_true(all(unlist(none[c("fitness", "signed_z", "rao_chisq", "score_u",
                                "efficient_information")]) == 0))

  outside <- "Solution node index is outside the tree."
  expect_error(score_pwp(list(99L), tiny, tiny_ctx), outside, fixed = TRUE)
  expect_error(score_pwp(list(c(-1L, 4L)), tiny, tiny_ctx), outside, fixed = TRUE)
  expect_error(score_pwp(list(8L), tiny, tiny_ctx), outside, fixed = TRUE)
  expect_error(score_pwp(list(0L), tiny, tiny_ctx, base = 1L), outside, fixed = TRUE)
  expect_error(score_pwp(list(NA_integer_), tiny, tiny_ctx, base = 1L), outside, fixed = TRUE)
  expect_error(score_pwp(list(c(5L, NA)), tiny, tiny_ctx), outside, fixed = TRUE)
  expect_error(score_pwp(list(1L), tiny, tiny_ctx, base = 2L), "index_base must be 0 or 1.",
               fixed = TRUE)
  expect_error(score_pwp(list(1L), tiny, tiny_ctx, base = -1L), "index_base must be 0 or 1.",
               fixed = TRUE)
  expect_error(score_pwp(list(integer(0)), tiny, tiny_ctx),
               "Cannot create a solution from an empty vector", fixed = TRUE)
  # base 1 shifts; doubles are truncated
  expect_identical(score_pwp(list(c(2.9, 6)), tiny, tiny_ctx, base = 1L),
                   score_pwp(list(c(1L, 5L)), tiny, tiny_ctx))
  # an empty list never checks the base and gives a data frame with no rows
  empty <- score_pwp(list(), tiny, tiny_ctx, base = 7L)
  expect_s3_class(empty, "data.frame")
  expect_identical(dim(empty), c(0L, 10L))
  # repeated evaluation of one context keeps the distinct-patient counts right
  many <- score_pwp(rep(list(0L, c(0L, 5L), 5L), 50), tiny, tiny_ctx)
  expect_identical(many$covered_patients, rep(c(2L, 1L, 2L), 50))
})

test_that("flags follow the coverage rule row by row", {
  d <- simulate_pwp(seed = 2)
  for (comb in pwp_combos) {
    expect_identical(flag_pwp(comb, d), takes_by_definition(d$nodes, comb))
    expect_identical(flag_pwp(comb + 1L, d, base = 1L), takes_by_definition(d$nodes, comb))
  }
  expect_identical(flag_pwp(integer(0), d, id = NULL), rep(TRUE, nrow(d)))
  expect_identical(flag_pwp(4L, tiny), rep(FALSE, 4))
  outside <- "Solution node index is outside the tree."
  expect_error(flag_pwp(8L, tiny), outside, fixed = TRUE)
  expect_error(flag_pwp(c(1L, -1L), tiny), outside, fixed = TRUE)
  expect_error(flag_pwp(0L, tiny, base = 1L), outside, fixed = TRUE)
  expect_error(flag_pwp(NA_integer_, tiny, base = 1L), outside, fixed = TRUE)
  expect_error(flag_pwp(1L, tiny, base = 2L), "index_base must be 0 or 1.", fixed = TRUE)
  expect_error(flag_pwp(integer(0), tiny, base = 2L), "index_base must be 0 or 1.", fixed = TRUE)
})

test_that("scores and flags share the tree's upper bounds, even ones that disagree with depths", {
  # depths 1, 2, 2, 1 imply upper bounds 2, 1, 2, 3; the column widens node 0 over node 3
  tree <- data.frame(depth = c(1L, 2L, 2L, 1L), ub = c(3L, 1L, 2L, 3L))
  d <- data.frame(id = 1:4, target = c(1L, 1L, 0L, 1L))
  d$nodes <- list(3L, 1L, 2L, c(2L, 3L))
  ctx <- list(time = c(1, 2, 3, 4), status = d$target, strata = rep(1L, 4), risk = rep(1, 4),
              x = matrix(numeric(0), 4, 0), nuisance_variance = matrix(numeric(0), 0, 0))
  flags <- flag_pwp(0L, d, tree = tree, ub = "ub")
  expect_identical(flags, rep(TRUE, 4))
  res <- score_pwp(list(0L, c(0L, 2L), 3L), d, ctx, tree = tree, ub = "ub")
  expect_identical(res$covered_intervals, c(4L, 2L, 2L))
})

test_that("a deep tree lists every ancestor of the nodes the rows hold", {
  # A chain of 50000 nodes: node c covers every deeper node.
  n <- 50000L
  chain <- data.frame(depth = seq_len(n))
  d <- data.frame(id = 1:3, target = c(1L, 0L, 1L))
  d$nodes <- list(0L, n - 1L, 5L)
  ctx <- list(time = c(1, 2, 3), status = d$target, strata = rep(1L, 3), risk = rep(1, 3),
              x = matrix(numeric(0), 3, 0), nuisance_variance = matrix(numeric(0), 0, 0))
  res <- score_pwp(list(0L, 3L, 5L, 6L, n - 1L, 7L), d, ctx, tree = chain)
  expect_identical(res$covered_intervals, c(3L, 2L, 2L, 1L, 1L, 1L))
  expect_identical(res$covered_events, c(2L, 1L, 1L, 0L, 0L, 0L))
})

test_that("distinct-patient counts stay right across the stamp wrap-around", {
  header <- test_path("..", "..", "src", "core", "patient_marks.h")
  skip_if_not(file.exists(header), "sources not available")
  code <- sprintf('
#include <Rcpp.h>
#include "%s"
using namespace mirvane;
// [[Rcpp::export]]
std::vector<double> stamp_wrap_counts() {
  std::vector<std::size_t> row_patient = {0, 1, 2, 2};
  std::vector<std::uint32_t> marks(3, 0u);
  std::uint32_t stamp = 0;
  std::vector<int> all_rows = {0, 1, 2, 3}, first_row = {0}, reversed = {3, 2, 1, 0};
  std::vector<double> out;
  out.push_back(count_distinct_marked(all_rows, row_patient, marks, stamp));
  // 2^32 - 3 later calls that only touched patient 0: patients 1 and 2 keep
  // their mark 1 from the first call.
  stamp = 4294967294u;
  marks[0] = stamp;
  out.push_back(count_distinct_marked(first_row, row_patient, marks, stamp));
  out.push_back(stamp == 4294967295u);
  out.push_back(count_distinct_marked(all_rows, row_patient, marks, stamp));
  out.push_back(stamp);
  out.push_back(count_distinct_marked(reversed, row_patient, marks, stamp));
  out.push_back(count_distinct_marked(std::vector<int>(), row_patient, marks, stamp));
  out.push_back(stamp);
  return out;
}', normalizePath(header))
  env <- new.env()
  Rcpp::sourceCpp(code = code, env = env, cacheDir = tempfile("pwp-stamp"))
  expect_identical(env$stamp_wrap_counts(), c(3, 1, 1, 3, 1, 3, 0, 3))
})

# Counting-process data: (start, stop] intervals on a half-unit grid, so
# entry times often equal event times of the same stratum; delayed entry,
# a stratum (99) without events and intervals that hold no event time.
simulate_counting <- function(n_patients = 40, seed = 7) {
  set.seed(seed)
  rows <- lapply(seq_len(n_patients), function(i) {
    k <- sample(1:4, 1)
    entry <- sample(c(0, 0, 0.5, 1.5), 1)
    stop <- entry + cumsum(round(rexp(k, 0.8) * 2) / 2 + 0.5)
    data.frame(id = i, stratum = seq_len(k), start = c(entry, head(stop, -1)), time = stop,
               status = c(rep(1L, k - 1), rbinom(1, 1, 0.5)))
  })
  d <- do.call(rbind, rows)
  d <- rbind(d, data.frame(id = c(3L, 41L), stratum = c(99L, 1L), start = c(0.5, 0.1),
                           time = c(2, 0.3), status = 0L))
  d$target <- d$status
  d$nodes <- lapply(seq_len(nrow(d)), function(i) {
    sample(c(0L, 1L, 2L, 3L, 5L, 6L, 7L), sample(1:3, 1))
  })
  d$x1 <- rnorm(nrow(d))
  d$x2 <- rbinom(nrow(d), 1, 0.5)
  d
}

test_that("with start times the statistic matches coxph on (start, stop] intervals", {
  skip_if_not_installed("survival")
  d <- simulate_counting()
  events <- d[d$status == 1, ]
  entry_at_event <- mapply(function(s, k) any(events$time == s & events$stratum == k),
                           d$start, d$stratum)
  expect_true(sum(entry_at_event) >= 5)
  expect_true(anyDuplicated(paste(events$stratum, events$time)) > 0)
  x <- as.matrix(d[, c("x1", "x2")])
  fit <- survival::coxph(
    Surv(start, time, status) ~ x + strata(stratum), data = d, ties = "efron",
    control = survival::coxph.control(eps = 1e-12, toler.chol = 1e-14, iter.max = 100))
  ctx <- list(time = d$time, start = d$start, status = d$status, strata = d$stratum,
              risk = as.vector(exp(x %*% coef(fit))), x = x,
              nuisance_variance = unname(vcov(fit)))
  res <- score_pwp(pwp_combos, d, ctx)
  tested <- 0
  for (i in seq_along(pwp_combos)) {
    ind <- as.integer(takes_by_definition(d$nodes, pwp_combos[[i]]))
    expect_identical(res$covered_events[i], sum(d$status[ind == 1L]))
    if (all(ind == 1L) || all(ind == 0L)) next
    f0 <- suppressWarnings(survival::coxph(
      Surv(start, time, status) ~ ind + x + strata(stratum), data = d,
      ties = "efron", init = c(0, coef(fit)), control = survival::coxph.control(iter.max = 0)))
    u <- unname(colSums(residuals(f0, type = "score"))[1])
    expect_equal(res$score_u[i], u, tolerance = 1e-8)
    expect_equal(res$efficient_information[i], 1 / f0$var[1, 1], tolerance = 1e-8)
    expect_equal(res$rao_chisq[i], unname(f0$score), tolerance = 1e-8)
    tested <- tested + 1
  }
  expect_gt(tested, 10)
})

test_that("start times: absent, NULL and below every time agree; bad intervals are refused", {
  d <- simulate_pwp(seed = 4)
  x <- as.matrix(d[, c("x1", "x2")])
  ctx <- list(time = d$time, status = d$status, strata = d$stratum,
              risk = exp(0.3 * d$x1), x = x, nuisance_variance = diag(0.02, 2))
  gap <- score_pwp(pwp_combos, d, ctx)
  expect_identical(score_pwp(pwp_combos, d, c(ctx, list(start = NULL))), gap)
  expect_identical(score_pwp(pwp_combos, d, c(ctx, list(start = rep(0, nrow(d))))), gap)
  expect_identical(score_pwp(pwp_combos, d, c(ctx, list(start = rep(-3L, nrow(d))))), gap)

  with_start <- function(start) c(tiny_ctx, list(start = start))
  cases <- list(
    list(c(0, 0, 0), "PWP context field 'start' has length 3; expected 4."),
    list(c(0, NA, 0, 0), "PWP start times must be finite."),
    list(c(0, 0, -Inf, 0), "PWP start times must be finite."),
    list(c(0, 2, 0, 0), paste("PWP intervals must satisfy start < time; row 2 has start 2 and",
                              "time 2 (a zero-length or negative interval).")),
    list(c(0, 0, 0, 2.5), paste("PWP intervals must satisfy start < time; row 4 has start 2.5",
                                "and time 2 (a zero-length or negative interval).")),
    list("0", "Not compatible with requested type")
  )
  for (case in cases) {
    expect_error(score_pwp(list(0L), tiny, with_start(case[[1]])), case[[2]], fixed = TRUE)
  }
  # an empty interval at time 0 is named as such; other times keep their own rule
  expect_error(score_pwp(list(0L), tiny, modifyList(with_start(c(0, 0, 0, 0)),
                                                    list(time = c(1, 0, 3, 2)))),
               "row 2 has start 0 and time 0", fixed = TRUE)
  expect_error(score_pwp(list(0L), tiny, modifyList(with_start(c(-1, -1, 0, 0)),
                                                    list(time = c(1, 0, 3, 2)))),
               "PWP times and risk weights must be finite and positive.", fixed = TRUE)
})

test_that("covered rows agree with the definition on a table whose common nodes get bitsets", {
  # 600 rows on a 3-level tree: the top nodes are taken by far more than
  # 1/32 of the rows, the leaves by few, so intersections mix both kinds.
  set.seed(21)
  depth <- unlist(lapply(1:4, function(i) c(1L, unlist(lapply(1:3, function(j) c(2L, 3L, 3L, 3L))))))
  tree <- data.frame(depth = depth)
  ub <- vapply(seq_along(depth) - 1L, function(v) {
    later <- which(seq_along(depth) - 1L > v & depth <= depth[v + 1L])
    if (length(later)) min(later) - 2L else length(depth) - 1L
  }, 1L)
  n <- 600
  d <- data.frame(id = sample.int(250, n, replace = TRUE), target = rbinom(n, 1, 0.4))
  d$nodes <- lapply(seq_len(n), function(i) sample(which(depth == 3L) - 1L, sample(1:4, 1)))
  ctx <- list(time = rexp(n) + 0.01, status = d$target, strata = rep(1L, n), risk = rep(1, n),
              x = matrix(numeric(0), n, 0), nuisance_variance = matrix(numeric(0), 0, 0))
  combos <- lapply(1:200, function(i) sort(sample.int(length(depth), sample(1:3, 1)) - 1L))
  res <- score_pwp(combos, d, ctx, tree = tree)
  ind <- lapply(combos, function(comb) takes_by_definition(d$nodes, comb, ub))
  expect_identical(res$covered_intervals, vapply(ind, sum, 1L))
  expect_identical(res$covered_patients, vapply(ind, function(i) length(unique(d$id[i])), 1L))
  expect_identical(res$covered_events, vapply(ind, function(i) sum(d$target[i]), 1L))
  expect_true(any(res$covered_intervals > n / 4) && any(res$covered_intervals %in% 1:5))
})
