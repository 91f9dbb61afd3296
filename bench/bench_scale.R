# MCMC and GA throughput at scale, one installed library per run, so the
# same script measures the row scan (an older build) and the index side by
# side. Run from the package root:
#   Rscript bench/bench_scale.R <library> <rows> <short> <long> [ga]
# <short>/<long> are iteration counts; iterations per second come from their
# difference, so the table and index build cancel out. BENCH_REPS (default 1)
# repeats the short call and reports its median.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[[1]]), .libPaths()))
suppressPackageStartupMessages(library(mirvane))
ns <- asNamespace("mirvane")
source(file.path("bench", "atc_data.R"))
n_rows <- as.numeric(args[[2]])
short <- as.integer(args[[3]])
long <- as.integer(args[[4]])
threads <- as.integer(Sys.getenv("BENCH_THREADS", "0"))
options(mirvane.threads = threads)

set.seed(1)
big <- atc_tree(c(14, 94, 267, 889, 6135))
df <- atc_table(big, n_rows)
cat(sprintf("library %s; %g rows; %d nodes; load before: %s\n", args[[1]], n_rows,
            length(big$depths), system("cat /proc/loadavg", intern = TRUE)))
mcmc <- function(size, epochs) {
  system.time(ns$run_mcmc(df, "nodes", "target", big$depths, epochs, 1, 10, size, 0.5, 5, 100,
                          "hypergeometric", FALSE, 11L, 0, TRUE, NULL))[["elapsed"]]
}
reps <- as.integer(Sys.getenv("BENCH_REPS", "1"))
for (size in 2:3) {
  t_short <- median(replicate(reps, mcmc(size, short)))
  t_long <- mcmc(size, long)
  cat(sprintf("mcmc size %d: %d-iteration call %.2f s; %d-iteration call %.2f s; %.1f it/s\n",
              size, short, t_short, long, t_long, (long - short) / (t_long - t_short)))
}
if (length(args) >= 5) {
  ga <- function(gens) {
    system.time(ns$run_genetic_algorithm(df, "nodes", "target", big$depths, NULL, 300, gens, 0.3,
                                         0.5, 0.8, 10, 3, 1, "hypergeometric", FALSE, FALSE,
                                         42))[["elapsed"]]
  }
  g1 <- ga(as.integer(args[[5]]))
  g2 <- ga(3L * as.integer(args[[5]]))
  cat(sprintf("ga population 300: %s gens %.2f s; %d gens %.2f s; %.2f gens/s\n", args[[5]], g1,
              3L * as.integer(args[[5]]), g2, 2 * as.integer(args[[5]]) / (g2 - g1)))
}
cat(sprintf("load after: %s\n", system("cat /proc/loadavg", intern = TRUE)))
