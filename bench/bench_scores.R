# Time per combination of compute_score on a large simulated table.
# Run from the package root after `make install`: Rscript bench/bench_scores.R
lib <- normalizePath(".Rlib", mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))
compute_score <- getFromNamespace("compute_score", "mirvane")

set.seed(42)
n_rows <- 200000L
n_ids <- 50000L
n_nodes <- 1000L

# A random pre-order tree of depth at most 5.
depths <- integer(n_nodes)
depths[1] <- 1L
for (i in 2:n_nodes) depths[i] <- sample.int(min(depths[i - 1] + 1L, 5L), 1)
tree <- data.frame(depth = depths)

patients <- data.frame(id = sample.int(n_ids, n_rows, replace = TRUE))
patients$nodes <- lapply(sample(1:6, n_rows, replace = TRUE),
                         function(k) sort(sample.int(n_nodes, k)) - 1L)
patients$event <- rbinom(n_rows, 1, 0.2)
patients$value <- rnorm(n_rows)

# Combinations of 1 to 3 tree rows (1-based).
random_combos <- function(n) lapply(sample(1:3, n, replace = TRUE), function(k) sample.int(n_nodes, k))

time_scores <- function(label, combos, target, score_type, id_column) {
  run <- function(cl) {
    system.time(compute_score(cl, patients, "nodes", target, tree, "depth", id_column, NULL,
                              NULL, score_type))[["elapsed"]]
  }
  base <- run(combos[1])  # table build plus one combination
  total <- run(combos)
  per <- (total - base) / (length(combos) - 1)
  cat(sprintf("%-16s %5d combinations  %7.2f s total  %6.2f s table build  %8.2f ms per combination\n",
              label, length(combos), total, base, 1000 * per))
}

cat(sprintf("%d rows, %d patient ids, %d tree nodes, %d cores\n",
            n_rows, n_ids, n_nodes, parallel::detectCores()))
time_scores("hypergeometric", random_combos(400), "event", "hypergeometric", NULL)
time_scores("relative_risk", random_combos(400), "event", "relative_risk", NULL)
time_scores("composite", random_combos(100), "value", "composite", "id")
time_scores("wilcoxon", random_combos(100), "value", "wilcoxon", "id")
time_scores("residuals", random_combos(100), "value", "residuals", "id")
time_scores("bootstrap", random_combos(5), "value", "bootstrap", "id")
