# Planted-signal recall of the default searches: ATC-like five-level tree of
# a few thousand classes, a long table with a planted pair (and, separately, a
# planted triple) of realistic effect (risk x3.5, a few hundred takers). For
# each seed, method and size, whether the search (with its default settings)
# ranks the planted combination first, the best and the planted score, and
# the wall time. Run from the package root after `make install`:
#   Rscript bench/bench_planted.R
# BENCH_ROWS (default 1e5), BENCH_SEEDS (default "1 2 ... 10"), BENCH_METHODS
# ("mcmc ga"), BENCH_SIZES ("2 3") and BENCH_LEVELS (classes per level) choose
# the runs; BENCH_PLANT_LEVEL (4) the level of the planted classes, and
# BENCH_POPULAR (0) a share of rows the planted classes' own takers must
# reach before planting (0.01: classes as common as opioids or
# benzodiazepines); BENCH_OUT names a file for the table (CSV).
lib <- normalizePath(".Rlib", mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))

env_numbers <- function(name, default) as.numeric(strsplit(Sys.getenv(name, default), " ")[[1]])
n_rows <- env_numbers("BENCH_ROWS", "1e5")
seeds <- env_numbers("BENCH_SEEDS", paste(1:10, collapse = " "))
methods <- strsplit(Sys.getenv("BENCH_METHODS", "mcmc ga"), " ")[[1]]
sizes <- env_numbers("BENCH_SIZES", "2 3")
# Classes per level: the default keeps about two substances per level-4 class
# (ties and near-ties with ancestors and subclasses are frequent); BENCH_LEVELS
# = "14 94 267 889 6135" gives ATC's own proportions (about seven).
levels <- env_numbers("BENCH_LEVELS", "14 90 300 900 2000")

# Five levels with 14, 90, 300, 900 and 2000 classes; every class hangs under a
# random class of the level above. Codes are built from the path so that
# ancestors' codes are prefixes.
planted_tree <- function(per_level = c(14, 90, 300, 900, 2000)) {
  parent <- list(integer(0))
  for (l in 2:5) parent[[l]] <- sort(sample.int(per_level[l - 1], per_level[l], replace = TRUE))
  codes <- character(0)
  visit <- function(l, i, prefix) {
    # Fixed widths keep one class's code from being a prefix of a sibling's.
    code <- sprintf("%s%04d", prefix, i)
    codes[length(codes) + 1L] <<- code
    if (l < 5) for (c in which(parent[[l + 1]] == i)) visit(l + 1, c, code)
  }
  for (i in seq_len(per_level[1])) visit(1, i, "L")
  tree_from_codes(codes, scheme = "none")
}

# Rows of 1 + Poisson(2.5) level-5 classes with Zipf-like popularity, base risk
# 5 %; `plant` (a list of combinations of level-4 classes) is given to
# `takers` rows each, whose risk is 3.5 times higher.
planted_table <- function(tree, n_rows, plant, takers = 300, base = 0.05, ratio = 3.5) {
  leaves <- which(tree$depth == 5L) - 1L
  k <- 1L + rpois(n_rows, 2.5)
  picks <- sample(leaves, sum(k), replace = TRUE, prob = 1 / sample(seq_along(leaves)))
  nodes <- unname(split(picks, rep.int(seq_len(n_rows), k)))
  risky <- logical(n_rows)
  # A leaf under each class of the combination, so the rows take it through
  # the tree as real prescriptions would.
  upper <- getFromNamespace("subtree_upper_bounds", "mirvane")(tree$depth)
  leaf_under <- function(c) {
    inside <- leaves[leaves >= c & leaves <= upper[c + 1]]
    if (length(inside) == 0) c else inside[sample.int(length(inside), 1)]
  }
  for (combo in plant) {
    rows <- sample(which(!risky), takers)
    for (r in rows) nodes[[r]] <- c(nodes[[r]], vapply(combo, leaf_under, 0))
    risky[rows] <- TRUE
  }
  df <- data.frame(outcome = rbinom(n_rows, 1, ifelse(risky, base * ratio, base)))
  df$nodes <- lapply(nodes, function(v) sort(unique(as.integer(v))))
  df
}

plant_level <- env_numbers("BENCH_PLANT_LEVEL", "4")
popular <- env_numbers("BENCH_POPULAR", "0")

# Classes of the planted level, in different level-1 groups so none nests in
# another, taken by at least `popular` of the rows of `background`.
level4 <- function(tree, k, background = NULL) {
  groups <- cumsum(tree$depth == 1L)
  cand <- which(tree$depth == plant_level)
  if (popular > 0) {
    upper <- getFromNamespace("subtree_upper_bounds", "mirvane")(tree$depth)
    held <- unlist(background$nodes)
    common <- vapply(cand - 1L, function(c) sum(held >= c & held <= upper[c + 1]), 0)
    cand <- cand[common >= popular * nrow(background)]
  }
  picked <- integer(0)
  for (c in sample(cand)) {
    if (!groups[c] %in% groups[picked]) picked <- c(picked, c)
    if (length(picked) == k) break
  }
  picked - 1L
}

# Whether `best` names the planted combination up to the tree: as many
# classes, each the planted class itself, one of its ancestors or one of its
# descendants, matched one to one. An ancestor's combination holds the same
# planted takers plus a few chance ones and can outscore the planted classes.
same_up_to_tree <- function(best, combo, upper) {
  if (length(best) != length(combo)) return(FALSE)
  related <- function(a, b) (a <= b && b <= upper[a + 1]) || (b <= a && a <= upper[b + 1])
  perms <- if (length(combo) == 2) list(1:2, 2:1) else
    list(1:3, c(1, 3, 2), c(2, 1, 3), c(2, 3, 1), c(3, 1, 2), c(3, 2, 1))
  any(vapply(perms, function(p) all(mapply(related, best, combo[p])), TRUE))
}

results <- list()
for (rows in n_rows) for (size in sizes) for (seed in seeds) {
  set.seed(1000 * size + seed)
  tree <- planted_tree(levels)
  state <- .Random.seed
  background <- if (popular > 0) planted_table(tree, rows, list())
  combo <- level4(tree, size, background)
  # The same background rows, now with the plant.
  .Random.seed <- state
  df <- planted_table(tree, rows, list(combo))
  planted <- score_combinations(list(combo), df, tree)$score
  upper <- getFromNamespace("subtree_upper_bounds", "mirvane")(tree$depth)
  # The best score of the screen: exact for pairs, the beam's best for triples.
  screened <- screen_combinations(df, tree, cocktail_size = size, n = 1)$score
  for (method in methods) {
    t <- system.time(top <- suppressWarnings(suppressMessages(
      if (method == "mcmc") {
        summary(mcmc_search(df, tree, cocktail_size = size, seed = seed), n = 1)
      } else {
        summary(ga_search(df, tree, seed = seed, cocktail_size = size), n = 1)
      })))[["elapsed"]]
    hit <- nrow(top) > 0 && setequal(top$nodes[[1]], combo)
    # A class whose only used subclass is taken by the same rows cannot be
    # told from it: the data name both equally.
    same_rows <- hit || (nrow(top) > 0 && {
      taken <- combination_takers(list(top$nodes[[1]], combo), df, tree)$rows
      setequal(taken[[1]], taken[[2]])
    })
    near <- nrow(top) > 0 && same_up_to_tree(top$nodes[[1]], combo, upper)
    results[[length(results) + 1L]] <- data.frame(
      rows = rows, size = size, seed = seed, method = method, found_first = hit,
      same_rows_first = same_rows,
      found_up_to_tree = near, best_score = top$score[1], planted_score = planted,
      screen_best = screened, seconds = t)
    yes <- function(x) if (x) "yes" else "no"
    cat(sprintf(paste0("rows %g size %d seed %2d %-4s first: planted %-3s same rows %-3s up to tree %-3s ",
                       "best %7.2f planted %7.2f screen %7.2f %6.1f s\n"),
                rows, size, seed, method, yes(hit), yes(same_rows), yes(near), top$score[1],
                planted, screened, t))
  }
}
res <- do.call(rbind, results)
out <- Sys.getenv("BENCH_OUT", "")
if (nzchar(out)) utils::write.csv(res, out, row.names = FALSE)
cat("\nRecall (planted combination ranked first) and mean seconds per run:\n")
print(aggregate(cbind(found_first, same_rows_first, found_up_to_tree, seconds) ~
                  rows + size + method, res, mean))
cat("\nload:", system("uptime", intern = TRUE), "\n")
