# Shared decoders: column selection, integer coercion and the target type,
# exercised through the routines that use them.

decoder_tree <- function() test_create_tree_constructor2(c(1L, 2L, 2L, 1L))
decoder_df <- function() data.frame(a = c(0, 1, 1), b = c("1", "2", "3"), c = c(1L, 0L, 1L))

test_that("target and id columns are chosen by name or 1-based position", {
  tree <- decoder_tree()
  df <- decoder_df()
  for (target in list("c", 3L, 3.9)) {
    h <- test_create_patient_data_int(df, "b", target, tree)
    expect_identical(test_patient_data_get_target(h, 0L), 1L)
  }
  # first exact match among duplicated names; no partial matching
  dup <- data.frame(x = c(0, 1), x = c(1, 1), n = c("1", "2"), check.names = FALSE)
  h <- test_create_patient_data_int(dup, "n", "x", tree)
  expect_identical(test_patient_data_get_target(h, 1L), 1L)
  expect_identical(test_patient_data_get_target(h, 0L), 0L)
  expect_error(test_create_patient_data_int(df, "b", "cc", tree),
               "Index out of bounds: [index='cc'].", fixed = TRUE,
               class = "Rcpp::index_out_of_bounds")
  expect_error(test_create_patient_data_int(df, "b", "", tree),
               "Index out of bounds: [index=''].", fixed = TRUE)
})

test_that("target selectors of other types are refused; the node selector is read as an int", {
  tree <- decoder_tree()
  df <- decoder_df()
  for (target in list(TRUE, list(1), NULL)) {
    expect_error(test_create_patient_data_int(df, "b", target, tree),
                 "Column must be specified as a string or integer", fixed = TRUE,
                 class = "Rcpp::exception")
  }
  # a logical node selector is read as the position 1; column a is then no node column
  expect_error(test_create_patient_data_int(df, TRUE, "c", tree), "Node column must be one of:",
               fixed = TRUE)
  h <- test_create_patient_data_int(df, 2, "c", tree)
  expect_identical(test_patient_data_get_nodes(h, 2L), 3L)
  expect_error(test_create_patient_data_int(df, c(2, 3), "c", tree),
               "Expecting a single value: [extent=2].", fixed = TRUE)
  expect_error(test_create_patient_data_int(df, NULL, "c", tree),
               "Expecting a single value: [extent=0].", fixed = TRUE)
  expect_error(test_create_patient_data_int(df, character(0), "c", tree), class = "Rcpp::exception")
})

test_that("a position outside the columns warns and then fails without reading", {
  tree <- decoder_tree()
  df <- decoder_df()
  expect_warning(
    expect_error(test_create_patient_data_int(df, "b", 4L, tree), class = "Rcpp::exception"),
    "subscript out of bounds (index 3 >= vector size 3)", fixed = TRUE
  )
  expect_warning(
    expect_error(test_create_patient_data_int(df, 0L, "c", tree), class = "Rcpp::exception"),
    "subscript out of bounds (index -1 >= vector size 3)", fixed = TRUE
  )
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(test_create_patient_data_int(df, "b", 9L, tree), "subscript out of bounds")
})

test_that("a data frame without names cannot be searched by name", {
  df <- unname(decoder_df())
  expect_error(test_create_patient_data_int(df, 2L, "c", decoder_tree()),
               "Object was created without names.", fixed = TRUE,
               class = "Rcpp::index_out_of_bounds")
  h <- test_create_patient_data_int(df, 2L, 3L, decoder_tree())
  expect_identical(test_patient_data_size(h), 3L)
})

taker_call <- function(target_values, target_column = "y") {
  df <- data.frame(y = target_values, t = seq_along(target_values), h = 1L)
  df$nodes <- rep("1", length(target_values))
  get_taker(list(0L), df, "nodes", target_column, "t", "h",
            data.frame(depth = c(1L, 2L, 2L, 1L)), "depth", NULL, NULL)
}

test_that("the target type follows the column's values", {
  # A continuous outcome builds a double table; anything read as integer
  # shows through the integer conversion of a character column.
  for (y in list(c(0, 1, 1, 0), c(0, 1, 2), c(0, 1, NA), c(0.5, 0.5), c(TRUE, FALSE), c(5L, 7L))) {
    expect_identical(taker_call(y)$idx_set, list(seq_along(y)))
  }
  expect_error(taker_call(c("0", "1")),
               "Not compatible with requested type: [type=character; target=integer].", fixed = TRUE)
})

test_that("target selector errors come from the target-type decoder", {
  expect_error(taker_call(c(0, 1), "zz"), "Index out of bounds: [index='zz'].", fixed = TRUE,
               class = "Rcpp::index_out_of_bounds")
  expect_error(taker_call(c(0, 1), c(1, 2)), "Expecting a single value: [extent=2].", fixed = TRUE,
               class = "Rcpp::not_compatible")
  expect_error(taker_call(c(0, 1), list(1)),
               "Not compatible with requested type: [type=list; target=integer].", fixed = TRUE)
  expect_warning(expect_error(taker_call(c(0, 1), 7L)),
                 "subscript out of bounds (index 6 >= vector size 4)", fixed = TRUE)
  expect_identical(taker_call(c(0, 1), 1)$idx_set, list(1:2))
})
