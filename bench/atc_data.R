# ATC-like simulated data shared by the benchmarks.

# A five-level tree given by the number of classes per level; each class
# hangs under a random class of the level above. Returns pre-order depths,
# each node's 0-based ancestors (itself included) and the level-5 leaves.
atc_tree <- function(per_level) {
  parent <- list(integer(0))
  for (l in 2:5) parent[[l]] <- sort(sample.int(per_level[l - 1], per_level[l], replace = TRUE))
  depths <- integer(0)
  key <- character(0)
  visit <- function(l, i) {
    depths[length(depths) + 1L] <<- l
    key[length(key) + 1L] <<- paste(l, i)
    if (l < 5) for (c in which(parent[[l + 1]] == i)) visit(l + 1, c)
  }
  for (i in seq_len(per_level[1])) visit(1, i)
  n <- length(depths)
  ancestors <- vector("list", n)
  stack <- integer(0)
  for (v in seq_len(n)) {
    stack <- c(stack[seq_len(depths[v] - 1L)], v - 1L)
    ancestors[[v]] <- stack
  }
  list(depths = depths, ancestors = ancestors, leaves = which(depths == 5L) - 1L)
}

# Rows of about 3.5 substances drawn with Zipf-like popularity; 10 % events.
atc_table <- function(tree, n_rows) {
  k <- 1L + rpois(n_rows, 2.5)
  popularity <- 1 / sample(seq_along(tree$leaves))
  picks <- sample(tree$leaves, sum(k), replace = TRUE, prob = popularity)
  rows <- split(picks, rep.int(seq_len(n_rows), k))
  df <- data.frame(target = rbinom(n_rows, 1, 0.1))
  df$nodes <- unname(lapply(rows, function(r) sort(unique(r))))
  df
}

# The ATC-like example as the benchmarks of long tables use it: the five-level
# tree with codes, `n_rows` admissions drawn with seed 1, and their long table
# (one line per admission and code, with the admission's 0/1 `target`).
atc_long_example <- function(n_rows) {
  set.seed(1)
  tree <- atc_tree(c(14, 94, 267, 889, 6135))
  codes <- sprintf("C%05d", seq_along(tree$depths))
  tree_df <- data.frame(depth = tree$depths, code = codes, name = codes)
  wide <- atc_table(tree, n_rows)
  long <- data.frame(admission = rep(seq_len(n_rows), lengths(wide$nodes)),
                     code = codes[unlist(wide$nodes) + 1L], stringsAsFactors = FALSE)
  long$target <- rep(wide$target, lengths(wide$nodes))
  list(tree = tree, codes = codes, tree_df = tree_df, wide = wide, long = long)
}
