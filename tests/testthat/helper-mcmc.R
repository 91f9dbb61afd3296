# Shared fixtures for the MCMC tests: a small forest and a patient table whose
# events go with taking (a descendant of) node 2 together with node 8.
mcmc_depths <- c(1L, 2L, 3L, 3L, 2L, 1L, 2L, 2L, 3L, 1L)

mcmc_fixture <- function(n = 150, seed = 3, signal = TRUE) {
  set.seed(seed)
  nodes <- lapply(seq_len(n), function(i) as.integer(sample(0:9, sample(1:3, 1))))
  p <- vapply(nodes, function(v) {
    if (signal && any(v %in% c(2, 3)) && any(v == 8)) 0.9 else 0.2
  }, numeric(1))
  df <- data.frame(y = rbinom(n, 1, p))
  df$nodes <- nodes
  df
}

# Upper bounds from depths, straight from the definition.
upper_bounds <- function(depths) {
  n <- length(depths)
  vapply(seq_len(n), function(i) {
    j <- i
    while (j < n && depths[j + 1] > depths[i]) j <- j + 1
    as.integer(j - 1L)
  }, integer(1))
}

# Rows taking a combination (0-based nodes): every node c is held by the row
# itself or through a descendant in [c, upper[c]].
takes <- function(row_nodes, comb, upper) {
  all(vapply(comb, function(c) any(row_nodes >= c & row_nodes <= upper[c + 1]), logical(1)))
}

hypergeometric_score <- function(df, comb, upper) {
  taker <- vapply(df$nodes, takes, logical(1), comb = comb, upper = upper)
  event <- df$y != 0
  n <- sum(taker)
  k <- sum(taker & event)
  score <- if (n == 0) 0 else -phyper(k - 1, sum(event), sum(!event), n,
                                       lower.tail = FALSE, log.p = TRUE)
  list(score = score, n = n)
}

score_bin <- function(score, max_score) {
  bins <- ceiling(10 * max_score) + 1
  ifelse(score < max_score, pmin(floor(10 * score), bins - 1), bins - 1) + 1
}

run_mcmc_fixture <- function(df, depths = mcmc_depths, epochs = 2000, temperature = 1,
                             n_results = 5, cocktail_size = 2, prob_type1 = 0.5, beta = 5,
                             max_score = 100, score_type = "hypergeometric", verbose = FALSE,
                             seed = 1L, burn_in = 0, trace = FALSE, id_column = NULL) {
  run_mcmc(df, "nodes", "y", depths, epochs, temperature, n_results, cocktail_size,
           prob_type1, beta, max_score, score_type, verbose, seed, burn_in, trace, id_column)
}

size2_fixture <- function(df, depths = mcmc_depths, beta = 5, max_score = 100,
                          score_type = "hypergeometric") {
  mcmc_size_2_true_score_distribution(df, "nodes", "y", data.frame(depth = depths), "depth",
                                      NULL, NULL, NULL, beta, max_score, score_type)
}

# 3000 rows of random substances of the example tree; the first 80 also take
# `combo` and, like every row taking it, have a risk of 35 % against 8 %.
planted_drug_table <- function(combo, seed) {
  leaves <- which(drug_tree$depth >= 4) - 1L
  set.seed(seed)
  nodes <- lapply(1:3000, function(i) sort(unique(sample(leaves, 1 + rpois(1, 2)))))
  nodes[1:80] <- lapply(nodes[1:80], function(v) sort(unique(c(v, combo))))
  taking <- vapply(nodes, function(v) all(combo %in% v), TRUE)
  df <- data.frame(outcome = rbinom(3000, 1, ifelse(taking, 0.35, 0.08)))
  df$nodes <- nodes
  df
}
