# Tree of the worked examples: depths 1, 2, 3, 3, 2, 1, 2 (nodes 0 .. 6,
# fathers -1, 0, 1, 1, 0, -1, 5, maximum depth 3).
dis_tree <- data.frame(depth = c(1L, 2L, 3L, 3L, 2L, 1L, 2L))
dis_patients <- local({
  pd <- data.frame(target = c(0L, 1L, 1L))
  pd$nodes <- list(c(0L, 6L), 2L, integer(0))
  pd
})

dissimilarity <- function(combos, patients = dis_patients, tree = dis_tree) {
  get_dissimilarity_of_list(combos, patients, "nodes", "target", tree, "depth", NULL, NULL,
                            "hypergeometric")
}

# Distance between two 0-based combinations through the routine.
pair_distance <- function(a, b) {
  m <- dissimilarity(list(a + 1L, b + 1L))
  expect_equal(m[1, 2], m[2, 1])
  m[1, 2]
}

test_that("the worked distances of the example tree", {
  cases <- list(
    list(c(2), c(3), 1 / 3),       # siblings at depth 3
    list(c(1), c(2), 1 / 3),       # father and child
    list(c(2), c(4), 2 / 3),       # common ancestor at depth 1
    list(c(2), c(6), 1),           # different top-level nodes
    list(c(0), c(5), 1 / 3),       # two top-level nodes
    list(c(2, 6), c(3), 5 / 9),    # one node unmatched
    list(c(3), c(2, 6), 5 / 9),
    # Node 0 meets node 4 (visited first) at level 2, not node 2: 5/9, not 7/9.
    list(c(0), c(2, 4), 5 / 9),
    list(c(2, 4), c(0), 5 / 9),
    # Matching ends at the root level with an unmatched node left over.
    list(c(2, 4), c(5), 7 / 9),
    list(c(2, 6), c(2, 6), 0)
  )
  for (case in cases) {
    expect_equal(pair_distance(case[[1]], case[[2]]), case[[3]],
                 info = paste(deparse(case[[1]]), deparse(case[[2]])))
  }
})

test_that("the matrix is symmetric with a zero diagonal and keeps list order", {
  m <- dissimilarity(list(3L, 4L, 5L, c(3L, 7L)))
  expect_equal(dim(m), c(4L, 4L))
  expect_null(dimnames(m))
  expect_equal(diag(m), rep(0, 4))
  expect_equal(m, t(m))
  expect_equal(m[1, 2], 1 / 3)
  expect_equal(m[1, 3], 2 / 3)
  expect_equal(m[2, 4], 5 / 9)
})

test_that("empty and one-element lists give 0 x 0 and 1 x 1 matrices", {
  m0 <- dissimilarity(list())
  expect_true(is.matrix(m0))
  expect_equal(dim(m0), c(0L, 0L))
  expect_equal(dissimilarity(list(c(3, 5))), matrix(0, 1, 1))
})

test_that("invalid elements are skipped with a console line; bad elements fail", {
  out <- capture.output(m <- dissimilarity(list(c(1L, 2L), 3L, c(8L), 4L, c(3L, 3L), NA)))
  expect_equal(out, c(
    "Warning: Seed individual at index 0 is invalid and was skipped.",
    "Warning: Seed individual at index 2 is invalid and was skipped.",
    "Warning: Seed individual at index 4 is invalid and was skipped.",
    "Warning: Seed individual at index 5 is invalid and was skipped."
  ))
  expect_equal(m, matrix(c(0, 1 / 3, 1 / 3, 0), 2, 2))
  expect_error(dissimilarity(list(1L, integer(0))),
               "Cannot create a solution from an empty vector", fixed = TRUE)
  expect_error(dissimilarity(list(1L, "a")),
               "Not compatible with requested type: [type=character; target=integer].",
               fixed = TRUE)
  # Doubles are truncated to rows before validation.
  expect_equal(dissimilarity(list(3.9, 4.2))[1, 2], 1 / 3)
})

test_that("a continuous target builds the table of the other type with the same result", {
  pd <- dis_patients
  pd$target <- c(0.5, 2, 3)
  expect_equal(dissimilarity(list(5L, c(2L, 6L)), patients = pd),
               dissimilarity(list(5L, c(2L, 6L))))
  expect_error(dissimilarity(list(1L), tree = dis_tree[0, , drop = FALSE]),
               "No value in depth vector", fixed = TRUE)
})

# Greedy matching written from the definition, on ancestor paths.
ref_paths <- function(depth) {
  n <- length(depth)
  d <- max(depth)
  father <- integer(n)
  last <- rep(-1L, d + 1)
  for (i in seq_len(n)) {
    father[i] <- if (depth[i] == 1) -1L else last[depth[i] - 1]
    last[depth[i]] <- i - 1L
  }
  lapply(seq_len(n) - 1L, function(x) {
    anc <- integer(0)
    f <- father[x + 1]
    while (f >= 0) {
      anc <- c(anc, f)
      f <- father[f + 1]
    }
    c(rep(x, d - depth[x + 1] + 1), anc, -1L)
  })
}

ref_distance <- function(a, b, paths, d) {
  pa <- paths[a + 1]
  pb <- paths[b + 1]
  rep_count <- function(p) sum(p == p[1])
  total <- (length(pa) + length(pb)) * d / 2
  cost <- 0
  for (level in 0:(d + 1)) {
    if (length(pb) == 0) return((cost + length(pa) * d / 2) / total)
    matched <- logical(length(pa))
    for (ia in rev(seq_along(pa))) {
      if (length(pb) == 0) break
      for (ib in rev(seq_along(pb))) {
        if (pa[[ia]][level + 1] == pb[[ib]][level + 1]) {
          if (level > 0) cost <- cost + level - min(rep_count(pa[[ia]]), rep_count(pb[[ib]])) + 1
          pb <- pb[-ib]
          matched[ia] <- TRUE
          break
        }
      }
    }
    pa <- pa[!matched]
    if (length(pa) == 0) return((cost + length(pb) * d / 2) / total)
  }
}

test_that("random combinations on a deeper tree match the reference matching", {
  depth <- c(1, 2, 3, 4, 4, 3, 2, 3, 1, 2, 3, 3, 4, 2, 1, 2, 2, 3)
  tree <- data.frame(depth = as.integer(depth))
  paths <- ref_paths(depth)
  ub <- sapply(seq_along(depth), function(i) {
    j <- i
    while (j < length(depth) && depth[j + 1] > depth[i]) j <- j + 1
    j - 1L
  })
  valid <- function(x) {
    all(!duplicated(x)) && !any(outer(x, x, function(a, b) a < b & b <= ub[a + 1]))
  }
  set.seed(11)
  combos <- list()
  while (length(combos) < 25) {
    x <- sort(sample(0:17, sample(1:4, 1)))
    if (valid(x)) combos[[length(combos) + 1]] <- x
  }
  m <- dissimilarity(lapply(combos, function(x) x + 1L), tree = tree)
  ref <- outer(seq_along(combos), seq_along(combos), Vectorize(function(i, j) {
    if (i == j) return(0)
    lo <- min(i, j)
    hi <- max(i, j)
    ref_distance(combos[[lo]], combos[[hi]], paths, max(depth))
  }))
  expect_equal(m, ref)
})

test_that("tree_distances takes 0-based combinations and no table, refusing invalid ones", {
  combos <- list(2L, 3L, 4L, c(2L, 6L), c(3L, 4L))
  expect_identical(tree_distances(combos, dis_tree, "depth", NULL, NULL),
                   dissimilarity(lapply(combos, `+`, 1L)))
  expect_identical(tree_distances(list(), dis_tree, "depth", NULL, NULL), matrix(0, 0, 0))
  n <- nrow(dis_tree)
  cases <- list(
    list(list(2L, n), sprintf("combinations[[2]] holds %d, which is not a node of the tree", n)),
    list(list(2L, integer(0)), "combinations[[2]] is empty."),
    list(list(c(2L, 2L)), "combinations[[1]] repeats a node or holds a node with one of its ancestors."),
    list(list(c(0L, 1L)), "combinations[[1]] repeats a node or holds a node with one of its ancestors.")
  )
  for (case in cases) {
    expect_error(tree_distances(case[[1]], dis_tree, "depth", NULL, NULL), case[[2]], fixed = TRUE)
  }
})
