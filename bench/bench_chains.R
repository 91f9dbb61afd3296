# Wall time of 4 MCMC chains under future plans with 1 and 2 workers, on the
# example data and on a simulated 10^5-row table, and the cost of the future
# machinery for a tiny search (2 chains of 10 iterations against 2 plain
# searches). Ratios are against plan(sequential) measured in the same run.
# Usage: Rscript bench/bench_chains.R [library] [epochs]   (default: .Rlib, 5000)
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) > 0) args[[1]] else ".Rlib")
epochs <- if (length(args) > 1) as.numeric(args[[2]]) else 5000
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))
cat(sprintf("load average at start: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))

set.seed(1)
depth <- integer(0)
for (a in 1:8) {
  depth <- c(depth, 1L)
  for (b in 1:6) depth <- c(depth, 2L, rep(3L, 5))
}
leaves <- which(depth == 3L) - 1L
n_rows <- 1e5
nodes <- lapply(seq_len(n_rows), function(i) sort(sample(leaves, sample(1:4, 1))))
risky <- vapply(nodes, function(x) all(leaves[c(1, 40)] %in% x), logical(1))
big <- data.frame(outcome = as.integer(runif(n_rows) < ifelse(risky, 0.5, 0.1)))
big$nodes <- nodes

time_it <- function(expr) system.time(expr)[["elapsed"]]
run4 <- function(patients, tree, epochs) {
  mcmc_search(patients, tree, cocktail_size = 2, epochs = epochs, temperature = 5,
              chains = 4, seed = 42)
}
cases <- list(list(name = "example data (2981 rows)", patients = drug_patients,
                   tree = drug_tree, epochs = epochs),
              list(name = "simulated 10^5 rows", patients = big, tree = depth,
                   epochs = max(100, epochs / 10)))
for (case in cases) {
  future::plan(future::sequential)
  seq_time <- time_it(a <- run4(case$patients, case$tree, case$epochs))
  future::plan(future::multisession, workers = 2)
  invisible(future.apply::future_lapply(1:2, identity))  # start the workers first
  par_time <- time_it(b <- run4(case$patients, case$tree, case$epochs))
  future::plan(future::sequential)
  cat(sprintf("%-26s 4 chains x %g epochs: 1 worker %7.2f s, 2 workers %7.2f s, speed-up %.2fx, same result %s\n",
              case$name, case$epochs, seq_time, par_time, seq_time / par_time,
              identical(unclass(a)[1:11], unclass(b)[1:11])))
}

tiny <- function(chains) {
  mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 10, chains = chains,
              seed = 1)
}
reps <- 20
future::plan(future::sequential)
plain <- time_it(for (i in seq_len(reps)) { tiny(1); tiny(1) }) / reps
pooled <- time_it(for (i in seq_len(reps)) tiny(2)) / reps
cat(sprintf("tiny search (10 epochs): 2 plain searches %.4f s, 2 chains pooled %.4f s, overhead %.4f s per call\n",
            plain, pooled, pooled - plain))
cat(sprintf("load average at end: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))
