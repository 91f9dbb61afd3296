# The node-to-rows index against a plain-R peer built on Matrix, on ATC-like
# tables: build time and memory, listed-combination scoring, pair counting.
# Run from the package root after `make install`: Rscript bench/bench_index.R
# (BENCH_ROWS="1e5 1e6" picks the table sizes; BENCH_SLOW=0 skips the
# exact size-2 distribution through the engine.)
lib <- normalizePath(".Rlib", mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(mirvane)
  library(Matrix)
})
ns <- function(name) getFromNamespace(name, "mirvane")
compute_score <- ns("compute_score")
index_summary <- ns("index_summary")
index_takers <- ns("index_takers")
index_pair_counts <- ns("index_pair_counts")
size2 <- ns("mcmc_size_2_true_score_distribution")

sizes <- as.numeric(strsplit(Sys.getenv("BENCH_ROWS", "1e5 1e6"), " ")[[1]])
slow <- Sys.getenv("BENCH_SLOW", "1") != "0"
elapsed <- function(expr) system.time(expr)[["elapsed"]]

source(file.path("bench", "atc_data.R"))
source(file.path("bench", "matrix_peer.R"))

# Pairs and triples of nodes some row takes (each drawn from one row's closure).
listed_combos <- function(df, tree, n) {
  rows <- sample.int(nrow(df), n, replace = TRUE)
  lapply(rows, function(r) {
    closure <- unique(unlist(tree$ancestors[df$nodes[[r]] + 1L]))
    as.integer(sample(closure, min(length(closure), sample(2:3, 1))) + 1L)  # 1-based tree rows
  })
}

report <- function(...) cat(sprintf(...), "\n", sep = "")

set.seed(1)
big <- atc_tree(c(14, 94, 267, 889, 6135))
small <- atc_tree(c(10, 40, 120, 250, 480))
report("load: %s", system("uptime", intern = TRUE))
report("trees: %d classes (ATC-like), %d classes (variant)", length(big$depths), length(small$depths))

for (n_rows in sizes) {
  df <- atc_table(big, n_rows)
  tree_df <- data.frame(depth = big$depths)
  report("\n== %.0f rows, %.2f substances per row", n_rows, mean(lengths(df$nodes)))

  t_table <- elapsed(compute_score(list(), df, "nodes", "target", tree_df, "depth", NULL, NULL,
                                   NULL, "hypergeometric"))
  t_index <- elapsed(s <- index_summary(df, "nodes", "target", tree_df, "depth", NULL, NULL))
  report("index: %.2f s build (%.2f s with the table), %.1f bytes per row, %.1f entries per row, %d dense nodes",
         t_index - t_table, t_index, s$bytes / n_rows, s$entries / n_rows, s$dense_nodes)

  combos <- listed_combos(df, big, 1000)
  # The whole call: reading the table, building the index, scoring.
  t_mirvane <- elapsed(got <- compute_score(combos, df, "nodes", "target", tree_df, "depth",
                                            NULL, NULL, NULL, "hypergeometric"))
  t_one <- elapsed(got1 <- local({
    old <- options(mirvane.threads = 1)
    on.exit(options(old))
    compute_score(combos, df, "nodes", "target", tree_df, "depth", NULL, NULL, NULL,
                  "hypergeometric")
  }))
  t_peer <- elapsed(peer <- peer_scores(df, big, combos))
  stopifnot(identical(got, got1), isTRUE(all.equal(got$scores, peer, tolerance = 1e-12)))
  report("1000 combinations, whole call: mirvane %.2f s (one thread %.2f s), Matrix peer %.2f s (peer/mirvane %.1fx)",
         t_mirvane, t_one, t_peer, t_peer / t_mirvane)

  # The list threshold for bitsets, on the same combinations (0-based nodes).
  zero_based <- lapply(combos, function(x) x - 1L)
  for (divisor in c(4, 16, 32, 128, 1e9)) {
    t <- elapsed(index_takers(zero_based, df, "nodes", "target", tree_df, "depth", NULL, NULL,
                              divisor))
    report("  takers with bitsets for nodes of >= rows/%g takers: %.2f s", divisor, t)
  }
}

# Pair counting: 20,000 rows on the ~900-class tree.
df <- atc_table(small, 20000)
tree_df <- data.frame(depth = small$depths)
report("\n== pairs: %d rows, %d classes", nrow(df), length(small$depths))
K <- sum(df$target != 0)
index_pairs <- function(threads) {
  p <- index_pair_counts(df, "nodes", "target", tree_df, "depth", NULL, NULL, NULL, threads)
  p$score <- -phyper(p$events - 1, K, nrow(df) - K, p$takers, lower.tail = FALSE, log.p = TRUE)
  p
}
t_index <- elapsed(got <- index_pairs(0L))
t_index1 <- elapsed(got1 <- index_pairs(1L))
t_peer <- elapsed(peer <- peer_pairs(df, small))
stopifnot(identical(got, got1), nrow(got) == nrow(peer),
          all(got$first == peer$first), all(got$second == peer$second),
          all(got$takers == peer$takers), all(got$events == peer$events),
          isTRUE(all.equal(got$score, peer$score, tolerance = 1e-12)))
report("%d observed pairs: index %.2f s (one thread %.2f s), crossprod + phyper %.2f s (peer/index %.1fx)",
       nrow(got), t_index, t_index1, t_peer, t_peer / t_index)
if (slow) {
  size2_call <- function() size2(df, "nodes", "target", tree_df, "depth", NULL, NULL, NULL, 0,
                                 1000, "hypergeometric")
  t_size2 <- elapsed(e <- size2_call())
  t_size2_one <- elapsed(e1 <- local({
    old <- options(mirvane.threads = 1)
    on.exit(options(old))
    size2_call()
  }))
  bins <- 10001
  bin <- ifelse(got$score < 1000, pmin(floor(10 * got$score), bins - 1), bins - 1) + 1
  stopifnot(identical(e, e1), e$statistics$total_iterations == nrow(got),
            all(e$score_distribution == tabulate(bin, bins)))
  report("  exact size-2 distribution, whole call: %.2f s (one thread %.2f s; peer/mirvane %.1fx)",
         t_size2, t_size2_one, t_peer / t_size2)
}
report("load: %s", system("uptime", intern = TRUE))
