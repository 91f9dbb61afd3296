# Patient tables built through the patient-data handle routines.

tree_12321 <- function() test_create_tree_constructor2(c(1L, 2L, 3L, 2L, 1L))

make_table <- function(nodes, target = rep(0, length(nodes)), kind = c("int", "double"),
                       tree = tree_12321()) {
  df <- data.frame(target = target)
  df$nodes <- nodes
  create <- if (match.arg(kind) == "int") test_create_patient_data_int else test_create_patient_data_double
  create(df, "nodes", "target", tree)
}

all_nodes <- function(h) {
  lapply(seq_len(test_patient_data_size(h)) - 1L, function(i) test_patient_data_get_nodes(h, i))
}

test_that("character node cells are split at commas, trimmed and parsed like stoi", {
  expect_warning(
    h <- make_table(c("1, 2", " 3 ", "", "4,x,5")),
    "Could not parse node value: x", fixed = TRUE
  )
  expect_identical(all_nodes(h), list(c(1L, 2L), 3L, integer(0), c(4L, 5L)))

  expect_no_warning(h <- make_table(c("7;8", "1,,2,", "\t-3 ,12abc, 2.7\r\n", "2,2")))
  expect_identical(all_nodes(h), list(7L, c(1L, 2L), c(-3L, 12L, 2L), c(2L, 2L)))
})

test_that("unparsable tokens warn once each and the row keeps its other values", {
  warnings <- character(0)
  h <- withCallingHandlers(
    make_table(c("1, abc ,99999999999", NA)),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  expect_identical(warnings, c("Could not parse node value: abc",
                               "Could not parse node value: 99999999999",
                               "Could not parse node value: NA"))
  expect_identical(all_nodes(h), list(1L, integer(0)))
})

test_that("a parse warning promoted to an error fails the call cleanly", {
  withr_warn <- options(warn = 2)
  on.exit(options(withr_warn))
  expect_error(make_table(c("1", "x")), "Could not parse node value: x", fixed = TRUE)
})

test_that("list node cells of integers and doubles are truncated like R does", {
  h <- make_table(list(c(1.9, 2), 3L, c(-0.5, NA), integer(0)))
  expect_identical(all_nodes(h), list(c(1L, 2L), 3L, c(0L, NA), integer(0)))
  expect_warning(h <- make_table(list(c(1, 3e9))), "NAs introduced by coercion to integer range",
                 fixed = TRUE)
  expect_identical(test_patient_data_get_nodes(h, 0L), c(1L, NA))
})

test_that("bad node columns are refused with their messages", {
  expect_error(make_table(list(1L, "a", 2)),
               "List elements must be integer or numeric vectors at row 2", fixed = TRUE)
  expect_error(make_table(list(1L, 2L, TRUE)),
               "List elements must be integer or numeric vectors at row 3", fixed = TRUE)
  node_message <- paste0(
    "Node column must be one of:\n",
    "  1. List of integer vectors: list(c(1,2), c(3), c(4,5))\n",
    "  2. Character vector with comma-separated values: c('1,2', '3', '4,5')\n"
  )
  err <- expect_error(make_table(factor(c("1", "2"))), class = "Rcpp::exception")
  expect_identical(conditionMessage(err), node_message)
  expect_error(make_table(c(1L, 2L)), node_message, fixed = TRUE)
})

test_that("targets are read as ints or doubles and keep their row", {
  h <- make_table(c("1", "2"), target = c(0, 1))
  expect_identical(test_patient_data_get_target(h, 0L), 0L)
  expect_identical(test_patient_data_get_target(h, 1L), 1L)

  h <- make_table(c("1", "2", "3"), target = c(2.5, NA, -1), kind = "double")
  expect_identical(vapply(0:2, function(i) test_patient_data_get_target_double(h, i), 0),
                   c(2.5, NA, -1))
  h <- make_table(c("1", "2"), target = c(TRUE, FALSE), kind = "double")
  expect_identical(test_patient_data_get_target_double(h, 0L), 1)

  expect_error(make_table(c("1", "2"), target = c("a", "b")),
               "Not compatible with requested type: [type=character; target=integer].", fixed = TRUE)
  expect_error(make_table(c("1", "2"), target = c("a", "b"), kind = "double"),
               "Not compatible with requested type: [type=character; target=double].", fixed = TRUE)
})

test_that("an empty data frame is refused", {
  df <- data.frame(target = numeric(0), nodes = character(0))
  expect_error(test_create_patient_data_int(df, "nodes", "target", tree_12321()),
               "DataFrame is empty", fixed = TRUE)
})

test_that("row getters check the row, negative rows included", {
  h <- make_table(c("0", "1", "2"), target = c(0, 1, 0))
  d <- make_table(c("0", "1", "2"), target = c(0.5, 1, 0), kind = "double")
  expect_identical(test_patient_data_size(h), 3L)
  expect_identical(test_patient_data_size(d), 3L)
  for (row in c(3L, -1L, .Machine$integer.max)) {
    expect_error(test_patient_data_get_nodes(h, row), "Patient index out of bounds", fixed = TRUE)
    expect_error(test_patient_data_get_nodes(d, row), "Patient index out of bounds", fixed = TRUE)
    expect_error(test_patient_data_get_target(h, row), "Patient index out of bounds", fixed = TRUE)
    expect_error(test_patient_data_get_target_double(d, row), "Patient index out of bounds",
                 fixed = TRUE)
    expect_false(test_patient_data_has_combination(h, row, integer(0)))
  }
})

test_that("a row has a combination through the node itself or a descendant", {
  # upper bounds of the tree 1,2,3,2,1 are 3, 2, 2, 3, 4
  h <- make_table(c("2", "", "3,4", "1"), kind = "double", target = c(0.1, 2, 3, 4))
  has <- function(row, comb) test_patient_data_has_combination(h, row, comb)
  expect_true(has(0L, 0L))
  expect_true(has(0L, 1L))
  expect_true(has(0L, 2L))
  expect_false(has(0L, 3L))
  expect_true(has(2L, c(0L, 4L)))
  expect_false(has(2L, c(1L, 4L)))
  expect_true(has(3L, c(1L, 0L, 1L)))
  for (row in 0:3) expect_true(has(row, integer(0)))
  expect_false(has(1L, 4L))
  expect_false(has(4L, 0L))
})

test_that("combination nodes outside the tree are refused, never read", {
  h <- make_table(c("2", "4"))
  for (node in c(5L, -1L, NA_integer_)) {
    expect_error(test_patient_data_has_combination(h, 0L, c(0L, node)),
                 "is not a node of the tree", class = "Rcpp::exception")
  }
})

test_that("the patient-data handle keeps its tree alive", {
  h <- make_table(c("2", "4"))
  gc(full = TRUE)
  expect_true(test_patient_data_has_combination(h, 0L, 0L))
  expect_false(test_patient_data_has_combination(h, 1L, 0L))
})

test_that("handles of the wrong kind, non-handles and dead handles are refused", {
  tree <- tree_12321()
  h <- make_table(c("1", "2"), tree = tree)
  d <- make_table(c("1", "2"), kind = "double", tree = tree)
  expect_error(test_patient_data_size(tree), "patient-data handle", class = "Rcpp::exception")
  expect_error(test_patient_data_get_nodes(tree, 0L), "patient-data handle")
  expect_error(test_patient_data_has_combination(tree, 0L, 0L), "patient-data handle")
  expect_error(test_patient_data_get_target(d, 0L), "integer-target patient-data handle")
  expect_error(test_patient_data_get_target_double(h, 0L), "double-target patient-data handle")
  expect_error(test_patient_data_get_target(tree, 0L), "integer-target patient-data handle")
  expect_error(test_create_patient_data_int(data.frame(t = 1, n = "1"), "n", "t", h),
               "tree handle")
  expect_error(test_tree_info(h), "tree handle")

  expect_error(test_patient_data_size(1), "Expecting an external pointer: [type=double].",
               fixed = TRUE, class = "Rcpp::not_compatible")
  dead <- unserialize(serialize(h, NULL))
  expect_error(test_patient_data_size(dead), "external pointer is not valid", fixed = TRUE)
  dead_tree <- unserialize(serialize(tree, NULL))
  expect_error(test_create_patient_data_double(data.frame(t = 1, n = "1"), "n", "t", dead_tree),
               "external pointer is not valid", fixed = TRUE)
})
