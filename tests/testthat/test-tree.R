tree_info_from_depths <- function(depths) test_tree_info(test_create_tree_constructor2(depths))

test_that("upper bounds and fathers follow the depths", {
  cases <- list(
    list(depths = c(1L, 2L, 3L, 2L, 1L), upper = c(3L, 2L, 2L, 3L, 4L)),
    list(depths = c(1L, 2L, 2L, 3L), upper = c(3L, 1L, 3L, 3L)),
    list(depths = c(1L, 1L, 1L), upper = c(0L, 1L, 2L)),
    list(depths = 1L, upper = 0L),
    list(depths = c(1L, 2L, 3L, 3L, 2L, 1L, 2L), upper = c(4L, 3L, 2L, 3L, 4L, 6L, 6L))
  )
  for (case in cases) {
    info <- tree_info_from_depths(case$depths)
    expect_identical(info$upper_bound, case$upper)
    expect_identical(info$depth, case$depths)
    expect_identical(info$max_depth, max(case$depths))
  }
})

test_that("tree info lists the structure in order", {
  info <- tree_info_from_depths(c(1L, 2L, 2L, 3L))
  expect_named(info, c("max_depth", "has_names", "n_nodes", "depth", "upper_bound"))
  expect_identical(info$max_depth, 3L)
  expect_false(info$has_names)
  expect_identical(info$n_nodes, 4)
  expect_identical(info$upper_bound, c(3L, 1L, 3L, 3L))
})

test_that("upper bounds agree with a brute-force subtree scan on random trees", {
  set.seed(11)
  for (rep in 1:20) {
    depths <- 1L
    for (i in 2:60) depths <- c(depths, sample(seq_len(depths[i - 1] + 1L), 1))
    brute <- vapply(seq_along(depths), function(i) {
      j <- i  # 1-based position of the last node of the subtree
      while (j < length(depths) && depths[j + 1] > depths[i]) j <- j + 1
      as.integer(j - 1L)
    }, integer(1))
    expect_identical(tree_info_from_depths(depths)$upper_bound, brute)
  }
})

test_that("invalid depth vectors are refused with their messages", {
  cases <- list(
    list(c(1L, 2L, 4L), "The son of a node must be in the next depth of the tree."),
    list(c(2L, 3L), "The son of a node must be in the next depth of the tree."),
    list(c(1L, 0L), "Tree depths must be positive integers."),
    list(c(1L, NA), "Tree depths must be positive integers."),
    list(integer(0), "No value in depth vector, the given vector is wrong")
  )
  for (case in cases) {
    err <- caught_error(test_create_tree_constructor2(case[[1]]))
    expect_identical(conditionMessage(err), case[[2]])
    expect_identical(class(err), c("Rcpp::exception", "C++Error", "error", "condition"))
  }
})

test_that("the data-frame constructor selects columns by name or position", {
  df <- data.frame(name = c("A", "A1", "A11", "B"), depth = c(1, 2.9, 3, 1), stringsAsFactors = TRUE)
  info <- test_tree_info(test_create_tree_constructor1(df, "depth", NULL, "name"))
  expect_identical(info$depth, c(1L, 2L, 3L, 1L))
  expect_identical(info$name, c("A", "A1", "A11", "B"))
  expect_true(info$has_names)
  expect_named(info, c("max_depth", "has_names", "n_nodes", "depth", "upper_bound", "name"))

  by_position <- test_tree_info(test_create_tree_constructor1(df, 2L, NULL, 1))
  expect_identical(by_position, info)

  no_names <- test_tree_info(test_create_tree_constructor1(df, 2, NULL, NULL))
  expect_false(no_names$has_names)
  expect_false("name" %in% names(no_names))
})

test_that("a given upper-bound column is kept, but must stay inside the tree", {
  df <- data.frame(depth = c(1L, 2L, 2L), ub = c(2L, 2L, 2L))
  info <- test_tree_info(test_create_tree_constructor1(df, "depth", "ub", NULL))
  expect_identical(info$upper_bound, c(2L, 2L, 2L))

  for (ub in list(c(2L, 1L, 3L), c(2L, 0L, 2L), c(-1L, 1L, 2L), c(NA, 1L, 2L))) {
    df$ub <- ub
    expect_error(test_create_tree_constructor1(df, "depth", "ub", NULL), "Invalid upper bound for tree row")
  }
})

test_that("a list posing as a data frame needs one upper bound and one name per node", {
  posing <- function(...) structure(list(...), class = "data.frame", row.names = 1:3)
  expect_error(test_create_tree_constructor1(posing(depth = c(1L, 2L, 2L), ub = 2L), "depth", "ub", NULL),
               "The upper-bound column must hold one value per node of the tree.", fixed = TRUE)
  expect_error(test_create_tree_constructor1(posing(depth = c(1L, 2L, 2L), name = "a"), "depth", NULL, "name"),
               "There must be as many name nodes as there are nodes in the tree.", fixed = TRUE)
})

test_that("column selection failures are R errors", {
  df <- data.frame(depth = c(1L, 2L), name = c("a", "b"))
  err <- caught_error(test_create_tree_constructor1(df, "missing", NULL, NULL))
  expect_identical(conditionMessage(err), "Index out of bounds: [index='missing'].")
  expect_s3_class(err, "Rcpp::index_out_of_bounds")

  unnamed <- list(c(1L, 2L))
  class(unnamed) <- "data.frame"
  attr(unnamed, "row.names") <- 1:2
  err <- caught_error(test_create_tree_constructor1(unnamed, "depth", NULL, NULL))
  expect_identical(conditionMessage(err), "Object was created without names.")
  expect_s3_class(err, "Rcpp::index_out_of_bounds")

  expect_error(test_create_tree_constructor1(df, TRUE, NULL, NULL),
               "Columns must be index or name of column", fixed = TRUE)
  expect_error(test_create_tree_constructor1(df, "depth", NULL, list(1)),
               "Columns must be index or name of column", fixed = TRUE)
  expect_error(test_create_tree_constructor1(df, character(0), NULL, NULL), "column name")

  for (position in c(3L, 0L, -2L)) {
    expect_warning(
      expect_error(test_create_tree_constructor1(df, position, NULL, NULL), "outside the 2 columns"),
      "subscript out of bounds", fixed = TRUE
    )
  }
  expect_warning(expect_error(test_create_tree_constructor1(df, 3L, NULL, NULL)),
                 "subscript out of bounds (index 2 >= vector size 2)", fixed = TRUE)

  err <- caught_error(test_create_tree_constructor1(df, "name", NULL, NULL))
  expect_identical(conditionMessage(err), "Not compatible with requested type: [type=character; target=integer].")
  expect_s3_class(err, "Rcpp::not_compatible")
  expect_error(test_create_tree_constructor1(df[0, ], "depth", NULL, NULL),
               "No value in depth vector, the given column index might be wrong", fixed = TRUE)
})

test_that("the call frame converts arguments as R does", {
  expect_identical(tree_info_from_depths(c(1, 2.7))$depth, c(1L, 2L))
  expect_identical(tree_info_from_depths(c(TRUE, TRUE))$depth, c(1L, 1L))
  err <- caught_error(test_create_tree_constructor2(c("1", "2")))
  expect_identical(conditionMessage(err), "Not compatible with requested type: [type=character; target=integer].")
  expect_identical(class(err), c("Rcpp::not_compatible", "C++Error", "error", "condition"))

  # A named list of equal-length vectors is taken as a data frame.
  info <- test_tree_info(test_create_tree_constructor1(list(depth = c(1L, 2L)), "depth", NULL, NULL))
  expect_identical(info$upper_bound, c(1L, 1L))
  expect_error(.Call("_mirvane_test_tree_info"), "expecting 1")
})

test_that("tree handles are checked before use", {
  err <- caught_error(test_tree_info(3))
  expect_identical(conditionMessage(err), "Expecting an external pointer: [type=double].")
  expect_s3_class(err, "Rcpp::not_compatible")

  handle <- test_create_tree_constructor2(c(1L, 2L))
  path <- tempfile(fileext = ".rds")
  saveRDS(handle, path)
  expect_error(test_tree_info(readRDS(path)), "external pointer is not valid", fixed = TRUE)
  expect_identical(test_tree_info(handle)$depth, c(1L, 2L))
})
