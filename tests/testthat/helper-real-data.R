# Real data shipped with CRAN packages, as analysts load it. `make deps`
# installs those packages and the Makefile sets MIRVANE_REQUIRE_TEST_DATA, so
# under `make test` a missing one fails the test with the reason; elsewhere
# (R CMD check on a machine without them) the test is skipped.
need_data_package <- function(package) {
  if (requireNamespace(package, quietly = TRUE)) return(invisible(TRUE))
  if (nzchar(Sys.getenv("MIRVANE_REQUIRE_TEST_DATA"))) {
    stop(sprintf(paste0("this real-data test needs the package `%s`, which ships its data; ",
                        "`make deps` installs it into the project's library (see README)."),
                 package), call. = FALSE)
  }
  testthat::skip(sprintf("`%s` (the data set's package) is not installed", package))
}

# arules' Groceries as a patient table: one row per basket, its items as the
# classes of the three-level product hierarchy, and the outcome whether the
# basket holds `outcome_item` (which leaves the classes).
groceries_table <- function(outcome_item) {
  need_data_package("arules")
  env <- new.env()
  utils::data("Groceries", package = "arules", envir = env)
  groceries <- env$Groceries
  info <- groceries@itemInfo
  tree <- tree_from_levels(info, c("level1", "level2", "labels"))
  m <- groceries@data
  items <- lapply(seq_len(ncol(m)), function(j) {
    m@i[seq.int(m@p[j] + 1, length.out = m@p[j + 1] - m@p[j])] + 1L
  })
  item <- match(outcome_item, info$labels)
  codes <- paste(info$level1, info$level2, info$labels, sep = "/")
  patients <- data.frame(outcome = vapply(items, function(v) as.integer(item %in% v), 1L))
  patients$nodes <- lapply(items, function(v) match(codes[setdiff(v, item)], tree$code) - 1L)
  list(transactions = groceries, patients = patients, tree = tree, item = item)
}

groceries_beer <- function() groceries_table("bottled beer")
