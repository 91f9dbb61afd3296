# Pair counts on a dense hierarchy: arules' Groceries (9,835 baskets, 169
# items under 55 level-2 and 10 level-1 categories) replicated BENCH_REPLICATE
# times (default 100: 983,500 baskets, 234 classes), outcome "whole milk"
# (removed from the items). mirvane: pair_score_distribution() on a prepared
# table (second call, the index built). Peer: arules' crossTable() of the
# transactions with both category levels added by addAggregate(), on all
# baskets and on the outcome baskets, plus phyper on the observed pairs. The
# two sides must agree on every observed pair's takers and events. Run from
# the package root after `make install-package`: Rscript bench/bench_groceries.R
lib <- normalizePath(".Rlib", mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(mirvane)
  library(arules)
})
replicate_by <- as.integer(Sys.getenv("BENCH_REPLICATE", "100"))
elapsed <- function(expr) system.time(expr)[["elapsed"]]
report <- function(...) cat(sprintf(...), "\n", sep = "")
data("Groceries", package = "arules")

outcome_item <- "whole milk"
info <- itemInfo(Groceries)
# The tree in pre-order: level 1, level 2 under it, items under that; item
# classes are named after the item, categories after their level.
info <- info[info$labels != outcome_item, ]
info <- info[order(info$level1, info$level2, info$labels), ]
codes <- character(0)
depth <- integer(0)
for (l1 in unique(as.character(info$level1))) {
  codes <- c(codes, paste0("L1:", l1))
  depth <- c(depth, 1L)
  in1 <- info[info$level1 == l1, ]
  for (l2 in unique(as.character(in1$level2))) {
    codes <- c(codes, paste0("L2:", l2))
    depth <- c(depth, 2L)
    leaves <- as.character(in1$labels[in1$level2 == l2])
    codes <- c(codes, leaves)
    depth <- c(depth, rep(3L, length(leaves)))
  }
}
tree <- data.frame(depth = depth, code = codes, name = codes, stringsAsFactors = FALSE)

# Baskets replicated; the outcome column and the items without the outcome.
baskets <- as(Groceries, "list")
baskets <- rep(baskets, replicate_by)
outcome <- vapply(baskets, function(b) outcome_item %in% b, logical(1))
node_of <- setNames(seq_along(codes) - 1L, codes)
wide <- data.frame(outcome = as.integer(outcome))
wide$nodes <- lapply(baskets, function(b) sort(unname(node_of[setdiff(b, outcome_item)])))

report("load: %s", system("uptime", intern = TRUE))
report("%d baskets, %d classes, %d outcome baskets", nrow(wide), nrow(tree), sum(outcome))

# mirvane: the prepared table's first call builds the index; the second is timed.
prepared <- prepare_patients(wide, tree, outcome_column = "outcome")
invisible(pair_score_distribution(prepared, tree))
t_mine <- elapsed(mine <- pair_score_distribution(prepared, tree))
counts <- getFromNamespace("index_pair_counts", "mirvane")(
  wide, "nodes", "outcome", tree, "depth", NULL, "name", NULL, 0L)

# Peer: the transactions without the outcome item, both levels added.
# ("perfumery" names a level-1 and a level-2 category: the level-1 labels get
# a prefix so that the aggregates stay distinct.)
trans <- Groceries[, itemLabels(Groceries) != outcome_item]
trans <- trans[rep(seq_len(length(trans)), replicate_by)]
levels(itemInfo(trans)$level1) <- paste0("L1:", levels(itemInfo(trans)$level1))
peer_counts <- function() {
  agg <- addAggregate(trans, "level2")
  # (the second aggregation fails on the bookkeeping columns the first adds)
  itemInfo(agg) <- itemInfo(agg)[, c("labels", "level2", "level1")]
  agg <- addAggregate(agg, "level1")
  all <- crossTable(agg, sort = FALSE)
  hit <- crossTable(agg[outcome], sort = FALSE)
  list(all = all, hit = hit, labels = itemLabels(agg))
}
t_peer <- elapsed({
  peer <- peer_counts()
  upper <- which(upper.tri(peer$all) & peer$all > 0, arr.ind = TRUE)
  q <- peer$hit[upper]
  k <- peer$all[upper]
  score <- -phyper(q - 1, sum(outcome), length(outcome) - sum(outcome), k, lower.tail = FALSE,
                   log.p = TRUE) / log(10)
})

# Same pairs and counts: peer labels to tree codes.
peer_code <- function(label) {
  bare <- sub("\\*$", "", label)
  ifelse(startsWith(label, "L1:"), bare, ifelse(bare != label, paste0("L2:", bare), label))
}
label_codes <- peer_code(peer$labels)
a <- node_of[label_codes[upper[, 1]]]
b <- node_of[label_codes[upper[, 2]]]
key_peer <- paste(pmin(a, b), pmax(a, b))
key_mine <- paste(counts$first, counts$second)
at <- match(key_mine, key_peer)
stopifnot(length(key_peer) == nrow(counts), !anyNA(at), all(counts$takers == k[at]),
          all(counts$events == q[at]),
          mine$statistics$total_iterations == nrow(counts))
report("%d observed pairs; the sides agree on every pair's takers and events", nrow(counts))
report("pair_score_distribution() on the prepared table: %.3f s", t_mine)
report("arules addAggregate() x2 + crossTable() x2 + phyper: %.3f s", t_peer)
report("ratio peer / mirvane: %.1fx", t_peer / t_mine)
report("load: %s", system("uptime", intern = TRUE))
