# Searches and their permutation test on a prepared table against the same
# calls on the plain data frame (same run, same seeds; results checked
# identical): mcmc_search() of pairs and of triples, each followed by
# signal_test(permutations = 9) (the exact pair test for pairs, nine permuted
# searches for triples), and ga_search(). Counts the index builds of each
# side. Run from the package root after `make install-package`:
# Rscript bench/bench_prepared_searches.R (BENCH_ROWS=1e5, BENCH_EPOCHS=2000).
lib <- normalizePath(".Rlib", mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))
source(file.path("bench", "atc_data.R"))
source(file.path("bench", "peak_memory.R"))
rows <- as.numeric(Sys.getenv("BENCH_ROWS", "1e5"))
epochs <- as.numeric(Sys.getenv("BENCH_EPOCHS", "2000"))
report <- function(...) cat(sprintf(...), "\n", sep = "")

example <- atc_long_example(rows)
tree_df <- example$tree_df
wide <- example$wide[c("nodes", "target")]
rm(example)
report("load: %s", system("uptime", intern = TRUE))
report("%g rows, %d classes, epochs %g", rows, nrow(tree_df), epochs)
prepared <- prepare_patients(wide, tree_df, outcome_column = "target")

strip <- function(x) {
  attr(x, "mirvane") <- NULL
  x
}
builds <- function() mirvane:::row_index_builds()
side <- function(patients) {
  b0 <- builds()
  times <- c(
    mcmc2 = elapsed(m2 <- mcmc_search(patients, tree_df, outcome_column = "target",
                                      epochs = epochs, seed = 1)),
    test2 = elapsed(t2 <- signal_test(m2, permutations = 9, seed = 2)),
    mcmc3 = elapsed(m3 <- mcmc_search(patients, tree_df, outcome_column = "target",
                                      cocktail_size = 3, epochs = epochs, seed = 1)),
    test3 = elapsed(t3 <- signal_test(m3, permutations = 9, seed = 2)),
    ga = elapsed(g <- ga_search(patients, tree_df, outcome_column = "target",
                                population_size = 50, epochs = 50, seed = 1)))
  list(times = times, builds = builds() - b0,
       results = lapply(list(m2, t2, m3, t3, g), strip))
}
frame <- side(wide)
prep <- side(prepared)
stopifnot(identical(frame$results, prep$results))
for (step in names(frame$times)) {
  report("%-6s data frame %6.2f s, prepared table %6.2f s, ratio %.1f", step, frame$times[[step]],
         prep$times[[step]], frame$times[[step]] / prep$times[[step]])
}
report("total  data frame %6.2f s, prepared table %6.2f s, ratio %.1f", sum(frame$times),
       sum(prep$times), sum(frame$times) / sum(prep$times))
report("index builds: data frame %g, prepared table %g (results identical)", frame$builds,
       prep$builds)
report("load: %s", system("uptime", intern = TRUE))
