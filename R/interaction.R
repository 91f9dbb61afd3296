# Interaction measures: is a combination's risk more than its parts' risks
# give? Every observed pair of classes (interaction_pairs()), and the columns
# the searches' summaries gain for combinations of two classes or more.

# Why a measure is NA, from the flags of the native measures.
interaction_flag_text <- c(
  "no row takes both",
  "no row takes the first class without the second",
  "no row takes the second class without the first",
  "no row takes neither class",
  "no event among the rows taking neither class: RERI and ratio undefined",
  "no event among the rows taking the first class alone: ratio undefined",
  "no event among the rows taking the second class alone: ratio undefined",
  "a cell has no event or only events: logistic coefficient undefined")

interaction_notes <- function(flags) {
  # Every combination of the flags once, looked up by value.
  text <- vapply(seq_len(2L^length(interaction_flag_text)) - 1L, function(f) {
    on <- bitwAnd(f, 2L^(seq_along(interaction_flag_text) - 1L)) != 0
    if (!any(on)) NA_character_ else paste(interaction_flag_text[on], collapse = "; ")
  }, character(1), USE.NAMES = FALSE)
  text[flags + 1L]
}

# The measures exist for 0/1 outcomes only: what to say otherwise.
interaction_refusal <- function(what) {
  sprintf(paste0("Interaction measures are defined for a 0/1 outcome (Omega and its lower bound ",
                 "omega025, RERI, the ratio of relative risks and the logistic interaction ",
                 "coefficient); %s is not supported for now."), what)
}

#' Interaction measures for every observed pair of classes
#'
#' A combination can score high because one of its classes alone carries the
#' risk. For every pair of classes (A, B) that some patient row takes (a row
#' takes a class when it holds the class or one of its descendants), this
#' splits the rows into four cells, both, A without B, B without A and
#' neither, with their takers, events and rates f11, f10, f01, f00, and asks
#' whether the rate with both is more than the two classes' own rates give.
#' The pairs are counted from the node-to-rows index in one pass, as for
#' [pair_score_distribution()]; a pair of a class with its own ancestor is
#' left out (its takers are the descendant's).
#'
#' **Omega** (Noren et al. 2008, Statistics in Medicine 27:3057-3070). With
#' the odds o = f / (1 - f) of each cell's rate, the additive model predicts
#' the rate with both
#' `g11 = 1 - 1 / (max(o00, o10) + max(o00, o01) - o00 + 1)` (the odds add,
#' and no class lowers the risk below the baseline), and
#' `expected_both = E = g11 * takers_both` events. With O the events among
#' the takers of both, `omega = log2((O + 0.5) / (E + 0.5))`, the
#' observed-to-expected ratio shrunk towards 1, and
#' `omega025 = omega - 3.3 (O + 0.5)^(-1/2) - 2 (O + 0.5)^(-3/2)`, the
#' approximate 2.5% quantile of log2 of its Gamma(O + 0.5, E + 0.5)
#' posterior. `omega025 > 0` says the pair has more events than the additive
#' model allows, even after shrinkage; pairs are listed by it, a signal seen
#' at several tree levels first under its most specific pair that carries it
#' (see [mirvane_interactions]).
#'
#' **RERI** `= RR11 - RR10 - RR01 + 1` (relative excess risk due to
#' interaction, additive scale) and **ratio** `= RR11 / (RR10 * RR01)`
#' (multiplicative scale), where a cell's RR is its rate over f00 (Noguchi
#' et al. 2019, Frontiers in Pharmacology 10:1319). Both are `NA` when no
#' event falls among the rows taking neither class (the RRs are undefined);
#' the ratio also when the rows taking one class alone have no event (a
#' division by zero). Every measure is `NA` when a cell has no takers (for
#' example a class whose takers all take the other). `note` says why.
#'
#' **Logistic interaction coefficient**: `logistic` is the interaction term
#' of `glm(y ~ a * b, family = binomial)` with `a`, `b` the rows' taker
#' flags, `logistic_se` its standard error and `logistic_p` its Wald p-value.
#' With one parameter per cell the model is saturated, so its fit is exact
#' in closed form (`log(o11 * o00 / (o10 * o01))`, standard error the square
#' root of the sum over cells of `1 / events + 1 / non-events`), and is given
#' for every pair. It is `NA` when a cell has no event or only events (the
#' fit has no finite maximum).
#'
#' **Permutation test.** With `permutations = B`, the outcome is permuted
#' over the rows B times (the draws of the pair test of
#' [pair_score_distribution()], from `seed`); each permutation recounts the
#' events of every class and every pair and recomputes `omega025` for every
#' pair with a defined `omega025`. `p_adjusted` is the single-step max-T
#' p-value (the share of permutations, counting the observed table once,
#' whose largest `omega025` over all pairs reaches the pair's), `p_stepdown`
#' the Westfall-Young step-down version, never larger. They control the
#' family-wise error over every pair reported. Permuting the outcome
#' removes main effects too, but a class that raises the risk on its own
#' raises the expected count of its pairs with it, so its pairs get no
#' smaller p-values from it. The test uses `omega025`, the statistic the
#' pairs are listed by, rather than the raw `omega`, whose largest values
#' come from pairs with one or two events. The counts run in native code
#' in parallel (option `"mirvane.threads"`); the result depends only on
#' `seed`.
#'
#' Counting the pairs and the permutations report their progress through
#' progressr: wrap the call in [progressr::with_progress()] to see it.
#'
#' @inheritParams mcmc_search
#' @param min_takers pairs taken by fewer rows are left out (and not tested).
#' @param permutations `0` (no test) or the number of outcome permutations
#'   of the max-T test.
#' @param seed `NULL` for a random seed, or a whole number for reproducible
#'   permutations.
#' @param outcome_type,na_action as for [mcmc_search()]; only a 0/1 outcome
#'   is measured.
#' @param context a PWP context ([pwp_context()]): refused for now, the
#'   measures being defined for a 0/1 outcome of independent rows.
#' @return An object of class `mirvane_interactions`: a list with `pairs`
#'   (see [as.data.frame.mirvane_interactions()]), `null_max` (each
#'   permutation's largest `omega025`), `permutations`, `seed`,
#'   `min_takers`, `observed_pairs` (the observed pairs of classes of which
#'   neither lies under the other, before `min_takers`), `rows` and `events`.
#' @seealso [mirvane_interactions] for its methods; the searches'
#'   summaries give the same measure of a combination against its best part
#'   (columns `omega025` and `explained_by`).
#' @examples
#' inter <- interaction_pairs(drug_patients, drug_tree, permutations = 99, seed = 1)
#' inter
#' head(summary(inter), 3)
#' @export
interaction_pairs <- function(patients, tree, node_column = "nodes",
                              outcome_column = remembered_outcome(patients),
                              min_takers = 5, permutations = 0, seed = NULL,
                              outcome_type = "auto", na_action = "fail", context = NULL) {
  info <- tree_info(tree)
  if (info$n < 2) stop("`tree` must have at least two nodes to form pairs.", call. = FALSE)
  pat <- check_patients(patients, node_column, outcome_column, NULL)
  check_patient_nodes(pat, info)
  if (!is.null(context)) stop(interaction_refusal("the PWP recurrent-event model"), call. = FALSE)
  pat <- check_outcome(pat, na_action, outcome_type)
  if (pat$continuous) {
    stop(interaction_refusal(sprintf("the continuous outcome `%s`", pat$outcome_column)),
         call. = FALSE)
  }
  min_takers <- check_min_takers(min_takers)
  test <- check_pair_test(permutations, seed, "hypergeometric")
  if (sum(pat$data[[pat$outcome_column]]) == 0) {
    stop("The outcome has no events: there is no interaction to measure.", call. = FALSE)
  }
  # The pair count reports, then the permutations when there are any.
  res <- with_native_progress(
    1 + (test$permutations > 0), "interaction pairs counted, then permuted",
    interaction_pairs_cpp(patient_frame(pat), pat$node_column, pat$outcome_column, info$df, "depth",
                          NULL, name_column(info), min_takers, test$permutations,
                          if (is.null(test$seed)) -1L else test$seed, FALSE,
                          specific_alpha_up))
  if (res$observed_pairs == 0) {
    stop(paste0("No row takes two classes of which neither lies under the other: there is no ",
                "observed pair to measure."), call. = FALSE)
  }
  raw <- res$pairs
  if (nrow(raw) == 0) {
    stop(sprintf(paste0("No observed pair has at least %g takers (min_takers); the most any ",
                        "pair has is fewer. Lower `min_takers`."), min_takers), call. = FALSE)
  }
  # The pairs are kept as their two node indices beside the numeric columns;
  # the labels and the list column of nodes, costly for a million pairs, are
  # built when the table is asked for (interaction_table()), for the rows
  # asked.
  out <- list(first = raw$first, second = raw$second)
  cells <- c("takers_both", "events_both", "takers_first_only", "events_first_only",
             "takers_second_only", "events_second_only", "takers_neither", "events_neither")
  for (column in c(cells, "expected_both", "omega", "omega025", "reri", "ratio", "logistic",
                   "logistic_se", "logistic_p")) {
    out[[column]] <- raw[[column]]
  }
  if (test$permutations > 0) {
    out$p_adjusted <- raw$p_adjusted
    out$p_stepdown <- raw$p_stepdown
  }
  out$flags <- raw$flags
  out$rank_omega025 <- raw$rank_omega025
  out$gives_way_first <- raw$gives_way_first
  out$gives_way_second <- raw$gives_way_second
  out <- structure(out, class = "data.frame", row.names = .set_row_names(length(raw$first)))
  res <- list(pairs = out, null_max = res$null_max, permutations = test$permutations,
              seed = test$seed, min_takers = min_takers, observed_pairs = res$observed_pairs,
              rows = res$rows, events = res$events)
  new_mirvane_result(res, "mirvane_interactions", info, pat, "hypergeometric")
}

# The table of pairs `rows` (all by default) with its documented columns,
# from the compact columns the result keeps.
interaction_table <- function(x, rows = NULL) {
  raw <- .subset2(x, "pairs")
  if (!is.null(rows)) raw <- raw[rows, , drop = FALSE]
  info <- mirvane_inputs(x)$tree
  out <- list(combination = matrix_labels(rbind(raw$first, raw$second), info),
              nodes = I(pair_node_list(raw$first, raw$second)))
  compact <- c("first", "second", "flags", "rank_omega025", "gives_way_first", "gives_way_second")
  for (column in setdiff(names(raw), compact)) out[[column]] <- raw[[column]]
  rate <- function(events, takers) {
    r <- events / takers
    r[takers == 0] <- NA_real_
    r
  }
  out$rate_both <- rate(out$events_both, out$takers_both)
  out$rate_first_only <- rate(out$events_first_only, out$takers_first_only)
  out$rate_second_only <- rate(out$events_second_only, out$takers_second_only)
  out$rate_neither <- rate(out$events_neither, out$takers_neither)
  out$rate_expected <- out$expected_both / out$takers_both
  out$note <- interaction_notes(raw$flags)
  out$rank_omega025 <- raw$rank_omega025
  out$gives_way_to <- rep(NA_character_, length(raw$first))
  way <- which(!is.na(raw$gives_way_first))
  if (length(way) > 0) {
    out$gives_way_to[way] <- matrix_labels(rbind(raw$gives_way_first[way],
                                                 raw$gives_way_second[way]), info)
  }
  structure(out, class = "data.frame", row.names = .set_row_names(length(raw$first)))
}

#' @rdname mirvane_interactions
#' @export
`$.mirvane_interactions` <- function(x, name) {
  if (identical(name, "pairs")) interaction_table(x) else .subset2(x, name)
}

#' @rdname mirvane_interactions
#' @export
`[[.mirvane_interactions` <- function(x, i, ...) {
  if (identical(i, "pairs")) interaction_table(x) else .subset2(x, i)
}

#' Methods for interaction measures
#'
#' `as.data.frame()` gives every pair reported by [interaction_pairs()],
#' listed by `rank_omega025`, highest first (pairs whose measures are
#' undefined last).
#'
#' **Order.** An interaction shows at several tree levels. A pair of broader
#' classes (each class the narrower pair's class or an ancestor of it) holds
#' the narrower pair's takers of both and extra rows, and chance in its
#' cells (a class alone with a few events less) can give it the higher
#' `omega025` though its extra takers add nothing; a pair of subclasses
#' holding part of the signal's takers can too, by a few events more. What
#' an analyst wants first is the most specific pair that carries the signal.
#' So, between two such pairs with a defined `omega025`, the broader one
#' names the signal only when its extra takers of both have more events
#' than its additive model expects (`expected_both / takers_both`;
#' one-sided binomial test, p <= 0.001, the evidence the searches'
#' summaries ask before naming a broader class); otherwise the narrower
#' pair names it, and the other gives way. Each pair moves to the pair it
#' gives way to with the highest `omega025` (then the deeper, then the first
#' in node order), and on from there, until a pair gives way to none (or
#' the walk comes back to a pair it passed, where it stops): `gives_way_to`
#' is that pair (`NA` when the pair names its own signal). A pair that
#' names a signal is listed by `rank_omega025`, the highest `omega025` of
#' itself and of the pairs that give way to it; a pair that gives way by its
#' own `omega025`, after the pair it gives way to. At equal values a pair
#' naming its signal goes first, then the pair of deeper classes (as when a
#' class is taken by exactly the rows of its only used subclass: the
#' subclass names what the takers take), then node order. `omega025` and the
#' other measures stay each pair's own; the permutation test uses
#' `omega025`.
#'
#' `summary()` gives the first `n` rows with a `rank`, `print()` a
#' short account and the top pairs, and `plot()` each pair's rate with both
#' classes against the rate the additive model expects (`E / takers_both`),
#' point size growing with the takers of both: pairs above the diagonal have
#' more events than their classes' own rates give; the top pairs are
#' labelled.
#'
#' @param x,object a result of [interaction_pairs()].
#' @param n number of pairs to list, print or label.
#' @param name,i an element of the result; `x$pairs` and `x[["pairs"]]` give
#'   the table of `as.data.frame(x)`, built at each call (the result keeps
#'   each pair as its two node indices and builds the labels and the list
#'   column of nodes when asked: `summary()`, `print()` and `plot()` build
#'   them for the rows they show only).
#' @param main plot title.
#' @param row.names,optional ignored; for compatibility with
#'   [as.data.frame()].
#' @param ... ignored by `summary`, `print` and `as.data.frame`; passed to
#'   [graphics::plot()] by `plot`.
#' @return `as.data.frame`: a data frame with the columns `combination`,
#'   `nodes` (0-based), `takers_both`, `events_both`, `takers_first_only`,
#'   `events_first_only`, `takers_second_only`, `events_second_only`,
#'   `takers_neither`, `events_neither`, `expected_both` (E), `omega`,
#'   `omega025`, `reri`, `ratio`, `logistic`, `logistic_se`, `logistic_p`,
#'   with permutations `p_adjusted` and `p_stepdown`, then the rates
#'   `rate_both`, `rate_first_only`, `rate_second_only`, `rate_neither`,
#'   `rate_expected` (E / takers_both), `note` (why a measure is `NA`),
#'   `rank_omega025` (the value the pair is listed by) and `gives_way_to`
#'   (the pair that names the pair's signal, `NA` when it names its own;
#'   see Order).
#'   "First" is the pair's first class in `combination`. `summary`: the same
#'   with `rank` first, for the first `n` pairs. `print` and `plot` return
#'   `x` invisibly.
#' @examples
#' inter <- interaction_pairs(drug_patients, drug_tree)
#' summary(inter, n = 3)
#' plot(inter)
#' @name mirvane_interactions
NULL

#' @rdname mirvane_interactions
#' @export
as.data.frame.mirvane_interactions <- function(x, row.names = NULL, optional = FALSE, ...) {
  interaction_table(x)
}

#' @rdname mirvane_interactions
#' @export
summary.mirvane_interactions <- function(object, n = 10, ...) {
  n <- check_count(n, "n")
  out <- interaction_table(object, seq_len(min(n, nrow(.subset2(object, "pairs")))))
  cbind(data.frame(rank = seq_len(nrow(out))), out)
}

#' @rdname mirvane_interactions
#' @export
print.mirvane_interactions <- function(x, n = 3, ...) {
  n <- check_count(n, "n")
  pairs <- .subset2(x, "pairs")
  cat("<mirvane interaction measures> every observed pair against the additive model\n")
  cat(sprintf("  %d rows, %g events; %d pairs with at least %g takers (of %g observed)\n",
              as.integer(x$rows), x$events, nrow(pairs), x$min_takers, x$observed_pairs))
  above <- sum(pairs$omega025 > 0, na.rm = TRUE)
  cat(sprintf("  %d pair%s with omega025 > 0 (more events than the classes' own rates give)\n",
              above, if (above == 1) "" else "s"))
  if (x$permutations > 0) {
    cat(sprintf("  max-T permutation test of omega025: %g permutations, seed %s\n",
                x$permutations, if (is.null(x$seed)) "random" else format(x$seed)))
  }
  k <- min(n, nrow(pairs))
  if (k > 0) {
    top <- interaction_table(x, seq_len(k))
    p <- if (x$permutations > 0) sprintf(", adjusted p %s", format(signif(top$p_adjusted, 3))) else ""
    cat(sprintf("    %d. %s: %g of %g takers of both (expected %s), omega025 %s%s\n",
                seq_len(k), top$combination, top$events_both, top$takers_both,
                format(signif(top$expected_both, 3)), format(signif(top$omega025, 3)), p),
        sep = "")
  }
  invisible(x)
}

#' @rdname mirvane_interactions
#' @export
plot.mirvane_interactions <- function(x, n = 5, main = NULL, ...) {
  n <- check_count(n, "n")
  pairs <- .subset2(x, "pairs")
  rate_both <- pairs$events_both / pairs$takers_both
  rate_expected <- pairs$expected_both / pairs$takers_both
  ok <- is.finite(rate_expected) & is.finite(rate_both)
  if (!any(ok)) stop("No pair has a defined expected rate to plot.", call. = FALSE)
  p <- data.frame(rate_expected = rate_expected[ok], rate_both = rate_both[ok],
                  takers_both = pairs$takers_both[ok])
  if (is.null(main)) main <- "Rate with both classes against the additive model"
  lim <- range(0, p$rate_expected, p$rate_both)
  size <- 0.4 + 1.6 * sqrt(p$takers_both / max(p$takers_both))
  top <- seq_len(min(n, nrow(p)))
  colour <- ifelse(seq_len(nrow(p)) %in% top, "firebrick", grDevices::adjustcolor("grey30", 0.5))
  graphics::plot(p$rate_expected, p$rate_both, xlim = lim, ylim = lim, cex = size, col = colour,
                 xlab = "rate expected with both (additive model)",
                 ylab = "observed rate with both", main = main, ...)
  graphics::abline(0, 1, lty = 2, col = "grey50")
  if (length(top) > 0) {
    labels <- interaction_table(x, which(ok)[top])$combination
    graphics::text(p$rate_expected[top], p$rate_both[top], labels, pos = 4,
                   cex = 0.7, col = "firebrick", xpd = NA)
  }
  invisible(x)
}

# The interaction columns of a search summary: for each combination of two
# classes or more, its omega025 against the part that explains the most of
# its events, and that part's name. Every split of the combination into two
# parts S and R is a pair (S, R) as above, with "takes S" meaning taking all
# of S; the part explains the most when its split predicts the most events
# under the additive model (the largest E, so the smallest omega025). The
# part named is the side of that split with the higher rate without the
# other. NA for single classes, for splits whose cells are empty and for
# outcomes other than 0/1. The attribute "omega" keeps the point estimates
# for the warnings.
with_interaction_columns <- function(table, inputs) {
  omega <- rep(NA_real_, nrow(table))
  omega025 <- rep(NA_real_, nrow(table))
  part <- rep(NA_character_, nrow(table))
  binary <- nrow(table) > 0 && isTRUE(inputs$score_type %in% score_types_binary)
  if (binary) {
    lookup <- class_taker_lookup(inputs)
    total <- lookup$total
  }
  for (i in seq_len(if (binary) nrow(table) else 0)) {
    nodes <- sort(unique(as.integer(table$nodes[[i]])))
    k <- length(nodes)
    if (k < 2 || k > 12) next
    # Splits: subsets holding the first class, so each split comes once.
    masks <- seq_len(2^(k - 1) - 1) - 1L
    sides <- lapply(masks, function(m) {
      first <- c(TRUE, bitwAnd(m, 2L^(seq_len(k - 1) - 1L)) != 0)
      list(nodes[first], nodes[!first])
    })
    sides <- Filter(function(s) length(s[[2]]) > 0, sides)
    parts <- unique(unlist(lapply(sides, identity), recursive = FALSE))
    counts <- taker_events(c(parts, list(nodes)), lookup)
    at <- function(s) match(list(s), parts)
    whole <- length(parts) + 1L
    a <- vapply(sides, function(s) at(s[[1]]), 1L)
    b <- vapply(sides, function(s) at(s[[2]]), 1L)
    n11 <- rep(counts$n[whole], length(sides))
    e11 <- rep(counts$events[whole], length(sides))
    m <- interaction_measures_cpp(n11, e11, counts$n[a] - n11, counts$events[a] - e11,
                                  counts$n[b] - n11, counts$events[b] - e11,
                                  rep(total$n, length(sides)) - counts$n[a] - counts$n[b] + n11,
                                  rep(total$events, length(sides)) - counts$events[a] -
                                    counts$events[b] + e11)
    if (all(is.na(m$expected_both))) next
    j <- which.max(m$expected_both)
    omega[i] <- m$omega[j]
    omega025[i] <- m$omega025[j]
    rate_a <- (counts$events[a[j]] - e11[j]) / (counts$n[a[j]] - n11[j])
    rate_b <- (counts$events[b[j]] - e11[j]) / (counts$n[b[j]] - n11[j])
    part[i] <- combination_labels(list(if (rate_a >= rate_b) sides[[j]][[1]] else sides[[j]][[2]]),
                                  inputs$tree)
  }
  table$omega025 <- omega025
  table$explained_by <- part
  attr(table, "omega") <- omega
  table
}

# The plain-words warning about a best combination whose takers have no
# more events than its part `explained_by` and the rest give on their own
# under the additive model (Omega at most 0; a small omega025 alone only
# says the events are few).
interaction_warning <- function(best) {
  omega <- attr(best, "omega", exact = TRUE)
  if (nrow(best) == 0 || length(omega) == 0 || is.na(omega[1]) || omega[1] > 0) {
    return(character(0))
  }
  sprintf(paste0("The best combination found (%s) has no more events among its takers than ",
                 "its part %s and the rest give on their own (Omega %s <= 0 against the ",
                 "additive model, omega025 %s): the combination may add nothing to %s; see ",
                 "interaction_pairs()."),
          best$combination[1], best$explained_by[1], format(signif(omega[1], 3)),
          format(signif(best$omega025[1], 3)), best$explained_by[1])
}
