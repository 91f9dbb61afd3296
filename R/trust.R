# Guards that keep search results honest: a floor on the number of takers,
# nested combinations left out, the exact best pairs beside the sampler's,
# warnings when a search's best looks beaten, and screens that seed the GA.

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
  exact <- exact_best_pairs(pat, info, score_type, pat$min_takers,
                            max(p$n_results, exact_pairs_kept), levels = levels)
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
       pairs = if (top >= 2) exact_best_pairs(pat, info, score_type, min_takers,
                                              exact_pairs_kept, levels = levels)$table,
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
# signal: down to a subclass when the rows it drops have the event less
# often than the rows it keeps (one-sided hypergeometric test among the
# class's takers, p <= `specific_alpha_down`) and no more often than the rows
# outside (they do not reach `specific_alpha_down` against them); up to the
# parent class when the rows it adds have the event more often than the rows
# outside (p <= `specific_alpha_up`). Dropped rows that look like the rows
# kept are part of the signal, however few: the class is named.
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
    # The rows of the narrower combination of the two (kept by a subclass),
    # and the rows outside it.
    kept_n <- ifelse(near$down, counts$n, current$n)
    kept_events <- ifelse(near$down, counts$events, current$events)
    outside_n <- total$n - kept_n
    outside_events <- total$events - kept_events
    above_outside <- stats::phyper(changed_events - 1, outside_events, outside_n - outside_events,
                                   changed, lower.tail = FALSE)
    # Among the broader combination's rows, how often the changed rows would
    # hold so few of its events if they were like the rows kept.
    below_kept <- stats::phyper(changed_events, changed_events + kept_events,
                                changed + kept_n - changed_events - kept_events, changed)
    above_outside[changed == 0] <- 1
    below_kept[changed == 0] <- 1
    move <- ifelse(near$down,
                   below_kept <= specific_alpha_down & above_outside > specific_alpha_down,
                   above_outside <= specific_alpha_up) &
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

# Whether two combinations are the same signal seen at other tree levels:
# as many classes, matched one to one so that each class equals its match or
# is its ancestor or descendant.
tree_relatives <- function(a, b, info) {
  if (length(a) != length(b)) return(FALSE)
  upper <- info$upper
  related <- outer(a, b, function(x, y) {
    x == y | (x < y & y <= upper[x + 1L]) | (y < x & x <= upper[y + 1L])
  })
  matched <- function(i, free) {
    if (i > length(a)) return(TRUE)
    for (j in free[related[i, free]]) if (matched(i + 1L, setdiff(free, j))) return(TRUE)
    FALSE
  }
  matched(1L, seq_along(b))
}

# Whether a combination's association is a lead's seen through a shared
# class: it holds a class equal to, or a tree relative of, one of the lead's,
# and at least half of its events (of a continuous outcome, its takers) are
# among the lead's takers. `rows`, `lead_rows`: 1-based taker rows.
explained_by <- function(nodes, rows, lead, lead_rows, y, binary, info) {
  upper <- info$upper
  shared <- outer(nodes, lead, function(x, z) {
    x == z | (x < z & z <= upper[x + 1L]) | (z < x & x <= upper[z + 1L])
  })
  if (!any(shared)) return(FALSE)
  counted <- if (binary) rows[y[rows] != 0] else rows
  length(counted) > 0 && mean(counted %in% lead_rows) >= 0.5
}

# How many rows of a ranked table a summary looks through for its signals.
signal_pool <- function(n) max(50 * n, 500)

# One row per distinct signal of a ranked summary table, the first `n`.
# Each row is a form of the first signal whose lead it equals or is a tree
# relative of (tree_relatives()), or whose association it shows through a
# shared class (explained_by()); with `specific` and a 0/1 outcome a row
# stands first for its most specific relative that carries the signal
# (specific_combination()), which leads its group (scored, and added when
# the table lacks it). Groups come in the order of their best row. Each row
# shown has `signal` (the group's number) and `relatives` (how many other
# rows of the table fall in the group); with `relatives = TRUE` the group's
# other rows follow its lead, by score. With `count = FALSE` the rows after
# the first `n` signals are not looked at (the counts then stop there).
signal_rows <- function(table, inputs, n, specific = TRUE, relatives = FALSE, count = TRUE) {
  if (nrow(table) == 0) {
    table$signal <- integer(0)
    table$relatives <- integer(0)
    return(table)
  }
  info <- inputs$tree
  own <- unclass(table$nodes)
  own_keys <- vapply(own, combination_key, "")
  specific <- specific && inputs$score_type %in% score_types_binary
  if (specific) {
    parents <- tree_parents(info$depth)
    links <- list(parents = parents,
                  children = split(seq_along(parents) - 1L,
                                   factor(parents, levels = seq_along(parents) - 1L)))
    lookup <- class_taker_lookup(inputs)
    memo <- new.env(hash = TRUE)
  }
  pat <- inputs$patients
  y <- pat$data[[pat$outcome_column]]
  binary <- binary_outcome(inputs)
  rows <- takers_of(own, info, pat)$idx_set
  leads <- list()
  lead_rows <- list()
  # The group of a combination: the first lead it is a tree relative of, or
  # whose association it shows through a shared class.
  group_of <- function(nodes, taken) {
    for (g in seq_along(leads)) {
      if (tree_relatives(nodes, leads[[g]], info) ||
          explained_by(nodes, taken, leads[[g]], lead_rows[[g]], y, binary, info)) return(g)
    }
    NA_integer_
  }
  group <- rep(NA_integer_, nrow(table))
  for (i in seq_len(nrow(table))) {
    found <- length(leads)
    # Without counting relatives, the first `n` signals are enough.
    if (!count && found >= n) break
    g <- group_of(own[[i]], rows[[i]])
    if (is.na(g) && found < n) {
      lead <- if (specific) specific_combination(own[[i]], inputs, links, lookup, memo) else own[[i]]
      taken <- if (identical(lead, own[[i]])) rows[[i]] else takers_of(list(lead), info, pat)$idx_set[[1]]
      g <- group_of(lead, taken)
      if (is.na(g)) {
        leads[[found + 1L]] <- lead
        lead_rows[[found + 1L]] <- taken
        g <- found + 1L
      }
    }
    group[i] <- g
  }
  lead_keys <- vapply(leads, combination_key, "")
  at <- match(lead_keys, own_keys)
  nodes <- list()
  scores <- numeric(0)
  signal <- integer(0)
  count <- integer(0)
  for (g in seq_along(leads)) {
    members <- which(group == g & own_keys != lead_keys[g])
    shown <- if (relatives) members else integer(0)
    nodes <- c(nodes, leads[g], own[shown])
    scores <- c(scores, table$score[at[g]], table$score[shown])
    signal <- c(signal, rep(g, 1L + length(shown)))
    count <- c(count, length(members), rep(NA_integer_, length(shown)))
    if (length(signal) >= n) break
  }
  missing <- which(is.na(scores))
  scores[missing] <- combination_scores(nodes[missing], inputs$patients, info, inputs$score_type)
  out <- top_table(nodes, scores, inputs, n)
  keep <- seq_len(nrow(out))
  out$signal <- signal[keep]
  out$relatives <- count[keep]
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
