# get_taker: rows taking each listed combination and the values on those rows.

takers_tree <- data.frame(depth = c(1L, 2L, 2L, 1L))  # node 0 has the children 1 and 2

takers_df <- function() {
  df <- data.frame(y = c(1, 0, 1), who = c(7L, 7L, 5L), hadm = c(30, 10, 20))
  df$nodes <- list(1L, c(2L, 3L), 3L)
  df
}

run_taker <- function(combos, df = takers_df(), takers = "who", hadm = "hadm",
                      tree = takers_tree) {
  get_taker(combos, df, "nodes", "y", takers, hadm, tree, "depth", NULL, NULL)
}

test_that("rows take a combination through its nodes or their descendants", {
  combos <- list(first = 0L, c(0, 3), integer(0), 2L, c(1L, 3L), 3L)
  res <- run_taker(combos)
  expect_named(res, c("cocktail_list", "Takers_set", "hadm_set", "idx_set"))
  expect_identical(res$cocktail_list, combos)
  expect_identical(res$idx_set, list(1:2, 2L, 1:3, 2L, integer(0), 2:3))
  expect_identical(res$Takers_set, list(7L, 7L, c(5L, 7L), 7L, integer(0), c(5L, 7L)))
  expect_identical(res$hadm_set, list(c(10L, 30L), 10L, c(10L, 20L, 30L), 10L, integer(0),
                                      c(10L, 20L)))
  expect_null(names(res$idx_set))
  expect_identical(run_taker(list())$idx_set, list())
})

test_that("a row with no nodes takes only the empty combination", {
  df <- takers_df()
  df$nodes <- list(integer(0), 1L, integer(0))
  expect_identical(run_taker(list(1L, integer(0), c(1L, 1L)), df)$idx_set,
                   list(2L, 1:3, 2L))
})

test_that("takers agree with a brute-force reading of the coverage rule", {
  set.seed(11)
  depth <- c(1L, 2L, 3L, 3L, 2L, 1L, 2L, 2L, 3L, 1L)
  n <- length(depth)
  upper <- vapply(seq_len(n), function(i) {
    j <- i
    while (j < n && depth[j + 1] > depth[i]) j <- j + 1
    j - 1L
  }, 0)
  rows <- replicate(40, sample(0:(n - 1), sample(0:3, 1)), simplify = FALSE)
  combos <- replicate(25, sample(0:(n - 1), sample(0:3, 1)), simplify = FALSE)
  df <- data.frame(y = rbinom(40, 1, 0.5), who = sample(1:6, 40, TRUE), hadm = 40:1)
  df$nodes <- vapply(rows, paste, "", collapse = ",")
  res <- get_taker(combos, df, "nodes", "y", "who", "hadm", data.frame(d = depth), 1L, NULL, NULL)
  takes <- function(row, comb) all(vapply(comb, function(c) any(row >= c & row <= upper[c + 1]), TRUE))
  for (k in seq_along(combos)) {
    idx <- which(vapply(rows, takes, TRUE, comb = combos[[k]]))
    expect_identical(res$idx_set[[k]], idx)
    expect_identical(res$Takers_set[[k]], sort(unique(df$who[idx])))
    expect_identical(res$hadm_set[[k]], sort(unique(df$hadm[idx])))
  }
})

test_that("combination nodes outside the tree are refused with their list position", {
  for (node in c(-1L, 4L, NA_integer_)) {
    expect_error(run_taker(list(0L, c(1L, node))),
                 sprintf("cocktail_list[[2]] holds %s, which is not a node of the tree (0-based node indices 0 to 3).",
                         if (is.na(node)) "NA" else node),
                 fixed = TRUE, class = "Rcpp::exception")
  }
  expect_error(run_taker(list("a")),
               "Not compatible with requested type: [type=character; target=integer].", fixed = TRUE)
})

test_that("value columns are chosen by name only, takers before hadm before the table", {
  expect_error(run_taker(list(0L), takers = 2),
               "Expecting a single string value: [type=double; extent=1].", fixed = TRUE)
  expect_error(run_taker(list(0L), takers = c("who", "hadm")),
               "Expecting a single string value: [type=character; extent=2].", fixed = TRUE)
  expect_error(run_taker(list(0L), takers = "nope", hadm = "gone"),
               "Index out of bounds: [index='nope'].", fixed = TRUE)
  expect_error(run_taker(list(0L), hadm = "gone"), "Index out of bounds: [index='gone'].",
               fixed = TRUE)
  df <- takers_df()
  df$nodes <- factor(c("1", "2", "3"))
  expect_error(run_taker(list(0L), df, hadm = "gone"), "Index out of bounds: [index='gone'].",
               fixed = TRUE)
  expect_error(run_taker(list(0L), df), "Node column must be one of:", fixed = TRUE)
  df <- takers_df()
  df$who <- c("a", "b", "c")
  expect_error(run_taker(list(0L), df),
               "Not compatible with requested type: [type=character; target=integer].", fixed = TRUE)
})

test_that("value columns shorter than the table are refused, never read past", {
  df <- takers_df()
  posing <- function(who, hadm) {
    structure(list(y = df$y, who = who, hadm = hadm, nodes = df$nodes),
              class = "data.frame", row.names = 1:3)
  }
  expect_error(run_taker(list(0L), posing(7L, df$hadm)),
               "takers_column has fewer values than the patient table has rows", fixed = TRUE)
  expect_error(run_taker(list(0L), posing(df$who, c(1, 2))),
               "hadm_column has fewer values than the patient table has rows", fixed = TRUE)
})

test_that("tree errors come first", {
  expect_error(run_taker(list(0L), tree = data.frame(depth = c(1L, 3L))),
               "The son of a node must be in the next depth of the tree.", fixed = TRUE)
})
