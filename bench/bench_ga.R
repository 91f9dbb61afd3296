# Generations per second of the genetic algorithm on a large simulated table,
# with and without the diversity penalty.
# Usage: Rscript bench/bench_ga.R [library]   (default library: .Rlib)
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) > 0) args[[1]] else ".Rlib")
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))

set.seed(1)
# A tree of 8 top-level classes, each with 6 children holding 5 leaves: 296 nodes.
depth <- integer(0)
for (a in 1:8) {
  depth <- c(depth, 1L)
  for (b in 1:6) depth <- c(depth, 2L, rep(3L, 5))
}
leaves <- which(depth == 3L) - 1L
n_rows <- 50000
nodes <- lapply(seq_len(n_rows), function(i) sort(sample(leaves, sample(1:4, 1))))
risky <- vapply(nodes, function(x) any(x %in% leaves[1:10]), logical(1))
patients <- data.frame(target = as.integer(runif(n_rows) < ifelse(risky, 0.4, 0.2)))
patients$nodes <- nodes

bench <- function(population_size, epochs, diversity) {
  elapsed <- system.time(
    r <- mirvane:::run_genetic_algorithm(patients, "nodes", "target", depth, NULL,
                                         population_size, epochs, 0.3, 0.5, 0.8, 10, 3, 1,
                                         "hypergeometric", diversity, FALSE, 42)
  )[["elapsed"]]
  cat(sprintf("population %4d, %3d generations, diversity %-5s: %7.2f s, %7.2f generations/s, cache hits %d, best %.2f\n",
              population_size, epochs, diversity, elapsed, epochs / elapsed,
              as.integer(r$statistics$cache_hits), max(r$final_scores)))
}

cat(sprintf("table: %d rows, tree: %d nodes, threads: default OpenMP team\n", n_rows, length(depth)))
for (diversity in c(FALSE, TRUE)) {
  bench(300, 30, diversity)
}
bench(1000, 10, TRUE)
