# MCMC throughput and exact size-2 enumeration time. Run by hand after
# `make install`:  Rscript bench/bench_mcmc.R   (OMP_NUM_THREADS sets the score
# passes' thread count; on a loaded machine one thread can be faster)
.libPaths(c(file.path(getwd(), ".Rlib"), .libPaths()))
suppressPackageStartupMessages(library(mirvane))
ns <- asNamespace("mirvane")

# A random pre-order forest of `n` nodes: each depth rises by one or falls back.
random_depths <- function(n, max_depth = 5) {
  d <- integer(n)
  d[1] <- 1L
  for (i in 2:n) d[i] <- if (d[i - 1] < max_depth && runif(1) < 0.5) d[i - 1] + 1L else sample.int(d[i - 1], 1)
  d
}

simulate <- function(n_rows, n_nodes, nodes_per_row = 4) {
  nodes <- lapply(seq_len(n_rows), function(i) sort(sample.int(n_nodes, nodes_per_row) - 1L))
  df <- data.frame(y = rbinom(n_rows, 1, 0.2))
  df$nodes <- nodes
  df
}

set.seed(1)
depths <- random_depths(300)
big <- simulate(100000, length(depths))
cat(sprintf("tree: %d nodes; table: %d rows\n", length(depths), nrow(big)))

for (cocktail in c(2, 3)) {
  epochs <- 5000
  t <- system.time(r <- ns$run_mcmc(big, "nodes", "y", depths, epochs, 1, 10, cocktail, 0.5, 5,
                                    100, "hypergeometric", FALSE, 1L, 0, FALSE, NULL))[["elapsed"]]
  s <- r$statistics
  cat(sprintf("run_mcmc cocktail_size %d: %d iterations in %.2f s = %.0f it/s (%d scored, %d not in population)\n",
              cocktail, epochs, t, epochs / t, s$type1_in_population + s$type2_in_population,
              s$proposals_not_in_population))
}

for (rows in c(2000, 20000)) {
  small <- simulate(rows, length(depths))
  t <- system.time(e <- ns$mcmc_size_2_true_score_distribution(
    small, "nodes", "y", data.frame(depth = depths), "depth", NULL, NULL, NULL, 5, 100,
    "hypergeometric"))[["elapsed"]]
  cat(sprintf("size-2 enumeration, %d nodes, %d rows: %d observed pairs of %d in %.2f s\n",
              length(depths), rows, e$statistics$total_iterations,
              choose(length(depths), 2), t))
}
