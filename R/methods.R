# Result classes. The list elements stay as the routines return them; the
# tree and patient table of the call ride along in the "mirvane" attribute so
# that summaries can name classes and count takers.

new_mirvane_result <- function(res, class, info, pat, score_type, context = NULL) {
  attr(res, "mirvane") <- list(tree = info, patients = pat, score_type = score_type,
                               context = context, search = recorded_search())
  class(res) <- class
  res
}

mirvane_inputs <- function(x) {
  inputs <- attr(x, "mirvane", exact = TRUE)
  if (is.null(inputs)) stop("This object carries no tree and patient table.", call. = FALSE)
  inputs
}

# Upper-tail probability of the reference distribution at each score's bin.
reference_tail <- function(scores, reference) {
  dist <- reference$distribution
  if (length(scores) == 0 || is.null(dist) || nrow(dist) == 0) return(rep(NA_real_, length(scores)))
  bins <- pmin(floor(scores * 10 + 1e-9) + 1, nrow(dist))
  bins[scores >= dist$lower[nrow(dist)]] <- nrow(dist)
  bins <- pmax(bins, 1)
  dist$upper_tail[bins]
}

top_table <- function(solutions, scores, inputs, n = length(scores), takers = TRUE) {
  keep <- seq_len(min(n, length(scores)))
  solutions <- solutions[keep]
  out <- data.frame(rank = keep, stringsAsFactors = FALSE)
  out$combination <- combination_labels(solutions, inputs$tree)
  if (!is.null(inputs$tree$codes)) out$codes <- combination_codes(solutions, inputs$tree)
  out$nodes <- I(solutions)
  out$score <- as.numeric(scores[keep])
  if (takers) {
    if (is.null(inputs$patients)) {
      stop(paste0("This result was counted from row shards that the workers read: the main ",
                  "process holds no patient table to find the takers and effect sizes of ",
                  "combinations. The pairs with their counts and p-values are in ",
                  "`$significance$pairs`."), call. = FALSE)
    }
    counts <- if (length(solutions) > 0) takers_of(solutions, inputs$tree, inputs$patients) else
      list(idx_set = list(), Takers_set = list())
    out$takers <- lengths(counts$idx_set)
    if (!is.null(inputs$patients$id_column)) out$patients <- lengths(counts$Takers_set)
    out <- cbind(out, effect_sizes(counts$idx_set, inputs))
  }
  out
}

# Whether a summary's outcome is 0/1: by its score when known, else by the
# outcome type the checks decided.
binary_outcome <- function(inputs) {
  if (!is.null(inputs$score_type)) return(!inputs$score_type %in% score_types_continuous)
  !isTRUE(inputs$patients$continuous)
}

# Effect sizes of combinations from their taker rows (1-based row numbers),
# one row per combination. A 0/1 outcome: `events` among the takers, the
# event rate among takers (`rate_takers`) and among the other rows
# (`rate_rest`), their ratio `relative_risk` and its 95% confidence interval
# (`rr_lower`, `rr_upper`; Wald on the log scale, with half a row added to
# each cell when a group has the event in every row; NA when either group
# has no event or the rest is empty). A continuous outcome: the mean among takers
# and among the other rows and their difference `mean_difference`. Rows are
# counted, not patients.
effect_sizes <- function(rows, inputs) {
  pat <- inputs$patients
  y <- as.numeric(pat$data[[pat$outcome_column]])
  n_all <- length(y)
  taken <- as.numeric(lengths(rows))
  total <- sum(y)
  sums <- vapply(rows, function(r) sum(y[r]), numeric(1))
  rest <- n_all - taken
  if (!binary_outcome(inputs)) {
    mean_takers <- ifelse(taken > 0, sums / taken, NA_real_)
    mean_rest <- ifelse(rest > 0, (total - sums) / rest, NA_real_)
    return(data.frame(mean_takers = mean_takers, mean_rest = mean_rest,
                      mean_difference = mean_takers - mean_rest))
  }
  rate_takers <- ifelse(taken > 0, sums / taken, NA_real_)
  rate_rest <- ifelse(rest > 0, (total - sums) / rest, NA_real_)
  rr <- rate_takers / rate_rest
  rr[is.nan(rr)] <- NA_real_
  # When every row of a group has the event the Wald interval collapses to
  # a point; half a row added to each cell keeps it honest there.
  full <- sums == taken | total - sums == rest
  half <- ifelse(full, 0.5, 0)
  se <- sqrt(1 / (sums + half) - 1 / (taken + 2 * half) + 1 / (total - sums + half) -
               1 / (rest + 2 * half))
  se[!(sums > 0 & total - sums > 0 & rest > 0)] <- NA_real_
  data.frame(events = sums, rate_takers = rate_takers, rate_rest = rate_rest, relative_risk = rr,
             rr_lower = rr * exp(-stats::qnorm(0.975) * se),
             rr_upper = rr * exp(stats::qnorm(0.975) * se))
}

#' Methods for MCMC search results
#'
#' `print` shows a short summary of the run; `summary` the best distinct
#' signals with their class names, codes, scores, takers, effect sizes and
#' the reference distribution's upper-tail probability at their score (the
#' share of observed combinations of that size scoring at least as high);
#' `plot` the sampled score distribution against the reference distribution
#' (the exact distribution of observed pairs when the search attached it,
#' otherwise the chain's importance-weighted estimate, and the legend says
#' which); `as.data.frame` the top list as recorded (repeats included)
#' without takers.
#'
#' The sampler's top lists keep the best recorded iterations, so a state the
#' chain stays in fills several places. `summary` and `print` rank the
#' distinct combinations of both top lists (the plain and the filtered one),
#' the exact best pairs (pairs) and the screen's best combinations (larger
#' sizes); when the run recorded a trace (`trace = TRUE`) every distinct
#' state the chain visited joins them. `print` also reports a temperature
#' chosen with `temperature = "auto"` and flags a cold chain (acceptance
#' rate below 0.05 or an effective sample size below 300) in plain words,
#' with what to change.
#'
#' **One row per signal.** A signal shows at several levels of the tree
#' (opioids + benzodiazepines, analgesics + benzodiazepines, opioids +
#' anxiolytics, ...) and through the classes it shares with other
#' combinations. `summary` lists each signal once, in the order of its best
#' score: a combination is counted as a relative of an earlier signal when
#' its classes match the signal's one to one, each equal to or an ancestor
#' or descendant of its match, or when it shares such a class with the
#' signal and at least half of its events (of a continuous outcome, its
#' takers) are among the signal's takers. The column `relatives` counts
#' them; `relatives = TRUE` lists them after their signal. Combinations
#' holding a class together with one of its ancestors (the class alone) are
#' left out unless `exclude_nested = FALSE`.
#'
#' **The form shown.** With a 0/1 outcome (`"hypergeometric"`,
#' `"relative_risk"`) and `specific = TRUE` (default), a signal is shown in
#' the form that names what carries it: its best combination is moved, one
#' class and one level at a time, down to a subclass when the rows the
#' subclass drops have the event less often than the rows it keeps
#' (one-sided hypergeometric test among the class's takers, p <= 0.01) and
#' no more often than the rows outside (they do not reach p <= 0.01 against
#' them), and up to the parent class when the rows the parent adds have the
#' event more often than the rows outside (p <= 0.001); a parent taken by
#' exactly the same rows is passed over. A class whose dropped rows look
#' like the rows kept is thus named, however few they are. The form is
#' scored (and added when the search did not list it); scores are never
#' changed, so a signal's form may score below one of its relatives. The
#' warnings of a search and [signal_test()] use the best score of each
#' signal.
#'
#' **Effect sizes.** For a 0/1 outcome: `events` among the takers,
#' `rate_takers` and `rate_rest` (the event rate among taking rows and among
#' the other rows), their ratio `relative_risk` and its 95% confidence
#' interval `rr_lower`, `rr_upper` (Wald, on the log scale, with half a row
#' added to each cell when a group has the event in every row; `NA` when
#' either group has no event). For a continuous outcome: `mean_takers`, `mean_rest`
#' and `mean_difference`. They count rows, not patients, and do not adjust
#' for anything.
#'
#' For a 0/1 outcome each combination of two classes or more is also set
#' against its parts: `omega025` is the lower credibility bound of Omega
#' (see [interaction_pairs()]) of the combination against the split into
#' two parts that predicts the most events under the additive model (for a
#' pair, its two classes; for a triple, a pair and the third class, or a
#' class and the other two), and `explained_by` names the part of that split
#' with the higher rate without the other: the sub-combination that explains
#' the most. `omega025 <= 0` says the events among the takers are not
#' clearly more than that part and the rest give on their own; the search's
#' plain-words warnings say so when even Omega is at most 0. Both are `NA`
#' for single classes, for splits with an empty cell and for other outcomes.
#'
#' @param x,object a `mirvane_mcmc` object from [mcmc_search()] or
#'   [pwp_mcmc_search()], or a `mirvane_pairs` object from
#'   [pair_score_distribution()].
#' @param n number of combinations to show.
#' @param filtered use the top list restricted to combinations taken by more
#'   than `beta` rows.
#' @param exclude_nested leave out combinations holding a class together with
#'   one of its ancestors (they repeat the class's own signal).
#' @param specific for a 0/1 outcome, show each signal in its most specific
#'   form that carries it (see Details); `FALSE` shows its best-scoring form.
#' @param relatives list each signal's relatives after it (with `signal`
#'   numbering the groups) rather than counting them.
#' @param log plot probabilities on a log scale.
#' @param main plot title.
#' @param row.names,optional ignored; for compatibility with
#'   [as.data.frame()].
#' @param ... further arguments, passed to [plot.default()] by `plot`.
#' @return `summary`: a data frame with `rank`, `combination`, `codes` (the
#'   classes' codes joined by `";"`, when the tree has codes), `nodes`,
#'   `score`, `takers` (rows taking the combination), `patients` (distinct
#'   patients, when the search had an id column), the effect sizes (see
#'   Details), `signal`, `relatives` (`NA` on the rows listed as relatives),
#'   `reference_tail`, `omega025` and `explained_by`; a message says when the result holds fewer
#'   distinct signals than `n`. For a
#'   `mirvane_pairs` object, the non-empty bins of the exact distribution.
#'   `as.data.frame`: `rank`, `combination`, `codes`, `nodes`, `score` (for
#'   `mirvane_pairs`, every bin of the distribution). `print` and `plot`
#'   return `x` invisibly.
#' @examples
#' fit <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2,
#'                    epochs = 2000, seed = 1)
#' print(fit)
#' summary(fit, n = 3)
#' plot(fit)
#' as.data.frame(fit)
#' @name mirvane_mcmc
NULL

#' @rdname mirvane_mcmc
#' @export
print.mirvane_mcmc <- function(x, n = 3, ...) {
  inputs <- attr(x, "mirvane", exact = TRUE)
  stats <- x$statistics
  ref <- x$reference_parameters
  score_type <- if (is.null(inputs)) "unknown" else inputs$score_type
  cat(sprintf("<mirvane MCMC search> %s score, combinations of %s %s\n", score_type,
              format_count(stats$cocktail_size), plural(stats$cocktail_size, "class", "classes")))
  cat(sprintf("  %s iterations (burn-in %s), acceptance rate %s, seed %s\n",
              format_count(stats$total_iterations), format_count(ref$burn_in),
              format(signif(stats$acceptance_rate, 3)),
              if (is.null(stats$seed)) "random" else stats$seed))
  cat(sprintf("  reference: %s recorded states, effective sample size %s\n",
              format_count(x$uniform_reference$n_samples),
              format(signif(x$uniform_reference$weight_ess, 4))))
  choice <- x$temperature_choice
  if (!is.null(choice)) {
    cat(sprintf("  temperature %s chosen by %d pilot run%s (pilot acceptance %s, aim %s to %s)\n",
                format(signif(choice$temperature, 3)), nrow(choice$pilots),
                if (nrow(choice$pilots) == 1) "" else "s", format(signif(choice$acceptance, 2)),
                format(choice$target[1]), format(choice$target[2])))
  }
  frozen <- frozen_chain(x)
  if (!is.null(frozen)) cat("  ", frozen, "\n", sep = "")
  print_trust_notes(x, inputs)
  if (is.null(inputs)) {
    best <- distinct_states(x)
    print_top(best$solutions, best$scores, inputs, n)
  } else {
    best <- suppressMessages(mcmc_best_table(x, n))
    print_top(unclass(best$nodes), best$score, inputs, n)
  }
  invisible(x)
}

# The lines print() adds about how far the result can be trusted.
print_trust_notes <- function(x, inputs) {
  outcome <- if (is.null(inputs)) NULL else outcome_type_text(inputs$patients)
  if (!is.null(outcome)) cat("  ", outcome, "\n", sep = "")
  if (!is.null(inputs$patients$min_takers)) {
    cat(sprintf("  combinations with fewer than %g takers are left out\n",
                inputs$patients$min_takers))
  }
  if (!is.null(attr(x, "exact_pairs", exact = TRUE))) {
    n_pairs <- attr(attr(x, "exact_pairs", exact = TRUE), "n_pairs")
    observed <- attr(x, "exact_reference", exact = TRUE)$n_samples
    cat(sprintf("  best pairs from the exact enumeration of %s%s%s\n",
                if (is.null(observed)) "" else
                  sprintf("all %s observed pairs: ", format_count(observed)),
                sprintf("%s pairs with no class inside the other%s",
                        format_count(if (is.null(n_pairs)) NA else n_pairs),
                        if (is.null(inputs$patients$min_takers)) "" else
                          sprintf(" and at least %s takers",
                                  format_count(inputs$patients$min_takers))),
                if (inherits(x, "mirvane_ga")) " (seeding the population)" else ""))
  }
  screen <- attr(x, "screen", exact = TRUE)
  if (!is.null(screen)) cat("  ", screen_note(screen), "\n", sep = "")
  unreliable <- if (inherits(x, "mirvane_mcmc") && is.null(attr(x, "exact_reference", exact = TRUE)))
    reference_unreliable(x)
  if (!is.null(unreliable)) cat("  note: ", unreliable, "\n", sep = "")
  for (note in attr(x, "warnings", exact = TRUE)) cat("  warning: ", note, "\n", sep = "")
  for (note in attr(x, "notes", exact = TRUE)) cat("  note: ", note, "\n", sep = "")
  invisible()
}

# A cold chain: few accepted proposals, or a reference resting on few
# effective states. NULL when the chain moved enough. The exact pairs, when
# attached, do not depend on the chain, and the line says so.
cold_acceptance <- 0.05
cold_ess <- 300

frozen_chain <- function(x) {
  if (identical(x$reference_parameters$method, "enumeration")) return(NULL)
  rate <- x$statistics$acceptance_rate
  ess <- x$uniform_reference$weight_ess
  if (is.null(rate) || is.na(rate)) return(NULL)
  if (rate >= cold_acceptance && (is.null(ess) || is.na(ess) || ess >= cold_ess)) return(NULL)
  exact <- !is.null(attr(x, "exact_reference", exact = TRUE))
  sprintf(paste0("warning: the chain is cold: it accepted %s of its proposals (effective sample ",
                 "size %s), so it stayed near where it started and its own best list and score ",
                 "distribution show little of the data%s. Raise `temperature` (temperature = ",
                 "\"auto\" picks one from pilot runs) or run more `epochs`."),
          format(signif(rate, 2)), format(signif(ess, 3)),
          if (exact) "; the best pairs and the reference shown come from the exact enumeration" else "")
}

# Labels of a summary table's rows for plots: names with their codes.
plot_labels <- function(table) {
  if (is.null(table$codes) || identical(table$codes, table$combination)) return(table$combination)
  sprintf("%s [%s]", table$combination, table$codes)
}

print_top <- function(solutions, scores, inputs, n) {
  k <- min(n, length(scores))
  if (k == 0) {
    cat("  no combination recorded\n")
    return(invisible())
  }
  labels <- if (is.null(inputs)) vapply(solutions, paste, "", collapse = ", ") else
    combination_labels(solutions[seq_len(k)], inputs$tree)
  cat(sprintf("  best combination%s:\n", if (k > 1) "s" else ""))
  cat(sprintf("    %d. %s (score %s)\n", seq_len(k), labels[seq_len(k)],
              vapply(scores[seq_len(k)], function(v) format(signif(v, 4)), "")), sep = "")
  invisible()
}

#' @rdname mirvane_mcmc
#' @export
summary.mirvane_mcmc <- function(object, n = 10, filtered = FALSE, exclude_nested = TRUE,
                                 specific = TRUE, relatives = FALSE, ...) {
  inputs <- mirvane_inputs(object)
  filtered <- check_flag(filtered, "filtered")
  exclude_nested <- check_flag(exclude_nested, "exclude_nested")
  specific <- check_flag(specific, "specific")
  relatives <- check_flag(relatives, "relatives")
  n <- check_count(n, "n")
  out <- mcmc_best_table(object, n, filtered, exclude_nested, specific, relatives)
  reference <- if (filtered) object$uniform_reference_filtered else object$uniform_reference
  unreliable <- NULL
  if (!filtered && !is.null(attr(object, "exact_reference", exact = TRUE))) {
    reference <- attr(object, "exact_reference", exact = TRUE)
  } else {
    unreliable <- reference_unreliable(object)
  }
  out$reference_tail <- if (is.null(unreliable)) reference_tail(out$score, reference) else
    rep(NA_real_, nrow(out))
  if (!is.null(unreliable)) message(unreliable)
  out <- with_interaction_columns(out, inputs)
  if (nrow(out) < n && !inherits(object, "mirvane_pairs")) {
    message(sprintf(paste0("The result holds %d distinct %s, fewer than the %g asked for. ",
                           "%s"), nrow(out),
                    if (relatives) plural(nrow(out), "combination") else plural(nrow(out), "signal"),
                    n,
                    if (is.null(object$trace))
                      "Run the search with trace = TRUE (every visited state) or a larger `n` to get more." else
                      "The chain visited no more; run more `epochs` or raise `temperature`."))
  }
  out
}

# Distinct recorded states, best first: from the trace when the run kept one
# (every visited state), else from the top list, whose repeats are dropped.
distinct_states <- function(x, filtered = FALSE) {
  if (!is.null(x$trace)) {
    keep <- if (filtered) x$trace$covered_patients > x$reference_parameters$beta else
      rep(TRUE, nrow(x$trace))
    solutions <- x$trace$solution[keep]
    scores <- x$trace$score[keep]
  } else {
    # Without a trace both top lists hold recorded states; the filtered one
    # often adds combinations that the repeats pushed out of the other.
    solutions <- if (filtered) x$top_solutions_filtered else
      c(x$top_solutions, x$top_solutions_filtered)
    scores <- if (filtered) x$top_scores_filtered else c(x$top_scores, x$top_scores_filtered)
  }
  keys <- vapply(solutions, paste, "", collapse = ",")
  first <- which(!duplicated(keys))
  first <- first[order(-scores[first], first)]
  list(solutions = solutions[first], scores = scores[first])
}

#' @rdname mirvane_mcmc
#' @export
as.data.frame.mirvane_mcmc <- function(x, row.names = NULL, optional = FALSE, ...,
                                       filtered = FALSE) {
  filtered <- check_flag(filtered, "filtered")
  solutions <- if (filtered) x$top_solutions_filtered else x$top_solutions
  scores <- if (filtered) x$top_scores_filtered else x$top_scores
  inputs <- attr(x, "mirvane", exact = TRUE)
  if (is.null(inputs)) inputs <- list(tree = list(names = NULL, n = 0L))
  top_table(solutions, scores, inputs, takers = FALSE)
}

#' @rdname mirvane_mcmc
#' @export
plot.mirvane_mcmc <- function(x, filtered = FALSE, log = TRUE, main = NULL, ...) {
  filtered <- check_flag(filtered, "filtered")
  log <- check_flag(log, "log")
  counts <- if (filtered) x$score_distribution_filtered else x$score_distribution
  exact <- identical(x$reference_parameters$method, "enumeration")
  drawn <- plotted_reference(x, filtered)
  dist <- drawn$reference$distribution
  ref_prob <- dist$probability
  ref_prob[is.na(ref_prob)] <- 0
  sampled <- if (sum(counts) > 0) counts / sum(counts) else counts
  used <- which(ref_prob > 0 | sampled > 0)
  if (length(used) == 0) stop("The result holds no recorded score to plot.", call. = FALSE)
  best <- c(distinct_states(x, filtered)$scores,
            if (!filtered) attr(x, "exact_pairs", exact = TRUE)$score)
  xmax <- max(dist$lower[max(used)] + 0.1, best)
  # Histogram bins are 0.1 wide; merge them into about 60 display bins.
  width <- max(0.1, ceiling(xmax / 60 * 10) / 10)
  group <- factor(floor(dist$lower / width + 1e-9), levels = 0:floor(xmax / width + 1e-9))
  ref_bin <- tapply(ref_prob, group, sum, default = 0)
  sampled_bin <- tapply(sampled, group, sum, default = 0)
  left <- (seq_along(ref_bin) - 1) * width
  positive <- c(ref_bin[ref_bin > 0], if (!exact) sampled_bin[sampled_bin > 0])
  ylim <- if (log) c(min(positive) / 2, 1) else c(0, max(positive) * 1.05)
  floor_y <- if (log) ylim[1] else 0
  if (is.null(main)) {
    main <- if (exact) "Exact score distribution of observed pairs" else
      "Sampled scores against the reference distribution"
  }
  # Room above the plot for the legend.
  old_par <- graphics::par(mar = pmax(graphics::par("mar"), c(0, 0, 5.5, 0)))
  on.exit(graphics::par(old_par), add = TRUE)
  graphics::plot(NA, xlim = c(0, max(left) + width), ylim = ylim, log = if (log) "y" else "",
                 xlab = "score", ylab = sprintf("probability per bin of width %g", width),
                 main = "", ...)
  graphics::title(main = main, line = 4)
  bars <- which(ref_bin > 0)
  graphics::rect(left[bars], floor_y, left[bars] + width, ref_bin[bars], col = "grey80",
                 border = "grey55")
  legend_text <- drawn$label
  legend_col <- "grey55"
  legend_lty <- 1
  legend_lwd <- 8
  if (!exact) {
    s <- which(sampled_bin > 0)
    graphics::segments(left[s], sampled_bin[s], left[s] + width, sampled_bin[s],
                       col = "steelblue", lwd = 3)
    legend_text <- c(legend_text, "visited by the sampler")
    legend_col <- c(legend_col, "steelblue")
    legend_lty <- c(legend_lty, 1)
    legend_lwd <- c(legend_lwd, 3)
  }
  if (length(best) > 0) {
    inputs <- attr(x, "mirvane", exact = TRUE)
    if (is.null(inputs)) {
      states <- distinct_states(x, filtered)
      shown <- utils::head(best, 3)
      labels <- vapply(states$solutions, paste, "", collapse = ", ")
    } else {
      # The rows summary() shows: one per signal.
      top <- suppressMessages(mcmc_best_table(x, 3, filtered))
      shown <- top$score
      labels <- plot_labels(top)
    }
    graphics::abline(v = shown, col = "firebrick", lty = 2)
    # Labels run down the dashed lines from the top, clear of the bars below.
    graphics::text(shown, ylim[2], sprintf("%d. %s", seq_along(shown), labels[seq_along(shown)]),
                   srt = 90, adj = c(1, -0.3), cex = 0.7, col = "firebrick", xpd = NA)
    legend_text <- c(legend_text, "best combinations")
    legend_col <- c(legend_col, "firebrick")
    legend_lty <- c(legend_lty, 2)
    legend_lwd <- c(legend_lwd, 1)
  }
  # Above the plotting region, so that it never covers a bar.
  graphics::legend("bottom", inset = c(0, 1), legend = legend_text, col = legend_col,
                   lty = legend_lty, lwd = pmin(legend_lwd, 4), horiz = TRUE, xpd = NA,
                   bty = "n", cex = 0.75)
  invisible(x)
}

# The reference distribution plot() draws and its legend: the exact pair
# distribution when the result is one or the search attached it (never the
# chain's estimate then), otherwise the chain's importance-weighted estimate.
plotted_reference <- function(x, filtered = FALSE) {
  if (identical(x$reference_parameters$method, "enumeration")) {
    return(list(reference = if (filtered) x$uniform_reference_filtered else x$uniform_reference,
                label = "observed pairs (exact)"))
  }
  exact <- attr(x, "exact_reference", exact = TRUE)
  if (!filtered && !is.null(exact)) {
    return(list(reference = exact, label = "reference: all observed pairs (exact enumeration)"))
  }
  list(reference = if (filtered) x$uniform_reference_filtered else x$uniform_reference,
       label = "reference: all observed combinations, estimated from the chain")
}

#' @rdname mirvane_mcmc
#' @export
print.mirvane_pairs <- function(x, ...) {
  inputs <- attr(x, "mirvane", exact = TRUE)
  dist <- x$uniform_reference$distribution
  cat(sprintf("<mirvane exact pair distribution> %s score\n",
              if (is.null(inputs)) "unknown" else inputs$score_type))
  cat(sprintf("  all %s observed pairs of classes (the filtered distribution: %s taken by more than %s rows)\n",
              format_count(x$statistics$total_iterations),
              format_count(x$uniform_reference_filtered$n_samples),
              format_count(x$reference_parameters$beta)))
  if (x$uniform_reference$n_samples > 0) {
    q <- vapply(c(0.5, 0.99), function(p) dist$lower[which(dist$cdf >= p)[1]], numeric(1))
    top <- max(which(dist$probability > 0))
    cat(sprintf("  median score %s, 99%% quantile %s, highest bin [%s, %s]\n",
                format(q[1]), format(q[2]), format(dist$lower[top]), format(dist$upper[top])))
  }
  invisible(x)
}

#' @rdname mirvane_mcmc
#' @export
summary.mirvane_pairs <- function(object, filtered = FALSE, ...) {
  out <- as.data.frame(object, filtered = filtered)
  out[out$pairs > 0, , drop = FALSE]
}

#' @rdname mirvane_mcmc
#' @export
as.data.frame.mirvane_pairs <- function(x, row.names = NULL, optional = FALSE, ...,
                                        filtered = FALSE) {
  filtered <- check_flag(filtered, "filtered")
  reference <- if (filtered) x$uniform_reference_filtered else x$uniform_reference
  counts <- if (filtered) x$score_distribution_filtered else x$score_distribution
  dist <- reference$distribution
  data.frame(lower = dist$lower, upper = dist$upper, pairs = counts,
             probability = dist$probability, upper_tail = dist$upper_tail)
}

#' Methods for genetic-algorithm results
#'
#' `print` shows a short summary of the run; `summary` the best distinct
#' signals of the final population with their class names, codes, scores,
#' takers and effect sizes; `plot` the convergence curve (best and mean score
#' of each generation, with a line saying when the best score was reached:
#' a flat best line means the first generation, seeded by the screen, already
#' held it) when the result records the numeric elements `generation_best`
#' and `generation_mean`, otherwise the distribution of the final
#' population's scores; `as.data.frame` the final population in its order.
#'
#' `summary` lists one row per signal, counts its relatives, shows a 0/1
#' outcome's signals in their most specific form and reports effect sizes,
#' as for MCMC results (see [mirvane_mcmc] for the rules).
#'
#' @param x,object a `mirvane_ga` object from [ga_search()] or
#'   [pwp_ga_search()].
#' @param n number of combinations to show.
#' @param exclude_nested leave out combinations holding a class together with
#'   one of its ancestors.
#' @param specific for a 0/1 outcome, show each signal in its most specific
#'   form that carries it; `FALSE` shows its best-scoring form.
#' @param relatives list each signal's relatives after it rather than
#'   counting them.
#' @param main plot title.
#' @param row.names,optional ignored; for compatibility with
#'   [as.data.frame()].
#' @param ... further arguments, passed to [graphics::plot()] (convergence
#'   curve) or [graphics::hist()] by `plot`.
#' @return `summary`: a data frame with `rank`, `combination`, `codes` (the
#'   classes' codes joined by `";"`, when the tree has codes), `nodes`,
#'   `score`, `takers`, (with an id column) `patients`, the effect sizes,
#'   `signal`, `relatives`, `omega025` and `explained_by` (see
#'   [mirvane_mcmc]), best signal first. `as.data.frame`: `member`, `combination`, `codes`,
#'   `nodes`, `size`, `score`. `print` and `plot` return `x` invisibly.
#' @examples
#' ga <- ga_search(drug_patients, drug_tree, population_size = 30, epochs = 30,
#'                 seed = 1)
#' print(ga)
#' summary(ga, n = 3)
#' plot(ga)
#' head(as.data.frame(ga))
#' @name mirvane_ga
NULL

#' @rdname mirvane_ga
#' @export
print.mirvane_ga <- function(x, n = 3, ...) {
  inputs <- attr(x, "mirvane", exact = TRUE)
  params <- x$parameters
  seed <- params$seed
  cat(sprintf("<mirvane genetic algorithm> %s score\n", params$score_type))
  # The PWP form does not report its seed.
  seed_text <- if (!"seed" %in% names(params)) "" else
    sprintf(", seed %s", if (is.null(seed)) "random" else seed)
  cat(sprintf("  population %g, %g generations%s, %g cache hits\n",
              params$population_size, x$statistics$total_generations, seed_text,
              x$statistics$cache_hits))
  size <- attr(x, "cocktail_size", exact = TRUE)
  if (!is.null(size)) {
    cat(sprintf("  reporting combinations of %d class%s (cocktail_size)\n", size,
                if (size == 1) "" else "es"))
  }
  print_trust_notes(x, inputs)
  if (is.null(inputs)) {
    order_best <- distinct_best(x)
    print_top(x$final_population[order_best], x$final_scores[order_best], inputs, n)
  } else {
    best <- summary(x, n = n)
    print_top(unclass(best$nodes), best$score, inputs, n)
  }
  invisible(x)
}

# What the convergence curve shows: when the best score never rose, the
# best member was there from the first generation (from the screen's seeds,
# when the run had them) and the GA added nothing above it.
convergence_note <- function(best, screen = NULL) {
  finite <- best[is.finite(best)]
  if (length(finite) == 0) return("")
  reached <- which(best >= max(finite) - 1e-9)[1]
  if (reached > 1) {
    return(sprintf("best score %s first reached in generation %d (%s at generation 1)",
                   format(signif(max(finite), 4)), reached, format(signif(finite[1], 4))))
  }
  sprintf("flat best line: the best score (%s) was in the first generation%s; the GA found nothing higher",
          format(signif(max(finite), 4)),
          if (is.null(screen)) "" else ", seeded by the combination screen")
}

# Positions of the distinct members of the final population, best first.
distinct_best <- function(x) {
  keys <- vapply(x$final_population, paste, "", collapse = ",")
  first <- which(!duplicated(keys))
  first[order(-x$final_scores[first], first)]
}

#' @rdname mirvane_ga
#' @export
summary.mirvane_ga <- function(object, n = 10, exclude_nested = TRUE, specific = TRUE,
                               relatives = FALSE, ...) {
  inputs <- mirvane_inputs(object)
  n <- check_count(n, "n")
  exclude_nested <- check_flag(exclude_nested, "exclude_nested")
  specific <- check_flag(specific, "specific")
  relatives <- check_flag(relatives, "relatives")
  with_interaction_columns(ga_best_table(object, n, exclude_nested, specific, relatives), inputs)
}

#' @rdname mirvane_ga
#' @export
as.data.frame.mirvane_ga <- function(x, row.names = NULL, optional = FALSE, ...) {
  inputs <- attr(x, "mirvane", exact = TRUE)
  info <- if (is.null(inputs)) list(names = NULL, n = 0L) else inputs$tree
  out <- data.frame(member = seq_along(x$final_scores), stringsAsFactors = FALSE)
  out$combination <- combination_labels(x$final_population, info)
  if (!is.null(info$codes)) out$codes <- combination_codes(x$final_population, info)
  out$nodes <- I(x$final_population)
  out$size <- lengths(x$final_population)
  out$score <- x$final_scores
  out
}

#' @rdname mirvane_ga
#' @export
plot.mirvane_ga <- function(x, main = NULL, ...) {
  best <- x$generation_best
  mean_score <- x$generation_mean
  if (is.numeric(best) && is.numeric(mean_score) && length(best) > 0 &&
      length(best) == length(mean_score)) {
    # The convergence curve, when the run recorded one.
    if (is.null(main)) main <- sprintf("Convergence over %d generations", length(best))
    generation <- seq_along(best)
    finite <- c(best[is.finite(best)], mean_score[is.finite(mean_score)])
    if (length(finite) == 0) stop("The result holds no finite generation score to plot.", call. = FALSE)
    graphics::plot(generation, best, type = "n", ylim = range(finite), xlab = "generation",
                   ylab = "score", main = main, ...)
    graphics::lines(generation, best, col = "firebrick", lwd = 2)
    graphics::lines(generation, mean_score, col = "steelblue", lwd = 2, lty = 2)
    graphics::legend("bottomright", legend = c("best score", "mean score"),
                     col = c("firebrick", "steelblue"), lty = c(1, 2), lwd = 2, bg = "white",
                     cex = 0.8)
    graphics::mtext(convergence_note(best, attr(x, "screen", exact = TRUE)), side = 3,
                    line = 0.3, cex = 0.75)
    return(invisible(x))
  }
  scores <- x$final_scores
  if (length(scores) == 0) stop("The result holds no final population to plot.", call. = FALSE)
  if (is.null(main)) {
    main <- sprintf("Final population scores after %g generations",
                    x$statistics$total_generations)
  }
  graphics::hist(scores, breaks = 20, col = "grey80", border = "grey60", main = main,
                 xlab = "score", ...)
  graphics::abline(v = max(scores), col = "firebrick", lty = 2)
  graphics::legend("topleft", legend = "best member", col = "firebrick", lty = 2, bg = "white",
                   cex = 0.8)
  invisible(x)
}

# A count as people write it: 1,223,770 rather than 1.22377e+06.
format_count <- function(x) {
  ifelse(is.na(x), "NA", formatC(as.numeric(x), format = "f", digits = 0, big.mark = ","))
}

# `word` or its plural, as `k` asks.
plural <- function(k, word, words = paste0(word, "s")) if (isTRUE(k == 1)) word else words
