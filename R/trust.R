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
  nodes <- node_cells(pat$data[[pat$node_column]])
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

# Scores of combinations of 0-based nodes.
combination_scores <- function(combos, pat, info, score_type) {
  if (length(combos) == 0) return(numeric(0))
  compute_score(lapply(combos, function(v) as.integer(v) + 1L), pat$data, pat$node_column,
                pat$outcome_column, info$df, "depth", pat$id_column, NULL, name_column(info),
                score_type)$scores
}

# Scores of the single classes of `nodes`, for the "beaten by one of its own
# classes" check.
single_scores <- function(nodes, pat, info, score_type) {
  if (score_type == "pwp_rao" || length(nodes) == 0) return(numeric(0))
  combination_scores(as.list(nodes), pat, info, score_type)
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
  # A part of two classes or more says more than the single class above.
  if (length(out) == 0 || length(nodes) > 2) out <- c(out, interaction_warning(best))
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
  list(seeds = lapply(seeds, function(nodes) as.integer(nodes) + 1L),
       pairs = if (top >= 2) exact_best_pairs(pat, info, score_type, min_takers, 10,
                                              levels = levels)$table,
       screen = list(seeds = tabulate(sizes, top), beam = beam),
       # The screen's best of the size the result reports (pairs come with
       # `pairs`).
       reported = if (!is.null(reported) && reported != 2 && length(levels) >= reported)
         screen_table(levels[[reported]], pat, info, score_type, 10))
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

# The specificity check of summaries (binary outcomes). Among a combination's
# relatives through the tree the highest score often goes to a broader class
# whose few extra takers happen to have the event, or to the one subclass
# that holds most of a class's takers. Each listed combination is moved, one
# class and one level at a time, to the relative that names what carries the
# signal: down to a subclass when the rows it drops have the event no more
# often than chance, up to the parent class when the rows it adds have it
# more often than chance (one-sided hypergeometric test against the rows
# outside). Going up claims more, so it needs the stronger evidence: the
# added rows must reach `specific_alpha_up`, the dropped rows must merely
# miss `specific_alpha_down`. Ties in takers go down, as in best_first().
specific_alpha_down <- 0.01
specific_alpha_up <- 0.001

# 0-based parent of each node of a preorder depth vector (-1 for top level).
tree_parents <- function(depth) {
  parent <- rep(-1L, length(depth))
  for (d in setdiff(unique(depth), 1L)) {
    at <- which(depth == d)
    above <- which(depth == d - 1L)
    parent[at] <- above[findInterval(at, above)] - 1L
  }
  parent
}

# The rows taking each class, for the many small questions of the
# specificity check: the table's node cells sorted once, a class's takers
# being the rows holding a node of its subtree (kept once asked).
class_taker_lookup <- function(inputs) {
  pat <- inputs$patients
  info <- inputs$tree
  nodes <- node_cells(pat$data[[pat$node_column]])
  v <- unlist(nodes, use.names = FALSE)
  row <- rep.int(seq_along(nodes), lengths(nodes))
  keep <- !is.na(v) & v >= 0 & v < info$n
  o <- order(v[keep])
  y <- pat$data[[pat$outcome_column]]
  list(nodes = v[keep][o], rows = row[keep][o], upper = info$upper, outcome = y,
       total = list(n = length(y), events = as.numeric(sum(y))), known = new.env(hash = TRUE))
}

class_takers <- function(lookup, class) {
  key <- as.character(class)
  rows <- lookup$known[[key]]
  if (is.null(rows)) {
    from <- findInterval(class - 0.5, lookup$nodes) + 1L
    to <- findInterval(lookup$upper[class + 1L] + 0.5, lookup$nodes)
    rows <- if (to < from) integer(0) else sort(unique(lookup$rows[from:to]))
    lookup$known[[key]] <- rows
  }
  rows
}

# Rows and events of the rows taking each combination.
taker_events <- function(combos, lookup) {
  counts <- vapply(combos, function(v) {
    rows <- class_takers(lookup, v[1])
    for (class in v[-1]) rows <- rows[rows %in% class_takers(lookup, class)]
    c(length(rows), sum(lookup$outcome[rows]))
  }, numeric(2))
  list(n = counts[1, ], events = counts[2, ])
}

# The relatives of `nodes` one class and one level away: each class replaced
# by one of its children (`down`) or by its parent, leaving out repeats and
# combinations holding a class with its ancestor.
tree_neighbours <- function(nodes, parents, children, info) {
  out <- list()
  down <- logical(0)
  for (i in seq_along(nodes)) {
    for (k in c(children[[nodes[i] + 1L]], parents[nodes[i] + 1L])) {
      if (k < 0 || k %in% nodes) next
      x <- nodes
      x[i] <- k
      if (is_nested(list(x), info)) next
      out[[length(out) + 1L]] <- x
      down <- c(down, k != parents[nodes[i] + 1L])
    }
  }
  list(combos = out, down = down)
}

# The most specific relative of `nodes` that carries its signal (see above).
# `memo` (an environment) remembers where each combination on a path led.
specific_combination <- function(nodes, inputs, tree_links, lookup, memo) {
  info <- inputs$tree
  total <- lookup$total
  min_takers <- max(1, inputs$patients$min_takers)
  path <- combination_key(nodes)
  if (!is.null(memo[[path]])) return(memo[[path]])
  current <- taker_events(list(nodes), lookup)
  repeat {
    near <- tree_neighbours(nodes, tree_links$parents, tree_links$children, info)
    if (length(near$combos) == 0) break
    counts <- taker_events(near$combos, lookup)
    # A parent class taken by exactly the same rows says nothing new: look
    # further up, to the first ancestor that adds rows.
    same <- which(!near$down & counts$n == current$n)
    while (length(same) > 0) {
      higher <- lapply(same, function(j) {
        up <- setdiff(near$combos[[j]], nodes)
        k <- tree_links$parents[up + 1L]
        if (k < 0) return(NULL)
        x <- near$combos[[j]]
        x[x == up] <- k
        if (k %in% nodes || is_nested(list(x), info)) NULL else x
      })
      same <- same[!vapply(higher, is.null, TRUE)]
      if (length(same) == 0) break
      near$combos[same] <- higher[!vapply(higher, is.null, TRUE)]
      moved <- taker_events(near$combos[same], lookup)
      counts$n[same] <- moved$n
      counts$events[same] <- moved$events
      same <- same[moved$n == current$n]
    }
    keys <- vapply(near$combos, combination_key, "")
    known <- !vapply(keys, function(k) is.null(memo[[k]]), TRUE)
    # Rows dropped by a subclass, or added by a parent class, and their events.
    changed <- abs(counts$n - current$n)
    changed_events <- abs(counts$events - current$events)
    # The rows outside the narrower combination of the two.
    outside_n <- total$n - ifelse(near$down, counts$n, current$n)
    outside_events <- total$events - ifelse(near$down, counts$events, current$events)
    p <- stats::phyper(changed_events - 1, outside_events, outside_n - outside_events, changed,
                       lower.tail = FALSE)
    p[changed == 0] <- 1
    move <- ifelse(near$down, p > specific_alpha_down, p <= specific_alpha_up) &
      counts$n >= min_takers
    move <- which(move & !keys %in% path)
    if (length(move) == 0) break
    scores <- scores_from_counts(counts$n[move], counts$events[move], total$n, total$events,
                                 inputs$score_type)
    pick <- move[order(-scores, -near$down[move])[1]]
    nodes <- near$combos[[pick]]
    path <- c(path, keys[pick])
    if (known[pick]) {
      nodes <- memo[[keys[pick]]]
      break
    }
    current <- list(n = counts$n[pick], events = counts$events[pick])
  }
  for (k in path) memo[[k]] <- nodes
  nodes
}

# The first `n` rows of a ranked summary table after the specificity check.
# Rows are grouped by the most specific relative that carries their signal:
# groups in the order of their best row, each led by that relative (added,
# and scored, when the table lacks it), then its other rows by score;
# `signal` numbers the groups. Other scores keep the table as it is.
specific_rows <- function(table, inputs, n) {
  if (!inputs$score_type %in% score_types_binary || nrow(table) == 0) {
    return(utils::head(table, n))
  }
  info <- inputs$tree
  parents <- tree_parents(info$depth)
  links <- list(parents = parents,
                children = split(seq_along(parents) - 1L,
                                 factor(parents, levels = seq_along(parents) - 1L)))
  lookup <- class_taker_lookup(inputs)
  memo <- new.env(hash = TRUE)
  # One row is enough to lead the first group.
  rows <- if (n == 1) 1L else seq_len(nrow(table))
  specific <- lapply(table$nodes[rows], specific_combination, inputs = inputs,
                     tree_links = links, lookup = lookup, memo = memo)
  keys <- vapply(specific, combination_key, "")
  own <- vapply(table$nodes[rows], combination_key, "")
  nodes <- list()
  scores <- numeric(0)
  signal <- integer(0)
  groups <- unique(keys)
  for (k in seq_along(groups)) {
    g <- groups[k]
    # A lead the table lacks is scored below, all in one call.
    lead <- table$score[match(g, own)]
    members <- which(keys == g & own != g)
    nodes <- c(nodes, specific[match(g, keys)], unclass(table$nodes)[members])
    scores <- c(scores, lead, table$score[members])
    signal <- c(signal, rep(k, 1L + length(members)))
    if (length(nodes) >= n) break
  }
  missing <- which(is.na(scores))
  scores[missing] <- combination_scores(nodes[missing], inputs$patients, info, inputs$score_type)
  out <- top_table(nodes, scores, inputs, n)
  out$signal <- signal[seq_len(nrow(out))]
  out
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
mcmc_best_table <- function(x, n, filtered = FALSE, exclude_nested = TRUE, specific = TRUE) {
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
  table <- top_table(best$solutions, best$scores, inputs, max(3 * n, n + 20))
  best_rows(table, inputs, n, exclude_nested, specific)
}

# The best distinct combinations of a GA result as summary() lists them:
# the final population (only its combinations of the reported size, with
# the screen's best of that size, when the search was given one).
ga_best_table <- function(x, n, exclude_nested = TRUE, specific = TRUE) {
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
  table <- top_table(solutions, scores, inputs, max(3 * n, n + 20))
  best_rows(table, inputs, n, exclude_nested, specific)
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
best_rows <- function(table, inputs, n, exclude_nested, specific) {
  table <- trusted_rows(table, inputs, exclude_nested)
  if (specific) specific_rows(table, inputs, n) else utils::head(table, n)
}

# Records the plain-words warnings about a result's best combination in
# `warnings` and raises them.
search_warnings <- function(res) {
  inputs <- mirvane_inputs(res)
  best <- suppressMessages(summary(res, n = 1, specific = FALSE))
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
