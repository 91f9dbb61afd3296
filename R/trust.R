# Guards that keep search results honest: a floor on the number of takers,
# nested combinations left out, the exact best pairs beside the sampler's,
# warnings when a search's best looks beaten, and screens that seed the GA.

# Whether each combination holds a class together with one of its ancestors.
is_nested <- function(combinations, info) {
  vapply(combinations, function(nodes) {
    nodes <- sort(unique(nodes))
    if (length(nodes) < 2) return(FALSE)
    upper <- info$upper[nodes + 1L]
    any(vapply(seq_along(nodes), function(i) any(nodes > nodes[i] & nodes <= upper[i]),
               logical(1)))
  }, logical(1))
}

check_min_takers <- function(min_takers) check_count(min_takers, "min_takers")

# Takers counted the way the score counts them: distinct patients for the
# scores built on patient ids, rows otherwise.
takers_counted <- function(table, score_type) {
  if (score_type %in% c(score_types_needing_ids, "pwp_rao") && !is.null(table$patients)) {
    table$patients
  } else {
    table$takers
  }
}

# Largest number of (row x pair of its classes) visits the exact pair
# enumeration may take; a few seconds of counting.
exact_pair_budget <- 2e9

# An upper bound of the pairs the rows hold: each row's classes and their
# ancestors, counted with repeats.
pair_visits <- function(pat, info) {
  nodes <- pat$data[[pat$node_column]]
  if (is.character(nodes)) {
    nodes <- lapply(strsplit(nodes, ",", fixed = TRUE), function(v) as.integer(trimws(v)))
  }
  depth <- info$depth
  closure <- vapply(nodes, function(v) as.numeric(sum(depth[v[v >= 0 & v < info$n] + 1L])), 0)
  sum(closure * closure) / 2
}

# The best observed pairs of classes, scored exactly by the combination
# screen. Pairs of a class with its own ancestor and pairs with fewer than
# `min_takers` takers are left out. NULL when enumerating would take too long.
# `levels` (from screen_levels()) saves screening again.
exact_best_pairs <- function(pat, info, score_type, min_takers, n, budget = exact_pair_budget,
                             levels = NULL) {
  if (is.null(levels)) {
    if (pair_visits(pat, info) > budget) return(NULL)
    levels <- screen_levels(pat, info, score_type, min_takers, 2)
  }
  pairs <- levels[[2]]
  table <- screen_table(pairs, pat, info, score_type, n)
  attr(table, "n_pairs") <- pairs$candidates
  list(table = table, pairs = pairs$candidates)
}

# The exact best pairs and the exact pair distribution beside an MCMC result
# of pairs (`p` its checked settings), then the warnings about its best.
with_exact_pairs <- function(res, pat, info, score_type, p, levels = NULL) {
  exact <- exact_best_pairs(pat, info, score_type, pat$min_takers, p$n_results, levels = levels)
  if (!is.null(exact)) {
    attr(res, "exact_pairs") <- exact$table
    attr(res, "exact_reference") <- mcmc_size_2_true_score_distribution(
      pat$data, pat$node_column, pat$outcome_column, info$df, "depth", NULL, name_column(info),
      pat$id_column, p$beta, p$max_score, score_type)$uniform_reference
  }
  res
}

# Scores of the single classes of `nodes`, for the "beaten by one of its own
# classes" check.
single_scores <- function(nodes, pat, info, score_type) {
  if (score_type == "pwp_rao" || length(nodes) == 0) return(numeric(0))
  compute_score(as.list(as.integer(nodes) + 1L), pat$data, pat$node_column, pat$outcome_column,
                info$df, "depth", pat$id_column, NULL, name_column(info), score_type)$scores
}

# Plain-words warnings about a search's best combination: a single class of
# it, or the exact best pair, scores higher.
best_warnings <- function(best, pat, info, score_type, exact = NULL) {
  if (nrow(best) == 0) return(character(0))
  out <- character(0)
  nodes <- best$nodes[[1]]
  singles <- single_scores(nodes, pat, info, score_type)
  if (length(singles) > 0 && max(singles) > best$score[1] + 1e-9) {
    k <- which.max(singles)
    out <- c(out, sprintf(paste0("The best combination found (%s, score %s) scores below its own ",
                                 "class %s alone (score %s): the combination adds nothing; the ",
                                 "search has likely not found the best combinations."),
                          best$combination[1], format(signif(best$score[1], 4)),
                          combination_labels(list(nodes[k]), info),
                          format(signif(singles[k], 4))))
  }
  if (!is.null(exact) && nrow(exact) > 0 && exact$score[1] > best$score[1] + 1e-9) {
    out <- c(out, sprintf(paste0("The best combination found (score %s) scores below the best ",
                                 "pair (%s, score %s): run longer, use more chains or runs, or ",
                                 "search pairs (cocktail_size = 2)."),
                          format(signif(best$score[1], 4)), exact$combination[1],
                          format(signif(exact$score[1], 4))))
  }
  out
}

# Combinations to start the GA from: the screen's best triples, exact best
# pairs and best single classes in equal shares, so that the population
# holds the best of each size and larger combinations can grow from any of
# them. Without time for the pair enumeration, single classes alone.
screen_seeds <- function(pat, info, score_type, min_takers, size, beam = screen_beam) {
  top <- if (pair_visits(pat, info) > exact_pair_budget) 1 else 3
  levels <- screen_levels(pat, info, score_type, min_takers, top, beam)
  share <- ceiling(size / top)
  picked <- lapply(rev(seq_len(top)), function(k) {
    level_nodes(levels[[k]], if (k == 1) size else share)
  })
  seeds <- utils::head(unlist(picked, recursive = FALSE), size)
  sizes <- lengths(seeds)
  list(seeds = lapply(seeds, function(nodes) as.integer(nodes) + 1L),
       pairs = if (top >= 2) exact_best_pairs(pat, info, score_type, min_takers, 10,
                                              levels = levels)$table,
       screen = list(seeds = tabulate(sizes, top), beam = beam))
}

# Order of combinations by score, best first. Equal scores (as when a class
# is taken by exactly the rows that take its only used subclass) go to the
# more specific combination, the one with deeper classes (`depth`, summed
# over its classes), which names what the takers take; other ties keep their
# order.
best_first <- function(scores, depth) order(-scores, -depth, seq_along(scores))

combination_depth <- function(nodes, info) {
  vapply(nodes, function(v) as.numeric(sum(info$depth[v + 1L])), 0)
}

# Keeps the rows of a summary table a search may report: enough takers and,
# unless asked, no class together with its ancestor.
trusted_rows <- function(table, inputs, exclude_nested) {
  if (nrow(table) == 0) return(table)
  keep <- rep(TRUE, nrow(table))
  min_takers <- inputs$patients$min_takers
  if (!is.null(min_takers) && !is.null(table$takers)) {
    keep <- keep & takers_counted(table, inputs$score_type) >= min_takers
  }
  if (exclude_nested) keep <- keep & !is_nested(unclass(table$nodes), inputs$tree)
  table <- table[keep, , drop = FALSE]
  table <- table[best_first(table$score, combination_depth(table$nodes, inputs$tree)), ,
                 drop = FALSE]
  if (nrow(table) > 0) table$rank <- seq_len(nrow(table))
  rownames(table) <- NULL
  table
}

# Whether the importance-weighted reference rests on enough of the chain.
reference_unreliable <- function(x) {
  if (identical(x$reference_parameters$method, "enumeration")) return(NULL)
  rate <- x$statistics$acceptance_rate
  ess <- x$uniform_reference$weight_ess
  if (is.null(rate) || is.null(ess)) return(NULL)
  if (!is.na(rate) && !is.na(ess) && rate >= 0.02 && ess >= 100) return(NULL)
  sprintf(paste0("reference_tail is NA: the importance-weighted reference rests on too little of ",
                 "the chain (acceptance rate %s, effective sample size %s; it needs at least ",
                 "0.02 and 100). Raise `temperature` or `epochs`."),
          format(signif(rate, 2)), format(signif(ess, 3)))
}

# The best distinct combinations of an MCMC result as summary() lists them:
# the sampler's states merged with the exact best pairs and the screen's
# best combinations, then the floor on
# takers and (unless asked) the nested ones applied.
mcmc_best_table <- function(x, n, filtered = FALSE, exclude_nested = TRUE) {
  inputs <- mirvane_inputs(x)
  best <- distinct_states(x, filtered)
  solutions <- best$solutions
  scores <- best$scores
  # Besides the chain's states: the exact best pairs, and the screen's best
  # combinations of the search's size, scored exactly too.
  known <- if (filtered) list() else
    Filter(Negate(is.null), list(attr(x, "exact_pairs", exact = TRUE),
                                 attr(x, "screened", exact = TRUE)))
  if (length(known) > 0) {
    solutions <- c(unlist(lapply(known, function(t) unclass(t$nodes)), recursive = FALSE),
                   solutions)
    scores <- c(unlist(lapply(known, `[[`, "score")), scores)
    keys <- vapply(solutions, function(v) paste(sort(v), collapse = ","), "")
    first <- which(!duplicated(keys))
    first <- first[order(-scores[first], first)]
    solutions <- solutions[first]
    scores <- scores[first]
  }
  # The floors drop rows, so look a little further than `n`.
  table <- top_table(solutions, scores, inputs, max(3 * n, n + 20))
  utils::head(trusted_rows(table, inputs, exclude_nested), n)
}

# Records the plain-words warnings about a result's best combination in
# `warnings` and raises them.
search_warnings <- function(res) {
  inputs <- mirvane_inputs(res)
  best <- suppressMessages(summary(res, n = 1))
  notes <- best_warnings(best, inputs$patients, inputs$tree, inputs$score_type, attr(res, "exact_pairs", exact = TRUE))
  attr(res, "warnings") <- notes
  for (note in notes) warning(warningCondition(note, class = "mirvane_search_warning"))
  res
}

# `search` with its plain-words warnings muffled: a replicate's notes are
# replaced by those of the pooled result.
without_search_warnings <- function(search) {
  function(...) {
    withCallingHandlers(search(...), mirvane_search_warning = function(w) {
      invokeRestart("muffleWarning")
    })
  }
}
