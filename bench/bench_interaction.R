# Interaction measures on ATC-like tables (five-level tree of ~7,400
# classes, rows of about 3.5 substances, base risk 5 %) holding a planted
# interaction pair (two level-4 classes; 400 rows take both, risk x 4; 400
# rows take each alone, at the base risk) and a strong main effect (a third
# level-4 class taken by 1500 rows, risk x 3 on its own).
#
# 1. Ranking (BENCH_SEEDS, default 1..10, at BENCH_ROWS = 1e5 rows): the
#    planted pair's place in the list of interaction_pairs() (by rank_omega025:
#    a signal under its most specific pair that carries it) and in the plain
#    hypergeometric ranking of the same observed pairs, and the main-effect
#    pairs the latter puts above it.
# 2. Time of every observed pair's measures against the exact pair
#    distribution (pair_score_distribution()) on the same table, in the same
#    run, at BENCH_LARGE = 1e6 rows.
# 3. Time of 999 permutations (BENCH_PERMUTATIONS) against one enumeration,
#    at BENCH_ROWS rows.
# Run from the package root after `make install`: Rscript bench/bench_interaction.R
# BENCH_PARTS ("1 2 3") picks the parts; BENCH_REPS (3) the timing repeats
# (median kept).
lib <- normalizePath(".Rlib", mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))
source(file.path("bench", "atc_data.R"))

env_numbers <- function(name, default) as.numeric(strsplit(Sys.getenv(name, default), " ")[[1]])
rows_small <- env_numbers("BENCH_ROWS", "1e5")
rows_large <- env_numbers("BENCH_LARGE", "1e6")
seeds <- env_numbers("BENCH_SEEDS", paste(1:10, collapse = " "))
parts <- env_numbers("BENCH_PARTS", "1 2 3")
reps <- env_numbers("BENCH_REPS", "3")
permutations <- env_numbers("BENCH_PERMUTATIONS", "999")
levels <- c(14, 94, 267, 889, 6135)

# Three level-4 classes in different level-1 groups (the planted pair and the
# main-effect class), each with a leaf under it.
pick_classes <- function(tree) {
  group <- cumsum(tree$depths == 1L)
  cand <- which(tree$depths == 4L)
  cand <- cand[vapply(cand, function(c) any(tree$depths[-(1:c)] == 5L) &&
                        tree$depths[c + 1L] == 5L, TRUE)]
  picked <- integer(0)
  for (c in sample(cand)) {
    if (!group[c] %in% group[picked]) picked <- c(picked, c)
    if (length(picked) == 3) break
  }
  picked - 1L
}

leaves_under <- function(tree, c) {
  v <- c + 2L
  out <- integer(0)
  while (v <= length(tree$depths) && tree$depths[v] > tree$depths[c + 1L]) {
    if (tree$depths[v] == 5L) out <- c(out, v - 1L)
    v <- v + 1L
  }
  out
}

planted <- function(tree, n_rows, seed) {
  set.seed(seed)
  df <- atc_table(tree, n_rows)
  classes <- pick_classes(tree)
  leaf <- lapply(classes, function(c) leaves_under(tree, c))
  pick_leaf <- function(k, n) leaf[[k]][sample.int(length(leaf[[k]]), n, replace = TRUE)]
  rows <- sample.int(n_rows, 400 * 3 + 1500)
  both <- rows[1:400]
  a_only <- rows[401:800]
  b_only <- rows[801:1200]
  main <- rows[1201:2700]
  add <- function(r, k) {
    leaves <- pick_leaf(k, length(r))
    df$nodes[r] <<- Map(function(v, l) sort(unique(c(v, l))), df$nodes[r], leaves)
  }
  add(c(both, a_only), 1)
  add(c(both, b_only), 2)
  add(main, 3)
  risk <- rep(0.05, n_rows)
  risk[both] <- 0.2
  risk[main] <- 0.15
  df$target <- rbinom(n_rows, 1, risk)
  list(df = df, classes = classes, tree = data.frame(depth = tree$depths))
}

key <- function(nodes) vapply(nodes, function(v) paste(sort(v), collapse = ","), "")

if (1 %in% parts) {
  set.seed(100)
  tree <- atc_tree(levels)
  cat(sprintf("ranking: %g rows, %d classes, load %s\n", rows_small, length(tree$depths),
              trimws(sub(".*load average:", "", system("uptime", intern = TRUE)))))
  result <- do.call(rbind, lapply(seeds, function(s) {
    t <- planted(tree, rows_small, s)
    target <- paste(sort(t$classes[1:2]), collapse = ",")
    inter <- interaction_pairs(t$df, t$tree, outcome_column = "target")
    rank_inter <- match(target, key(inter$pairs$nodes))
    counts <- mirvane:::index_pair_counts(t$df, "nodes", "target", t$tree, "depth", NULL, NULL)
    upper <- getFromNamespace("subtree_upper_bounds", "mirvane")(t$tree$depth)
    counts <- counts[counts$second > upper[counts$first + 1L] & counts$takers >= 5, ]
    score <- mirvane:::scores_from_counts(counts$takers, counts$events, nrow(t$df),
                                          sum(t$df$target), "hypergeometric")
    ranked <- counts[order(-score), ]
    keys <- paste(ranked$first, ranked$second, sep = ",")
    rank_plain <- match(target, keys)
    # Pairs holding the main-effect class or a class above or below it.
    c3 <- t$classes[3]
    related <- function(v) (v <= c3 & upper[v + 1L] >= c3) | (v >= c3 & v <= upper[c3 + 1L])
    above <- seq_len(rank_plain - 1L)
    main_above <- sum(related(ranked$first[above]) | related(ranked$second[above]))
    data.frame(seed = s, rank_interaction = rank_inter, rank_hypergeometric = rank_plain,
               main_effect_pairs_above = main_above,
               omega025 = inter$pairs$omega025[rank_inter])
  }))
  print(result, row.names = FALSE)
  cat(sprintf("planted pair first in interaction_pairs() in %d of %d seeds; first by the hypergeometric score in %d\n",
              sum(result$rank_interaction == 1), nrow(result), sum(result$rank_hypergeometric == 1)))
}

time_median <- function(f) median(replicate(reps, system.time(f())[["elapsed"]]))

if (2 %in% parts) {
  set.seed(200)
  tree <- atc_tree(levels)
  t <- planted(tree, rows_large, 1)
  invisible(gc())
  exact <- time_median(function() pair_score_distribution(t$df, t$tree, outcome_column = "target"))
  inter <- time_median(function() interaction_pairs(t$df, t$tree, outcome_column = "target"))
  cat(sprintf(paste0("all observed pairs at %g rows: interaction_pairs %.2f s, ",
                     "pair_score_distribution %.2f s, ratio %.2f (load %s)\n"),
              rows_large, inter, exact, inter / exact,
              trimws(sub(".*load average:", "", system("uptime", intern = TRUE)))))
}

if (3 %in% parts) {
  set.seed(300)
  tree <- atc_tree(levels)
  t <- planted(tree, rows_small, 1)
  one <- time_median(function() interaction_pairs(t$df, t$tree, outcome_column = "target"))
  tested <- time_median(function() {
    interaction_pairs(t$df, t$tree, outcome_column = "target", permutations = permutations,
                      seed = 1)
  })
  cat(sprintf(paste0("%g permutations at %g rows: %.2f s against %.2f s for one enumeration, ",
                     "ratio %.1f (load %s)\n"),
              permutations, rows_small, tested, one, tested / one,
              trimws(sub(".*load average:", "", system("uptime", intern = TRUE)))))
}
