# Installs the R packages that building and testing mirvane need, when missing.
# With the argument "check", also those that R CMD check needs (the vignette
# is built with knitr and markdown); with "document", roxygen2.
args <- commandArgs(trailingOnly = TRUE)
needed <- c("Rcpp", "testthat", "survival")
# Chains, runs and outcome scans spread over future plans, with progressr
# progress and coda diagnostics.
needed <- c(needed, "future", "future.apply", "progressr", "coda")
if ("check" %in% args) needed <- c(needed, "knitr", "markdown")
if ("document" %in% args) needed <- c(needed, "roxygen2")
have <- rownames(installed.packages())
missing <- setdiff(needed, have)
if (length(missing) > 0) {
  message("Installing missing R packages: ", paste(missing, collapse = ", "))
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    repos <- c(CRAN = "https://cloud.r-project.org")
  }
  install.packages(missing, repos = repos, Ncpus = 2L, quiet = TRUE)
  still <- setdiff(needed, rownames(installed.packages()))
  if (length(still) > 0) stop("Could not install: ", paste(still, collapse = ", "))
}
