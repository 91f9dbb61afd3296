# Real-data tests read data sets that CRAN packages ship. `make deps` installs
# those packages and the Makefile sets MIRVANE_REQUIRE_TEST_DATA, so under
# `make test` a missing one fails the test with the reason; elsewhere (R CMD
# check on a machine without them) the test is skipped.
need_data_package <- function(package) {
  if (requireNamespace(package, quietly = TRUE)) return(invisible(TRUE))
  if (nzchar(Sys.getenv("MIRVANE_REQUIRE_TEST_DATA"))) {
    stop(sprintf(paste0("this real-data test needs the package `%s`, which ships its data; ",
                        "`make deps` installs it into the project's library (see README)."),
                 package), call. = FALSE)
  }
  testthat::skip(sprintf("`%s` (the data set's package) is not installed", package))
}

# arules' Groceries as a patient table: one row per basket, the items under
# their two category levels, the outcome "whole milk" taken out of the items.
groceries_table <- function() {
  need_data_package("arules")
  env <- new.env()
  utils::data("Groceries", package = "arules", envir = env)
  groceries <- env$Groceries
  info <- methods::slot(groceries, "itemInfo")
  tree <- tree_from_levels(info, c("level1", "level2", "labels"))
  items <- methods::slot(groceries, "data") # items x baskets, logical sparse
  basket_items <- split(items@i + 1L, rep(seq_len(ncol(items)), diff(items@p)))
  paths <- paste(info$level1, info$level2, info$labels, sep = "/")
  milk <- match("whole milk", info$labels)
  baskets <- data.frame(outcome = vapply(seq_len(ncol(items)), function(b) {
    as.integer(milk %in% basket_items[[as.character(b)]])
  }, integer(1)))
  baskets$nodes <- codes_to_nodes(lapply(seq_len(ncol(items)), function(b) {
    paths[setdiff(basket_items[[as.character(b)]], milk)]
  }), tree)
  list(transactions = groceries, baskets = baskets, tree = tree, milk = milk)
}
