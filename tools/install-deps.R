# Installs the R packages that building and testing mirvane need, when missing.
needed <- c("Rcpp", "testthat", "survival")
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
