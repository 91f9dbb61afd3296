# Brute-force scores written from their definitions, for checking the library.

# Upper bound of each node (0-based) from pre-order depths.
oracle_upper_bounds <- function(depths) {
  n <- length(depths)
  vapply(seq_len(n), function(i) {
    j <- i
    while (j < n && depths[j + 1] > depths[i]) j <- j + 1
    as.integer(j - 1)
  }, integer(1))
}

# TRUE for each row (a list of 0-based node vectors) that takes `comb` (0-based).
oracle_takes <- function(rows, comb, upper) {
  vapply(rows, function(r) {
    all(vapply(comb, function(c) any(r >= c & r <= upper[c + 1]), logical(1)))
  }, logical(1))
}

oracle_hypergeometric <- function(takes, target) {
  n <- sum(takes)
  if (n == 0) return(0)
  K <- sum(target != 0)
  k <- sum(target[takes] != 0)
  -phyper(k - 1, K, length(target) - K, n, lower.tail = FALSE, log.p = TRUE)
}

oracle_relative_risk <- function(takes, target) {
  n <- sum(takes)
  m <- sum(!takes)
  if (n == 0 || m == 0) return(0)
  r1 <- sum(target[takes] != 0) / n
  r0 <- sum(target[!takes] != 0) / m
  if (r0 != 0) r1 / r0 else if (r1 > 0) Inf else 1
}

# Median as the mean of the two middle values, in plain double arithmetic
# (R's median() averages in extended precision and can differ in the last bit).
oracle_median <- function(x) {
  s <- sort(x)
  n <- length(s)
  if (n %% 2 == 1) s[(n + 1) / 2] else (s[n / 2] + s[n / 2 + 1]) / 2
}

# Per-patient medians: A for ids with a taker row, B for the other ids.
oracle_medians <- function(takes, value, id) {
  taker_ids <- unique(id[takes])
  other_ids <- setdiff(unique(id[!takes]), taker_ids)
  list(
    A = vapply(taker_ids, function(i) oracle_median(value[takes & id == i]), numeric(1)),
    B = vapply(other_ids, function(i) oracle_median(value[!takes & id == i]), numeric(1))
  )
}

oracle_continuity <- function(m) if (m > 0.5) m - 0.5 else if (m < -0.5) m + 0.5 else 0

# Sum of t^3 - t over blocks of exactly equal values (table() would round them).
oracle_tie_sum <- function(x) {
  t <- rle(sort(x))$lengths
  sum(t^3 - t)
}

oracle_wilcoxon <- function(takes, value, id) {
  if (!any(takes) || all(takes)) return(list(score = 0, n_takers = 0, values = numeric(0)))
  g <- oracle_medians(takes, value, id)
  a <- length(g$A)
  b <- length(g$B)
  N <- a + b
  all_values <- c(g$A, g$B)
  W <- sum(rank(all_values)[-seq_len(a)])
  v <- a * b / (12 * N * (N - 1)) * (N^3 - N - oracle_tie_sum(all_values))
  if (!is.nan(v) && v <= 0) return(list(score = 0, n_takers = a, values = numeric(0)))
  M <- oracle_continuity(W - b * (b + 1) / 2 - a * b / 2)
  z <- M / sqrt(v)
  list(score = -pnorm(z, log.p = TRUE) / sqrt(a), n_takers = a, values = g$A, W = W, B = g$B)
}

oracle_composite <- function(takes, value) {
  a <- sum(takes)
  b <- sum(!takes)
  N <- length(value)
  if (a == 0 || b < 1) return(list(score = 0, n_takers = a, values = numeric(0)))
  f <- oracle_median(value[takes])
  h <- oracle_median(value[!takes])
  W <- sum(rank(value)[!takes])
  v <- (N^3 - N - oracle_tie_sum(value)) * a * b / (12 * N * (N - 1))
  if (v <= 0) return(list(score = 0, n_takers = a, values = numeric(0)))
  U <- W - b * (b + 1) / 2
  M <- oracle_continuity(U - a * b / 2)
  l <- pnorm(M / sqrt(v), log.p = TRUE)
  r <- 1 - 2 * U / (a * b)
  score <- if (l > log(0.05) || f <= 0 || r <= 0) 0 else (f - max(h, 0)) * r
  list(score = score, n_takers = a, values = sort(value[takes]))
}

oracle_residuals <- function(takes, value, id, size) {
  if (!any(takes)) return(list(score = 0, n_takers = 0, values = numeric(0)))
  g <- oracle_medians(takes, value, id)
  a <- length(g$A)
  b <- length(g$B)
  H <- (a + b + 1) * a * b / 12
  if (H <= 0) return(list(score = 0, n_takers = a, values = numeric(0)))
  D <- sort(as.vector(outer(g$A, g$B, "-")))
  k <- max(trunc(a * b / 2 - 1.96 * sqrt(H)), 0)
  list(score = D[k + 1] * exp(-0.2 * size), n_takers = a, values = value[takes])
}

# A random patient table on a tree: each row holds 0 to 3 random nodes.
random_patients <- function(n_rows, n_nodes, n_ids = n_rows) {
  rows <- lapply(seq_len(n_rows), function(i) sample.int(n_nodes, sample(0:3, 1)) - 1L)
  df <- data.frame(id = sample.int(n_ids, n_rows, replace = TRUE))
  df$nodes <- rows
  df
}

# compute_score with the column names used by these tests.
score_given <- function(combos, patients, depths, score_type, id_column = "id") {
  compute_score(combos, patients, "nodes", "target", data.frame(depth = depths), "depth",
                id_column, NULL, NULL, score_type)
}

# coxph recognises strata() as its special only by the bare name (older survival
# releases fit a namespace-qualified strata term as a factor covariate), so the
# oracles' formulas use these bare names.
Surv <- survival::Surv
strata <- survival::strata
# The oracle stratifies rather than fitting the strata as covariates.
expect_stratified <- function(fit) {
  expect_false(any(grepl("strata", names(stats::coef(fit)), fixed = TRUE)))
}
