# End to end at claims scale: a long table of BENCH_ROWS admissions (default
# 10^7, about 3.4 x 10^7 lines) made directly as columns, prepare_patients(),
# a first score of listed combinations, the exact pair distribution and its
# permutation test (BENCH_PERMUTATIONS, default 999). Each stage prints its
# time and peak memory (R heap "max used" and the resident high-water mark),
# with the R-heap bytes per admission so that other sizes can be estimated.
# Run from the package root after `make install-package`:
#   BENCH_ROWS=1e6 BENCH_PERMUTATIONS=19 Rscript bench/bench_scale_1e7.R
# The full size needs 2 cores for about 20 minutes and about 10 GB (the
# permutation test keeps as many rows' slot lists as a quarter of the memory
# holds): run it on a machine of its own.
lib <- normalizePath(".Rlib", mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))
source(file.path("bench", "atc_data.R"))
source(file.path("bench", "peak_memory.R"))
rows <- as.numeric(Sys.getenv("BENCH_ROWS", "1e7"))
permutations <- as.numeric(Sys.getenv("BENCH_PERMUTATIONS", "999"))
report <- function(...) cat(sprintf(...), "\n", sep = "")
stage <- function(name, p) {
  report("%-44s %8.2f s   R heap peak +%7.0f MB (%6.1f B/admission)   resident peak +%s MB   resident now %.0f MB",
         name, p[["time"]], p[["heap"]], p[["heap"]] * 2^20 / rows,
         if (is.na(p[["resident"]])) "NA" else sprintf("%.0f", p[["resident"]]), p[["resident_now"]])
}
report("load: %s", system("uptime", intern = TRUE))

set.seed(1)
tree <- atc_tree(c(14, 94, 267, 889, 6135))
codes <- sprintf("C%05d", seq_along(tree$depths))
tree_df <- data.frame(depth = tree$depths, code = codes, name = codes)

# The rows of atc_table() (about 3.5 substances with Zipf-like popularity, 10 %
# events), laid out as long columns without a list per admission: the lines
# are sorted by admission and code and repeated codes dropped.
make_long <- function(n_rows) {
  k <- 1L + rpois(n_rows, 2.5)
  popularity <- 1 / sample(seq_along(tree$leaves))
  picks <- sample(tree$leaves, sum(k), replace = TRUE, prob = popularity)
  admission <- rep.int(seq_len(n_rows), k)
  target <- rbinom(n_rows, 1, 0.1)
  o <- order(admission, picks, method = "radix")
  admission <- admission[o]
  picks <- picks[o]
  rm(o)
  n <- length(picks)
  keep <- c(TRUE, admission[-1L] != admission[-n] | picks[-1L] != picks[-n])
  admission <- admission[keep]
  data.frame(admission = admission, code = codes[picks[keep] + 1L],
             target = target[admission], stringsAsFactors = FALSE)
}
p <- peak(long <- make_long(rows))
long_mb <- as.numeric(object.size(long)) / 2^20
report("%g admissions, %d long lines, %d classes; long table %.0f MB", rows, nrow(long),
       nrow(tree_df), long_mb)
stage("make the long table", p)

p <- peak(prepared <- prepare_patients(long, tree_df, row = "admission", code = "code",
                                       outcome_column = "target"))
stage("prepare_patients()", p)
report("  peak above the long table: %.2f x its size; prepared table %.0f MB",
       p[["heap"]] / long_mb, as.numeric(object.size(prepared)) / 2^20)
# Combinations: pairs of a row's class and one of its ancestors' siblings.
closure_of <- function(r) {
  v <- prepared$values[seq.int(prepared$offsets[r] + 1, length.out = prepared$offsets[r + 1] - prepared$offsets[r])]
  unique(unlist(tree$ancestors[v + 1L]))
}
combos <- lapply(sample.int(rows, 200), function(r) {
  closure <- closure_of(r)
  as.integer(sample(closure, min(2, length(closure))))
})
rm(long)
invisible(gc())

p <- peak(first <- score_combinations(combos, prepared, tree_df, outcome_column = "target"))
stage("first score_combinations() (200 pairs)", p)
p <- peak(second <- score_combinations(combos, prepared, tree_df, outcome_column = "target"))
stage("second score_combinations()", p)
stopifnot(identical(first, second))
p <- peak(exact <- pair_score_distribution(prepared, tree_df, outcome_column = "target"))
stage("pair_score_distribution()", p)
report("  observed pairs: %.0f", exact$statistics$total_iterations)
p <- peak(tested <- pair_score_distribution(prepared, tree_df, outcome_column = "target",
                                            permutations = permutations, seed = 1))
stage(sprintf("pair_score_distribution(permutations = %g)", permutations), p)
report("process resident peak over the run: %.0f MB (VmHWM since the last reset)", status_mb("VmHWM"))
report("load: %s", system("uptime", intern = TRUE))
