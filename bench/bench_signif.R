# The permutation test of every observed pair against one exact enumeration of
# the same table (pair_score_distribution without permutations), on an
# ATC-like table; and the same test's cost per permutation. Run from the
# package root after `make install`: Rscript bench/bench_signif.R
# (BENCH_ROWS picks the table size, BENCH_PERMUTATIONS the permutations.)
lib <- normalizePath(".Rlib", mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))

# The ATC-like tree and table generators of bench_index.R, taken from there.
for (e in parse("bench/bench_index.R")) {
  if (is.call(e) && identical(e[[1]], as.name("<-")) &&
      as.character(e[[2]]) %in% c("atc_tree", "atc_table")) eval(e)
}

n_rows <- as.numeric(Sys.getenv("BENCH_ROWS", "1e5"))
permutations <- as.numeric(Sys.getenv("BENCH_PERMUTATIONS", "999"))
elapsed <- function(expr) system.time(expr)[["elapsed"]]
report <- function(...) cat(sprintf(...), "\n", sep = "")

set.seed(1)
big <- atc_tree(c(14, 94, 267, 889, 6135))
df <- atc_table(big, n_rows)
tree_df <- data.frame(depth = big$depths)
report("load: %s", system("uptime", intern = TRUE))
report("%.0f rows, %d classes, %d events", n_rows, length(big$depths), sum(df$target))

t_exact <- elapsed(exact <- pair_score_distribution(df, tree_df, outcome_column = "target"))
t_test <- elapsed(tested <- pair_score_distribution(df, tree_df, outcome_column = "target",
                                                    permutations = permutations, seed = 1))
t_perm <- t_test - t_exact
report("%d observed pairs; one exact enumeration %.2f s", nrow(tested$significance$pairs), t_exact)
report("enumeration + %g permutations %.2f s: the permutations take %.2f s = %.2fx one enumeration",
       permutations, t_test, t_perm, t_perm / t_exact)
report("load: %s", system("uptime", intern = TRUE))
