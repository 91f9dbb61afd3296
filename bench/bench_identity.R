# Seeded MCMC and GA runs, the exact size-2 output and the pair permutation
# test on a large ATC-like table, from one installed library, saved for
# comparison with another.
# Run from the package root:
#   Rscript bench/bench_identity.R run <library> <out.rds>
#   Rscript bench/bench_identity.R compare <a.rds> <b.rds>
args <- commandArgs(trailingOnly = TRUE)
if (args[[1]] == "compare") {
  a <- readRDS(args[[2]])
  b <- readRDS(args[[3]])
  for (name in setdiff(names(a), "seconds")) {
    cat(sprintf("%-10s identical: %s\n", name, identical(a[[name]], b[[name]])))
  }
  cat("seconds:\n")
  print(rbind(a = a$seconds, b = b$seconds))
  quit(save = "no")
}
.libPaths(c(normalizePath(args[[2]]), .libPaths()))
suppressPackageStartupMessages(library(mirvane))
ns <- asNamespace("mirvane")
source(file.path("bench", "atc_data.R"))
n_rows <- as.numeric(Sys.getenv("BENCH_ROWS", "1e5"))

set.seed(1)
big <- atc_tree(c(14, 94, 267, 889, 6135))
small <- atc_tree(c(10, 40, 120, 250, 480))
df <- atc_table(big, n_rows)
pairs_df <- atc_table(small, 20000)
seconds <- c()
time <- function(name, expr) {
  t <- system.time(value <- expr)[["elapsed"]]
  seconds[[name]] <<- t
  value
}
out <- list(
  mcmc2 = time("mcmc2", ns$run_mcmc(df, "nodes", "target", big$depths, 2000, 1, 10, 2, 0.5, 5, 100,
                                    "hypergeometric", FALSE, 11L, 0, TRUE, NULL)),
  mcmc3 = time("mcmc3", ns$run_mcmc(df, "nodes", "target", big$depths, 2000, 1, 10, 3, 0.5, 5, 100,
                                    "relative_risk", FALSE, 12L, 0, TRUE, NULL)),
  ga = time("ga", ns$run_genetic_algorithm(df, "nodes", "target", big$depths, NULL, 100, 10, 0.3,
                                           0.5, 0.8, 10, 3, 1, "hypergeometric", FALSE, FALSE, 42)),
  size2 = time("size2", ns$mcmc_size_2_true_score_distribution(
    pairs_df, "nodes", "target", data.frame(depth = small$depths), "depth", NULL, NULL, NULL, 5,
    100, "hypergeometric")),
  perm_hyper = time("perm_hyper", ns$pair_permutation_test(
    pairs_df, "nodes", "target", data.frame(depth = small$depths), "depth", NULL, NULL,
    "hypergeometric", 200, 7L, FALSE)),
  perm_rr = time("perm_rr", ns$pair_permutation_test(
    pairs_df, "nodes", "target", data.frame(depth = small$depths), "depth", NULL, NULL,
    "relative_risk", 200, 8L, FALSE)))
out$seconds <- unlist(seconds)
saveRDS(out, args[[3]])
cat(sprintf("%s: %s\n", names(out$seconds), format(out$seconds)), sep = "")
cat("load:", system("uptime", intern = TRUE), "\n")
