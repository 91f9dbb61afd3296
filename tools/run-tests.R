# Runs the testthat suite against the copy of mirvane installed in the given
# library; a second argument keeps only the test files whose names match it.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) > 0) args[[1]] else ".Rlib")
filter <- if (length(args) > 1 && nzchar(args[[2]])) args[[2]] else NULL
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))

results <- testthat::test_dir(
  "tests/testthat",
  package = "mirvane",
  load_package = "installed",
  filter = filter,
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)
# Counted in expectations, as testthat's own summary counts them; an error
# that ends a test block is one failed expectation.
kinds <- unlist(lapply(results, function(block) {
  vapply(block$results, function(e) {
    if (inherits(e, "expectation_success")) "passed"
    else if (inherits(e, "expectation_skip")) "skipped"
    else if (inherits(e, "expectation_warning")) "warning"
    else "failed"
  }, "")
}))
count <- function(kind) sum(kinds == kind)
passed <- count("passed")
failed <- count("failed")
skipped <- count("skipped")
line <- sprintf("expectations: %d passed, %d failed, %d skipped\n", passed, failed, skipped)
cat("\n", line, sep = "")
writeLines(line, file.path(lib, "test-summary.txt"), sep = "")
quit(status = if (failed > 0) 1L else 0L)
