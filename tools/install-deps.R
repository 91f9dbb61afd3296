# Installs the R packages that building and testing mirvane need, when missing.
# With the argument "document", also roxygen2; with "cpp", the Debian packages
# of the core's C++ tests (Catch2 and the standalone R math library), through
# apt-get when running as root.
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

if ("cpp" %in% args) {
  # Each package and the file that shows it is installed.
  debian <- c(catch2 = "/usr/include/catch2/catch.hpp", "r-mathlib" = "/usr/include/Rmath.h")
  absent <- names(debian)[!file.exists(debian)]
  if (length(absent) > 0) {
    command <- paste("apt-get install -y", paste(absent, collapse = " "))
    is_root <- identical(unname(Sys.info()["effective_user"]), "root")
    if (!is_root || Sys.which("apt-get") == "") {
      stop("The C++ tests need the Debian packages ", paste(absent, collapse = ", "),
           "; install them as root with: ", command, call. = FALSE)
    }
    message("Installing missing Debian packages: ", paste(absent, collapse = ", "))
    status <- system(paste("apt-get update -qq &&", command, "> /dev/null"))
    if (status != 0 || !all(file.exists(debian))) {
      stop("Could not install the Debian packages: ", command, call. = FALSE)
    }
  }
}
