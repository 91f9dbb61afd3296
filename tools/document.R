# Regenerates man/ and NAMESPACE from the roxygen comments in R/.
# The code is sourced (no compilation) with the data sets loaded beside it.
load_sources <- function(path) {
  env <- new.env(parent = globalenv())
  for (f in list.files(file.path(path, "R"), pattern = "[.]R$", full.names = TRUE)) {
    sys.source(f, envir = env)
  }
  for (f in list.files(file.path(path, "data"), pattern = "[.]rda$", full.names = TRUE)) {
    load(f, envir = env)
  }
  env
}
roxygen2::roxygenise(load_code = load_sources)
