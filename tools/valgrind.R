# A representative workload for `make valgrind` (run under R -d valgrind):
# trees, patient tables, every score, a short MCMC, GA and PWP run, the
# handle routines, and the tree, patient-table and solution test files.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) > 0) args[[1]] else ".Rlib")
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(mirvane)
  library(testthat)
})
ns <- getNamespace("mirvane")
for (helper in c("helper-sanitizer.R", "helper-fuzz.R")) source(file.path("tests", "testthat", helper))

# Every routine once with valid arguments (MCMC, GA and PWP runs included).
baseline <- fuzz_baseline()
for (routine in names(baseline)) {
  invisible(utils::capture.output(do.call(get(routine, ns), baseline[[routine]])))
}

# Every score type, on the small fixture and on the shipped data (more than
# 1000 rows, so the row passes run in parallel).
fx <- fuzz_fixture()
combos <- list(c(3L, 7L), 2L, c(2L, 4L, 8L))
for (score in c("hypergeometric", "relative_risk")) {
  get("compute_score", ns)(combos, fx$d, "nodes", "target", fx$tree, "depth", "id", NULL, NULL,
                           score)
}
for (score in c("wilcoxon", "composite", "residuals", "bootstrap")) {
  get("compute_score", ns)(combos, fx$d, "nodes", "value", fx$tree, "depth", "id", NULL, NULL,
                           score)
}
invisible(mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 300, seed = 1))
invisible(ga_search(drug_patients, drug_tree, population_size = 20, epochs = 3, seed = 1))

results <- as.data.frame(testthat::test_dir(
  file.path("tests", "testthat"), filter = "^(tree|patient-data|solution|pwp)$",
  package = "mirvane", load_package = "installed", stop_on_failure = FALSE,
  reporter = "summary"))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("valgrind workload: %d test blocks, %d failed\n", nrow(results), failed))
quit(status = if (failed > 0) 1L else 0L)
