# Builds the vignettes into a cache directory and installs them into the
# package installed in the given library, so that vignette("mirvane") works
# after `make install`. Usage: Rscript tools/install-vignette.R LIB CACHE [build]
# Without "build" the cached outputs are only copied.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
cache <- args[2]
build <- "build" %in% args
.libPaths(c(lib, .libPaths()))
sources <- list.files("vignettes", pattern = "[.]Rmd$", full.names = TRUE)
dir.create(cache, showWarnings = FALSE, recursive = TRUE)
if (build) {
  if (!requireNamespace("knitr", quietly = TRUE) || !requireNamespace("markdown", quietly = TRUE)) {
    message("knitr or markdown is missing: the vignette is not installed.")
    quit(status = 0)
  }
  work <- tempfile("vignettes")
  dir.create(work)
  file.copy(sources, work)
  for (src in file.path(work, basename(sources))) {
    outputs <- tools::buildVignette(src, dir = work, tangle = TRUE, quiet = TRUE)
    file.copy(c(src, file.path(work, basename(outputs))), cache, overwrite = TRUE)
  }
  unlink(work, recursive = TRUE)
}
doc <- file.path(lib, "mirvane", "doc")
dir.create(doc, showWarnings = FALSE)
index <- do.call(rbind, lapply(sources, function(src) {
  stem <- tools::file_path_sans_ext(basename(src))
  lines <- readLines(src, warn = FALSE)
  entry <- sub(".*\\\\VignetteIndexEntry\\{(.*)\\}.*", "\\1",
               grep("VignetteIndexEntry", lines, value = TRUE)[1])
  file.copy(file.path(cache, paste0(stem, c(".Rmd", ".html", ".R"))), doc, overwrite = TRUE)
  data.frame(File = basename(src), Title = entry, PDF = paste0(stem, ".html"),
             R = paste0(stem, ".R"), stringsAsFactors = FALSE)
}))
index$Depends <- I(rep(list(character(0)), nrow(index)))
index$Keywords <- I(rep(list(character(0)), nrow(index)))
saveRDS(index, file.path(lib, "mirvane", "Meta", "vignette.rds"))
