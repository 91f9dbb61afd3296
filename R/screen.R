# The combination screen: single classes, every observed pair exactly, then
# larger combinations grown one class at a time from the best of the size
# below. Seeds the searches and backs their "exact best pair" checks.

#' Best starting combinations of a given size
#'
#' Lists the best combinations of `cocktail_size` classes found by a screen
#' that is exact up to pairs: every single class and every observed pair is
#' scored (pairs counted from the rows' classes and their ancestors in one
#' pass). Larger combinations grow one class at a time: the `beam` best
#' combinations of each size are extended by every class that at least
#' `min_takers` of their takers take, and the best extensions become the next
#' size's candidates. A combination never holds a class together with one of
#' its ancestors. The searches start from this screen
#' ([ga_search()] with `screen = TRUE`).
#'
#' @inheritParams mcmc_search
#' @param cocktail_size number of classes of the combinations listed (1 or
#'   more).
#' @param n number of combinations listed.
#' @param beam number of best combinations of each size (from pairs on)
#'   extended to the next size. Larger values screen more widely and cost
#'   proportionally more; they change nothing for sizes 1 and 2, which are
#'   exact.
#' @return A data frame as [summary()][summary.mirvane_mcmc] gives (`rank`,
#'   `combination`, `nodes` (0-based), `score`, `takers` and, with ids,
#'   `patients`, then `omega025` and `explained_by`), best first, with the attributes `method` (`"exact"` for
#'   sizes 1 and 2, `"screen"` above), `candidates` (the number of
#'   combinations of that size scored) and `beam`.
#' @examples
#' screen_combinations(drug_patients, drug_tree, cocktail_size = 2, n = 3)
#' screen_combinations(drug_patients, drug_tree, cocktail_size = 3, n = 3)
#' @export
screen_combinations <- function(patients, tree, cocktail_size = 2, score_type = NULL,
                                node_column = "nodes", outcome_column = remembered_outcome(patients),
                                id_column = NULL, n = 10, beam = 100, min_takers = 5,
                                outcome_type = "auto", na_action = "fail") {
  checked <- search_inputs(patients, tree, node_column, outcome_column, id_column, na_action,
                           outcome_type, score_type, min_takers)
  info <- checked$info
  pat <- checked$pat
  score_type <- checked$score_type
  cocktail_size <- check_cocktail_size(cocktail_size, info)
  n <- check_count(n, "n")
  beam <- check_count(beam, "beam", min = 1)
  levels <- screen_levels(pat, info, score_type, pat$min_takers, cocktail_size, beam)
  table <- screen_table(levels[[cocktail_size]], pat, info, score_type, n)
  table <- with_interaction_columns(table, list(tree = info, patients = pat,
                                                score_type = score_type))
  attr(table, "beam") <- beam
  table
}

# Default number of combinations of each size extended to the next.
screen_beam <- 100

# The screen's candidates of sizes 1 .. `size`: one list per size with
# `nodes` (a matrix, one combination per row, 0-based and ascending),
# `score` and `takers` (as the score counts them), best first, only those
# with at least `min_takers` takers. Pairs are the exact enumeration; each
# larger size extends the `beam` best of the size below.
screen_levels <- function(pat, info, score_type, min_takers, size, beam = screen_beam) {
  screen <- function(bases) {
    if (!is.null(pat$prepared)) {
      return(prepared_screen_counts(prepared_handle(pat, info, TRUE), bases, score_type,
                                    min_takers))
    }
    combination_screen_counts(bases, pat$data, pat$node_column, pat$outcome_column,
                              pat$id_column, info$df, "depth", NULL, name_column(info),
                              score_type, min_takers)
  }
  # `bases`: a matrix, one base per row (zero columns for the empty base).
  level <- function(bases, k) {
    found <- screen(lapply(seq_len(nrow(bases)), function(i) bases[i, ]))
    found <- found[found$counted_takers >= min_takers, , drop = FALSE]
    nodes <- cbind(bases[found$base, , drop = FALSE], found$node)
    n <- nrow(nodes)
    # Each row ascending, without a per-row sort.
    v <- as.vector(nodes)
    nodes <- matrix(v[order(rep(seq_len(n), k), v)], ncol = k, byrow = TRUE)
    depth <- rowSums(matrix(info$depth[nodes + 1L], ncol = k))
    ord <- best_first(found$score, depth)
    list(nodes = nodes[ord, , drop = FALSE], score = found$score[ord],
         takers = found$counted_takers[ord], size = k, candidates = n)
  }
  levels <- list(level(matrix(integer(0), nrow = 1, ncol = 0), 1))
  if (size >= 2) {
    # Every single class with enough taker rows is a base, so no pair with
    # enough takers is missed: a pair's takers also take each of its classes.
    levels[[2]] <- level(matrix(sort(levels[[1]]$nodes[, 1]), ncol = 1), 2)
  }
  k <- 2
  while (k < size) {
    levels[[k + 1]] <- level(utils::head(levels[[k]]$nodes, beam), k + 1)
    k <- k + 1
  }
  levels
}

# The first `n` combinations of a screen level, as a list.
level_nodes <- function(level, n = length(level$score)) {
  rows <- seq_len(min(n, length(level$score)))
  lapply(rows, function(i) level$nodes[i, ])
}

# A screen level as the searches' summaries show it.
screen_table <- function(level, pat, info, score_type, n) {
  nodes <- level_nodes(level, n)
  table <- top_table(nodes, level$score[seq_along(nodes)],
                     list(tree = info, patients = pat, score_type = score_type))
  attr(table, "method") <- if (level$size > 2) "screen" else "exact"
  attr(table, "candidates") <- level$candidates
  table
}

# What print() says of chains the screen started: NULL when it did not.
screen_start_note <- function(screened, chains) {
  if (is.null(screened$starts)) return(NULL)
  list(start = length(screened$starts[[1]]), chains = chains, score = screened$score)
}

# The plain-words line print() shows for a search the screen started.
screen_note <- function(screen) {
  if (!is.null(screen$start)) {
    return(sprintf(paste0("%s from the combination screen's best combination%s of %d ",
                          "classes (score %s)"),
                   if (screen$chains > 1) sprintf("the %d chains started", screen$chains) else
                     "started",
                   if (length(unique(screen$score)) > 1) "s" else "", screen$start,
                   paste(format(signif(unique(screen$score), 4)), collapse = ", ")))
  }
  one <- c("single class", "pair", "triple")
  many <- c("single classes", "pairs", "triples")
  counts <- screen$seeds
  if (sum(counts) == 0) {
    return("the combination screen found no combination with enough takers: the population started at random")
  }
  parts <- vapply(rev(which(counts > 0)), function(k) {
    sprintf("%d %s", counts[k], if (counts[k] == 1) one[k] else many[k])
  }, "")
  sprintf("started from the combination screen: %s (%s)", paste(parts, collapse = ", "),
          if (length(counts) >= 3) sprintf("triples grown from the %d best pairs", screen$beam)
          else "pairs not enumerated: too many for the time budget")
}

# Where the sampler's chains start: chain k at the screen's k-th best
# combination of `size` classes (the best when the screen found fewer), so
# that chains start apart but each on a strong combination. NULL when the
# pairs cannot be enumerated in time (the sampler then draws its start).
# The levels come along for the exact pairs.
screen_starts <- function(pat, info, score_type, min_takers, size, chains = 1) {
  if (pair_visits(pat, info) > exact_pair_budget) return(NULL)
  levels <- screen_levels(pat, info, score_type, min_takers, max(size, 2))
  found <- length(levels[[size]]$score)
  if (found == 0) return(list(starts = NULL, levels = levels))
  picks <- ifelse(seq_len(chains) <= found, seq_len(chains), 1L)
  list(starts = lapply(picks, function(i) levels[[size]]$nodes[i, ]), levels = levels,
       score = levels[[size]]$score[picks])
}

# The screen's best combinations of a sampler's size above pairs (the exact
# pairs cover size 2), kept beside the chain's states: a chain of triples may
# settle on a class with its own ancestor (a pair in disguise), which the
# summaries leave out.
screened_best <- function(screened, pat, info, score_type, p) {
  if (is.null(screened$levels) || p$cocktail_size <= 2) return(NULL)
  screen_table(screened$levels[[p$cocktail_size]], pat, info, score_type, p$n)
}

# Combinations to start the GA from: the screen's best triples, exact best
# pairs and best single classes in equal shares, so that the population
# holds the best of each size and larger combinations can grow from any of
# them. Without time for the pair enumeration, single classes alone.
screen_seeds <- function(pat, info, score_type, min_takers, size, beam = screen_beam,
                         reported = NULL) {
  top <- if (pair_visits(pat, info) > exact_pair_budget) 1 else 3
  deepest <- if (is.null(reported) || top == 1) top else max(top, reported)
  levels <- screen_levels(pat, info, score_type, min_takers, deepest, beam)
  share <- ceiling(size / top)
  picked <- lapply(rev(seq_len(top)), function(k) {
    level_nodes(levels[[k]], if (k == 1) size else share)
  })
  seeds <- utils::head(unlist(picked, recursive = FALSE), size)
  sizes <- lengths(seeds)
  list(seeds = lapply(seeds, as.integer),
       pairs = if (top >= 2) exact_best_pairs(pat, info, score_type, min_takers,
                                              exact_pairs_kept, levels = levels)$table,
       screen = list(seeds = tabulate(sizes, top), beam = beam),
       # The screen's best of the size the result reports (pairs come with
       # `pairs`).
       reported = if (!is.null(reported) && reported != 2 && length(levels) >= reported)
         screen_table(levels[[reported]], pat, info, score_type, 10))
}
