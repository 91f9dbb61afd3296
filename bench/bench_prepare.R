# Prepared tables on ATC-like data: long table to prepared table against
# patients_from_long(), and second calls on a prepared table against the same
# calls on the plain data frame. Run from the package root after
# `make install-package`: Rscript bench/bench_prepare.R (BENCH_ROWS=1e6).
lib <- normalizePath(".Rlib", mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))
source(file.path("bench", "atc_data.R"))
rows <- as.numeric(Sys.getenv("BENCH_ROWS", "1e6"))
elapsed <- function(expr) system.time(expr)[["elapsed"]]
report <- function(...) cat(sprintf(...), "\n", sep = "")
# Peak memory of the R heap (gc's "max used"), in MB, over an expression.
peak <- function(expr) {
  gc(reset = TRUE, full = TRUE)
  before <- sum(gc()[, 2])
  t <- elapsed(expr)
  used <- gc()
  c(time = t, above = sum(used[, ncol(used)]) - before)
}

set.seed(1)
tree <- atc_tree(c(14, 94, 267, 889, 6135))
codes <- sprintf("C%05d", seq_along(tree$depths))
tree_df <- data.frame(depth = tree$depths, code = codes, name = codes)
wide <- atc_table(tree, rows)
long <- data.frame(admission = rep(seq_len(rows), lengths(wide$nodes)),
                   code = codes[unlist(wide$nodes) + 1L], stringsAsFactors = FALSE)
long$target <- rep(wide$target, lengths(wide$nodes))
long_mb <- as.numeric(object.size(long)) / 2^20
report("load: %s", system("uptime", intern = TRUE))
report("%g admissions, %d long lines, %d classes; long table %.0f MB", rows, nrow(long),
       nrow(tree_df), long_mb)

old <- peak(from_long <- patients_from_long(long, "admission", "code", tree_df, outcome_column = "target"))
new <- peak(prepared <- prepare_patients(long, tree_df, row = "admission", code = "code",
                                         outcome_column = "target"))
report("patients_from_long(): %.2f s (%.0f MB above); prepare_patients(): %.2f s (%.0f MB above, %.2f x the long table); ratio %.1f",
       old[["time"]], old[["above"]], new[["time"]], new[["above"]], new[["above"]] / long_mb,
       old[["time"]] / new[["time"]])
rm(from_long)

# Listed combinations: pairs drawn from rows' closures.
combos <- lapply(sample.int(rows, 200), function(r) {
  closure <- unique(unlist(tree$ancestors[wide$nodes[[r]] + 1L]))
  as.integer(sample(closure, min(2, length(closure))))
})
invisible(score_combinations(combos, prepared, tree_df, outcome_column = "target"))  # first call builds
t_plain <- elapsed(a <- score_combinations(combos, wide, tree_df, outcome_column = "target"))
t_prep <- elapsed(b <- score_combinations(combos, prepared, tree_df, outcome_column = "target"))
stopifnot(identical(a, b))
report("score_combinations(200 pairs), second call: data frame %.2f s, prepared %.3f s, ratio %.1f",
       t_plain, t_prep, t_plain / t_prep)
invisible(pair_score_distribution(prepared, drug_tree <- tree_df, outcome_column = "target"))
t_plain <- elapsed(a <- pair_score_distribution(wide, tree_df, outcome_column = "target"))
t_prep <- elapsed(b <- pair_score_distribution(prepared, tree_df, outcome_column = "target"))
report("pair_score_distribution(), second call: data frame %.2f s, prepared %.2f s, ratio %.2f",
       t_plain, t_prep, t_plain / t_prep)
report("load: %s", system("uptime", intern = TRUE))
