# Installs the R packages that building and testing mirvane need, when missing.
# With the argument "check", also those that R CMD check needs (the vignette
# is built with knitr and markdown).
args <- commandArgs(trailingOnly = TRUE)
needed <- c("Rcpp", "testthat", "survival")
if ("check" %in% args) needed <- c(needed, "knitr", "markdown")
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
