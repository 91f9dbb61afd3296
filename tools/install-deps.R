# Installs the R packages that building and testing mirvane need, when missing.
# With the argument "document", also roxygen2.
args <- commandArgs(trailingOnly = TRUE)
needed <- c("Rcpp", "testthat", "survival")
# Chains, runs and outcome scans spread over future plans, with progressr
# progress and coda diagnostics.
needed <- c(needed, "future", "future.apply", "progressr", "coda")
# The fuzz test runs hostile calls in child processes driven by processx; the
# vignette is knitted by make install too.
needed <- c(needed, "processx", "knitr", "markdown")
if ("document" %in% args) needed <- c(needed, "roxygen2")
have <- rownames(installed.packages())
missing <- setdiff(needed, have)
if (length(missing) > 0) {
  message("Installing missing R packages: ", paste(missing, collapse = ", "))
  # The repositories R is configured with; the first mirror of R's own list
  # only when none is set.
  repos <- getOption("repos")
  if (length(repos) == 0 || any(repos == "@CRAN@")) {
    chooseCRANmirror(ind = 1)
  }
  install.packages(missing, Ncpus = 2L, quiet = TRUE)
  still <- setdiff(needed, rownames(installed.packages()))
  if (length(still) > 0) stop("Could not install: ", paste(still, collapse = ", "))
}
