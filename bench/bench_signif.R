# The permutation test of every observed pair against one exact enumeration of
# the same prepared table (pair_score_distribution without permutations; the
# table's index built by a first call), on the ATC-like table of atc_data.R: the time of one enumeration, of the
# enumeration plus 999 permutations, and their ratio, with the runtime's
# default threads and with one, against the target of at most 20 times one
# enumeration at 10^6 rows. Run from the package root after
# `make install`: Rscript bench/bench_signif.R
# (BENCH_ROWS picks the table size, 1e6 by default, 1e5 for a quick run;
# BENCH_PERMUTATIONS the permutations; BENCH_ONE_THREAD=false skips the
# one-thread run; BENCH_LIB the library to load, .Rlib by default.)
lib <- normalizePath(Sys.getenv("BENCH_LIB", ".Rlib"), mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))
source(file.path("bench", "atc_data.R"))

n_rows <- as.numeric(Sys.getenv("BENCH_ROWS", "1e6"))
permutations <- as.numeric(Sys.getenv("BENCH_PERMUTATIONS", "999"))
elapsed <- function(expr) system.time(expr)[["elapsed"]]
report <- function(...) cat(sprintf(...), "\n", sep = "")

set.seed(1)
big <- atc_tree(c(14, 94, 267, 889, 6135))
df <- atc_table(big, n_rows)
tree_df <- data.frame(depth = big$depths)
prepared <- prepare_patients(df, tree_df, outcome_column = "target")
invisible(score_combinations(list(0L), prepared, tree_df))  # builds the index
report("load: %s", system("uptime", intern = TRUE))
report("%.0f rows, %d classes, %d events", n_rows, length(big$depths), sum(df$target))

t_exact <- elapsed(exact <- pair_score_distribution(prepared, tree_df))
report("one exact enumeration: %.2f s (%d observed pairs)", t_exact,
       exact$statistics$total_iterations)
results <- list()
for (threads in if (Sys.getenv("BENCH_ONE_THREAD") == "false") 0 else c(0, 1)) {
  old <- options(mirvane.threads = threads)
  t_test <- elapsed(tested <- pair_score_distribution(prepared, tree_df,
                                                      permutations = permutations, seed = 1))
  options(old)
  results[[length(results) + 1]] <- tested$significance
  report(paste0("%s: enumeration + %g permutations %.2f s = %.2fx one enumeration; ",
                "the permutations alone %.2f s = %.2fx"),
         if (threads == 0) "default threads" else "one thread", permutations, t_test,
         t_test / t_exact, t_test - t_exact, (t_test - t_exact) / t_exact)
  if (threads == 0 && permutations == 999) {
    report("target (999 permutations within 20x one enumeration): %s",
           if (t_test <= 20 * t_exact) "met" else "missed")
  }
}
if (length(results) == 2) {
  report("same result with the default threads and with one: %s",
         identical(results[[1]], results[[2]]))
}
report("load: %s", system("uptime", intern = TRUE))
