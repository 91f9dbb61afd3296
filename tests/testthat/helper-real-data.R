# Real data shipped with CRAN packages, as analysts load it.

# arules' Groceries as a patient table: one row per basket, its items as the
# classes of the three-level product hierarchy, and the outcome whether the
# basket holds "bottled beer" (which leaves the classes).
groceries_beer <- function() {
  testthat::skip_if_not_installed("arules")
  groceries <- NULL
  utils::data("Groceries", package = "arules", envir = environment())
  groceries <- get("Groceries", envir = environment())
  info <- groceries@itemInfo
  tree <- tree_from_levels(info, c("level1", "level2", "labels"))
  m <- groceries@data
  items <- lapply(seq_len(ncol(m)), function(j) {
    m@i[seq.int(m@p[j] + 1, length.out = m@p[j + 1] - m@p[j])] + 1L
  })
  beer <- match("bottled beer", info$labels)
  codes <- paste(info$level1, info$level2, info$labels, sep = "/")
  patients <- data.frame(outcome = vapply(items, function(v) as.integer(beer %in% v), 1L))
  patients$nodes <- lapply(items, function(v) match(codes[setdiff(v, beer)], tree$code) - 1L)
  list(patients = patients, tree = tree)
}
