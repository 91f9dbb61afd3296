# Installs the R packages that building and testing mirvane need into the
# project's own library (the first argument), when they are missing or older
# than DESCRIPTION asks. Only packages that R cannot already load from its
# restricted library path (see tools/r-env.mk) are installed, so what a fresh
# machine lacks is exactly what this step adds.
#
# Further arguments:
#   document  also roxygen2
#   cpp       the Debian packages of the core's C++ tests (Catch2 and the
#             standalone R math library), through apt-get when running as root
#   ccache    Debian's ccache for the compiles, when root and apt-get is there
#   versions  print R's version and those of the packages the tests compare
#             against, then stop
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) > 0) args[[1]] else ".Rdeps"
modes <- args[-1]
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
lib <- normalizePath(lib)
.libPaths(c(lib, .libPaths()))

# Package requirements of one field of a DESCRIPTION (read.dcf()): a named
# vector of minimum versions ("" when any version will do).
requirements <- function(description, field) {
  if (!field %in% colnames(description) || is.na(description[1, field])) return(character(0))
  entries <- trimws(strsplit(gsub("\\s+", " ", description[1, field]), ",")[[1]])
  entries <- entries[nzchar(entries)]
  name <- sub("^([A-Za-z0-9.]+).*$", "\\1", entries)
  version <- ifelse(grepl(">=", entries), sub("^.*>=\\s*([^) ]+).*$", "\\1", entries), "")
  keep <- !name %in% c("R", rownames(utils::installed.packages(priority = "base")))
  stats::setNames(version[keep], name[keep])
}
description <- read.dcf("DESCRIPTION")
needed <- c(requirements(description, "Imports"), requirements(description, "LinkingTo"),
            requirements(description, "Suggests"))
needed <- needed[!duplicated(names(needed))]
if ("document" %in% modes) needed <- c(needed, roxygen2 = "")

installed_version <- function(package) {
  path <- find.package(package, quiet = TRUE)
  if (length(path) == 0) return(NA_character_)
  as.character(utils::packageDescription(package, lib.loc = dirname(path[1]))$Version)
}

if ("versions" %in% modes) {
  shown <- c("survival", "Matrix", "openEBGM", "arules", "testthat", "Rcpp", "DBI", "RSQLite")
  cat(R.version.string, "\n", sep = "")
  cat(paste0(shown, " ", vapply(shown, function(p) {
    v <- installed_version(p)
    if (is.na(v)) "(not installed)" else v
  }, "")), sep = "\n")
  cat("library path: ", paste(.libPaths(), collapse = ":"), "\n", sep = "")
  quit(status = 0)
}

too_old <- function(package, minimum) {
  have <- installed_version(package)
  is.na(have) || (nzchar(minimum) && package_version(have) < package_version(minimum))
}

# The repositories R is configured with; the first mirror of R's own list
# only when none is set.
repos <- getOption("repos")
if (length(repos) == 0 || any(repos == "@CRAN@")) {
  chooseCRANmirror(ind = 1)
  repos <- getOption("repos")
}
options(Ncpus = 2L)
# fs (under testthat, where the distribution does not supply testthat) builds
# its bundled libuv rather than asking for the system's development files.
Sys.setenv(USE_BUNDLED_LIBUV = "1")

# A package whose current release asks for a newer R than this one: the
# newest archived release that fits, found through the version history the
# current release ships (its NEWS file) and the repository's archive.
install_archived <- function(package) {
  base <- contrib.url(repos[1], type = "source")
  current <- available.packages(contriburl = base, filters = list())
  if (!package %in% rownames(current)) stop("`", package, "` is not in the repository")
  tmp <- tempfile("archive-")
  dir.create(tmp)
  on.exit(unlink(tmp, recursive = TRUE))
  fetch <- function(path) {
    file <- file.path(tmp, basename(path))
    ok <- tryCatch({
      suppressWarnings(utils::download.file(paste0(base, "/", path), file, quiet = TRUE))
      TRUE
    }, error = function(e) FALSE)
    if (ok && file.exists(file)) file else NULL
  }
  latest <- fetch(sprintf("%s_%s.tar.gz", package, current[package, "Version"]))
  if (is.null(latest)) stop("cannot download the current release of `", package, "`")
  utils::untar(latest, files = sprintf("%s/NEWS.md", package), exdir = tmp)
  news <- readLines(file.path(tmp, package, "NEWS.md"), warn = FALSE)
  versions <- unique(sub(sprintf("^# %s ([0-9.-]+).*$", package), "\\1",
                         grep(sprintf("^# %s [0-9]", package), news, value = TRUE)))
  for (version in versions) {
    file <- fetch(sprintf("Archive/%s/%s_%s.tar.gz", package, package, version))
    if (is.null(file)) next
    utils::untar(file, files = sprintf("%s/DESCRIPTION", package), exdir = tmp)
    archived <- read.dcf(file.path(tmp, package, "DESCRIPTION"))
    depends <- if ("Depends" %in% colnames(archived)) archived[1, "Depends"] else ""
    r_min <- regmatches(depends, regexpr("R \\(>= *[0-9.]+", depends))
    if (length(r_min) == 1 &&
        getRversion() < package_version(sub("R \\(>= *", "", r_min))) next
    message("Installing ", package, " ", version, " (the newest release for R ", getRversion(), ")")
    deps <- c(requirements(archived, "Depends"), requirements(archived, "Imports"))
    missing_deps <- names(deps)[mapply(too_old, names(deps), deps)]
    if (length(missing_deps) > 0) utils::install.packages(missing_deps, lib = lib, quiet = TRUE)
    utils::install.packages(file, lib = lib, repos = NULL, type = "source", quiet = TRUE)
    return(invisible(version))
  }
  stop("no release of `", package, "` for R ", getRversion(), " could be downloaded")
}

missing <- names(needed)[mapply(too_old, names(needed), needed)]
if (length(missing) > 0) {
  current <- available.packages(filters = c("R_version", "OS_type", "duplicates"))
  archived <- setdiff(missing, rownames(current))
  fresh <- setdiff(missing, archived)
  if (length(fresh) > 0) {
    message("Installing R packages into ", lib, ": ", paste(fresh, collapse = ", "))
    utils::install.packages(fresh, lib = lib, quiet = TRUE)
  }
  for (package in archived) install_archived(package)
  still <- names(needed)[mapply(too_old, names(needed), needed)]
  if (length(still) > 0) stop("Could not install: ", paste(still, collapse = ", "))
}

is_root <- identical(unname(Sys.info()["effective_user"]), "root")
apt_install <- function(packages, required) {
  command <- paste("apt-get install -y -qq", paste(packages, collapse = " "))
  if (!is_root || Sys.which("apt-get") == "") {
    if (!required) return(invisible(FALSE))
    stop("Needs the Debian packages ", paste(packages, collapse = ", "),
         "; install them as root with: ", command, call. = FALSE)
  }
  message("Installing missing Debian packages: ", paste(packages, collapse = ", "))
  status <- system(paste("apt-get update -qq &&", command, "> /dev/null"))
  if (status != 0 && required) stop("Could not install the Debian packages: ", command, call. = FALSE)
  invisible(status == 0)
}

if ("cpp" %in% modes) {
  # Each package and the file that shows it is installed.
  debian <- c(catch2 = "/usr/include/catch2/catch.hpp", "r-mathlib" = "/usr/include/Rmath.h")
  absent <- names(debian)[!file.exists(debian)]
  if (length(absent) > 0) {
    apt_install(absent, required = TRUE)
    if (!all(file.exists(debian))) stop("Could not install the Debian packages: ",
                                         paste(absent, collapse = " "), call. = FALSE)
  }
}

if ("ccache" %in% modes && Sys.which("ccache") == "") apt_install("ccache", required = FALSE)
