# Guards that keep search results honest: a floor on the number of takers,
# nested combinations left out, the exact best pairs beside the sampler's,
# warnings when a search's best looks beaten, and the tables summaries list.

# Whether each combination holds a class together with one of its ancestors.
is_nested <- function(combinations, info) {
  combinations_nested(combinations, info$depth)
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

# How many of the exact best pairs a result keeps: enough for the summaries
# to find the pairs of a second signal below the first one's many forms.
exact_pairs_kept <- 500

# Largest number of (row x pair of its classes) visits the exact pair
# enumeration may take; a few seconds of counting.
exact_pair_budget <- 2e9

# An upper bound of the pairs the rows hold: each row's classes and their
# ancestors, counted with repeats.
pair_visits <- function(pat, info) {
  cells <- patient_node_values(pat)
  v <- cells$values
  inside <- !is.na(v) & v >= 0 & v < info$n
  closure <- numeric(nrow(pat$data))
  sums <- rowsum(as.numeric(info$depth[v[inside] + 1L]), cells$row[inside], reorder = FALSE)
  closure[as.integer(rownames(sums))] <- sums[, 1]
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
  exact <- exact_best_pairs(pat, info, score_type, pat$min_takers,
                            max(p$n, exact_pairs_kept), levels = levels)
  if (!is.null(exact)) {
    attr(res, "exact_pairs") <- exact$table
    attr(res, "exact_reference") <- if (!is.null(pat$prepared)) {
      prepared_pair_distribution(prepared_handle(pat, info, TRUE), p$beta, p$max_score,
                                 score_type)$uniform_reference
    } else {
      mcmc_size_2_true_score_distribution(
        pat$data, pat$node_column, pat$outcome_column, info$df, "depth", NULL,
        name_column(info), pat$id_column, p$beta, p$max_score, score_type)$uniform_reference
    }
  }
  res
}

# Scores of combinations of 0-based nodes.
combination_scores <- function(combos, pat, info, score_type) {
  if (length(combos) == 0) return(numeric(0))
  node_scores(combos, pat, info, score_type)$scores
}

# Scores of the single classes of `nodes`, for the "beaten by one of its own
# classes" check.
single_scores <- function(nodes, pat, info, score_type) {
  if (score_type == "pwp_rao" || length(nodes) == 0) return(numeric(0))
  combination_scores(as.list(nodes), pat, info, score_type)
}

# Plain-words warning about a search's best combination: the exact best
# pair scores higher, so the search missed it.
best_warnings <- function(best, pat, info, score_type, exact = NULL) {
  if (nrow(best) == 0) return(character(0))
  out <- character(0)
  if (!is.null(exact) && nrow(exact) > 0 && exact$score[1] > best$score[1] + 1e-9) {
    out <- c(out, sprintf(paste0("The best combination found (score %s) scores below the best ",
                                 "pair (%s, score %s): run longer, use more chains or runs, or ",
                                 "search pairs (cocktail_size = 2)."),
                          format(signif(best$score[1], 4)), exact$combination[1],
                          format(signif(exact$score[1], 4))))
  }
  out
}

# Plain-words note about a best combination that one of its own classes
# outscores alone: what is known is that the class alone is the stronger
# association by this score, and (0/1 outcomes) how often the combination's
# takers have the event against the class's other takers. Whether the
# combination adds to its class is a question the score does not answer.
best_notes <- function(best, pat, info, score_type) {
  if (nrow(best) == 0) return(character(0))
  nodes <- best$nodes[[1]]
  singles <- single_scores(nodes, pat, info, score_type)
  if (length(singles) == 0 || max(singles) <= best$score[1] + 1e-9) return(character(0))
  k <- which.max(singles)
  class <- combination_labels(list(nodes[k]), info)
  rates <- ""
  if (score_type %in% score_types_binary) {
    rows <- takers_of(list(nodes, nodes[k]), info, pat)$idx_set
    y <- pat$data[[pat$outcome_column]]
    others <- setdiff(rows[[2]], rows[[1]])
    if (length(rows[[1]]) > 0 && length(others) > 0) {
      rates <- sprintf(paste0("; the event is in %s%% of the combination's %d takers against ",
                              "%s%% of the %d other takers of %s"),
                       format(round(100 * mean(y[rows[[1]]]), 1)), length(rows[[1]]),
                       format(round(100 * mean(y[others]), 1)), length(others), class)
    }
  }
  sprintf(paste0("The best combination (%s, score %s) scores below its class %s alone (score ",
                 "%s): by this score the class alone is the stronger association%s. The score ",
                 "does not say whether the combination adds to its class."),
          best$combination[1], format(signif(best$score[1], 4)), class,
          format(signif(singles[k], 4)), rates)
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
mcmc_best_table <- function(x, n, filtered = FALSE, exclude_nested = TRUE, specific = TRUE,
                            relatives = FALSE, count = TRUE) {
  inputs <- mirvane_inputs(x)
  best <- distinct_states(x, filtered)
  solutions <- best$solutions
  scores <- best$scores
  # Besides the chain's states: the exact best pairs, and the screen's best
  # combinations of the search's size, scored exactly too.
  known <- if (filtered) list() else
    list(attr(x, "exact_pairs", exact = TRUE), attr(x, "screened", exact = TRUE))
  best <- with_known(solutions, scores, known)
  # The floors drop rows, so look a little further than `n`.
  table <- top_table(best$solutions, best$scores, inputs,
                     if (count) signal_pool(n) else max(3 * n, n + 20))
  best_rows(table, inputs, n, exclude_nested, specific, relatives, count)
}

# The best distinct combinations of a GA result as summary() lists them:
# the final population (only its combinations of the reported size, with
# the screen's best of that size, when the search was given one).
ga_best_table <- function(x, n, exclude_nested = TRUE, specific = TRUE, relatives = FALSE,
                          count = TRUE) {
  inputs <- mirvane_inputs(x)
  order_best <- distinct_best(x)
  solutions <- x$final_population[order_best]
  scores <- x$final_scores[order_best]
  size <- attr(x, "cocktail_size", exact = TRUE)
  if (!is.null(size)) {
    keep <- lengths(solutions) == size
    best <- with_known(solutions[keep], scores[keep],
                       list(if (size == 2) attr(x, "exact_pairs", exact = TRUE),
                            attr(x, "screened", exact = TRUE)))
    solutions <- best$solutions
    scores <- best$scores
  }
  table <- top_table(solutions, scores, inputs, if (count) signal_pool(n) else max(3 * n, n + 20))
  best_rows(table, inputs, n, exclude_nested, specific, relatives, count)
}

# `solutions` and `scores` with the combinations of the tables `known` (NULL
# entries skipped) added, each combination once, best first.
with_known <- function(solutions, scores, known) {
  known <- Filter(Negate(is.null), known)
  if (length(known) == 0) return(list(solutions = solutions, scores = scores))
  solutions <- c(unlist(lapply(known, function(t) unclass(t$nodes)), recursive = FALSE),
                 solutions)
  scores <- c(unlist(lapply(known, `[[`, "score")), scores)
  keys <- vapply(solutions, combination_key, "")
  first <- which(!duplicated(keys))
  first <- first[order(-scores[first], first)]
  list(solutions = solutions[first], scores = scores[first])
}

# The first `n` rows a summary reports: the floors, then (unless asked) the
# specificity check.
best_rows <- function(table, inputs, n, exclude_nested, specific, relatives = FALSE,
                      count = TRUE) {
  table <- trusted_rows(table, inputs, exclude_nested)
  signal_rows(table, inputs, n, specific, relatives, count)
}

# Records the plain-words warnings about a result's best combination in
# `warnings` and raises them.
search_warnings <- function(res) {
  inputs <- mirvane_inputs(res)
  # The best combination by score; its relatives need no counting here.
  best <- if (inherits(res, "mirvane_ga")) ga_best_table(res, 1, specific = FALSE, count = FALSE) else
    mcmc_best_table(res, 1, specific = FALSE, count = FALSE)
  best <- with_interaction_columns(best, inputs)
  own_class <- best_notes(best, inputs$patients, inputs$tree, inputs$score_type)
  notes <- best_warnings(best, inputs$patients, inputs$tree, inputs$score_type,
                         attr(res, "exact_pairs", exact = TRUE))
  # What the interaction measure says about a part that, with the rest, gives
  # as many events; for a pair that its own class outscores, the note on that
  # class already says it.
  if (length(own_class) == 0 || (nrow(best) > 0 && length(best$nodes[[1]]) > 2)) {
    notes <- c(notes, interaction_warning(best))
  }
  attr(res, "warnings") <- notes
  attr(res, "notes") <- own_class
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
