# Signals of a ranked summary table: rows that are forms of one signal
# (tree relatives, or associations shown through a shared class) grouped
# under one lead, and the specificity walk that moves a lead to the
# relative that names what carries the signal.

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
  cells <- patient_node_values(pat)
  v <- cells$values
  row <- cells$row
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
