# Runs the testthat suite against the copy of mirvane installed in the given library.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) > 0) args[[1]] else ".Rlib")
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))

results <- testthat::test_dir(
  "tests/testthat",
  package = "mirvane",
  load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)
summary <- as.data.frame(results)
failed <- sum(summary$failed > 0 | summary$error)
passed <- nrow(summary) - failed
skipped <- sum(summary$skipped)
line <- sprintf("tests: %d passed, %d failed, %d skipped\n", passed, failed, skipped)
cat("\n", line, sep = "")
writeLines(line, file.path(lib, "test-summary.txt"), sep = "")
quit(status = if (failed > 0) 1L else 0L)
