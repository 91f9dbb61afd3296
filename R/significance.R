# Permutation p-values adjusted for every combination searched: the exact
# test of all observed pairs (native, from the pair counts) and the test of a
# search's top combinations by rerunning the search on permuted outcomes.

# The searches whose results signal_test() can rerun, by name.
search_functions <- c("mcmc_search", "pwp_mcmc_search", "ga_search", "pwp_ga_search")

# The innermost search call on the stack (its function name and its
# arguments after their checks, the patient table left out: the result keeps
# it already), recorded with a search result so that the same search can be
# run again; NULL outside a search.
recorded_search <- function() {
  ns <- environment(recorded_search)
  for (k in rev(seq_len(sys.nframe()))) {
    fun <- sys.function(k)
    for (name in search_functions) {
      if (identical(fun, get(name, envir = ns))) {
        args <- search_arguments(fun, sys.frame(k))
        args$patients <- NULL
        return(list(name = name, args = args))
      }
    }
  }
  NULL
}

check_permutations <- function(x, allow_zero = FALSE) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x) || x != floor(x) ||
      x < (if (allow_zero) 0 else 1) || x > 1e8) {
    stop(sprintf("`permutations` must be a %s whole number (at most 1e8).",
                 if (allow_zero) "non-negative" else "positive"), call. = FALSE)
  }
  as.numeric(x)
}

# (1 + number of null maxima at or above each score) / (B + 1).
max_t_p <- function(scores, null_max) {
  sorted <- sort(null_max)
  at_least <- length(sorted) - findInterval(scores, sorted, left.open = TRUE)
  (1 + at_least) / (length(null_max) + 1)
}

# The pair test's settings, checked before the enumeration runs.
check_pair_test <- function(permutations, seed, score_type) {
  permutations <- check_permutations(permutations, allow_zero = TRUE)
  seed <- check_seed(seed)
  if (permutations > 0 && identical(score_type, "bootstrap")) {
    stop(paste0("The permutation test of pairs cannot use the \"bootstrap\" score: it draws ",
                "its own unseeded random numbers, so a pair scores differently at every call ",
                "and permuted scores cannot be compared with the observed ones."),
         call. = FALSE)
  }
  list(permutations = permutations, seed = seed)
}

# Runs the exact pair test of a pairs result and attaches it: the binary
# scores count their permutations in native code, the others rescore every
# observed pair on each permuted table.
test_pairs <- function(res, pat, info, score_type, test) {
  if (!score_type %in% score_types_binary) {
    return(test_pairs_rescored(res, pat, info, score_type, test))
  }
  permutations <- test$permutations
  seed <- test$seed
  native_seed <- if (is.null(seed)) -1L else seed
  test <- if (!is.null(pat$prepared)) {
    prepared_pair_test(prepared_handle(pat, info, FALSE), score_type, permutations, native_seed,
                       FALSE)
  } else {
    pair_permutation_test(pat$data, pat$node_column, pat$outcome_column, info$df, "depth",
                          NULL, name_column(info), score_type, permutations, native_seed, FALSE)
  }
  pairs <- test$pairs
  attach_pair_test(res, info, rbind(pairs$first, pairs$second), test$nodes, pairs,
                   test$null_max, permutations, seed)
}

# The tested pairs (best first; `nodes` a 2-row matrix of 0-based nodes and
# `node_list` the same as a list) with their adjusted p-values, attached to `res`.
attach_pair_test <- function(res, info, nodes, node_list, pairs, null_max, permutations, seed) {
  out <- data.frame(combination = matrix_labels(nodes, info), stringsAsFactors = FALSE)
  out$nodes <- I(node_list)
  out$score <- pairs$score
  out$takers <- pairs$takers
  out$events <- pairs$events
  out$p_adjusted <- pairs$p_adjusted
  out$p_stepdown <- pairs$p_stepdown
  res$significance <- list(pairs = out, null_max = null_max, permutations = permutations,
                           seed = seed)
  class(res) <- c("mirvane_tested", class(res))
  res
}

# The pair test of a continuous score. Permutation k permutes the outcome from
# the k-th seed derived from `seed` (as signal_test() does, so the result does
# not depend on the plan) and scores every observed pair on the permuted table.
# The pairs are ranked by observed score, highest first, ties in pair order and
# NaN last; a NaN permuted score never raises a permutation's maximum.
test_pairs_rescored <- function(res, pat, info, score_type, test) {
  counts <- index_pair_counts(pat$data, pat$node_column, pat$outcome_column, info$df, "depth",
                              NULL, name_column(info))
  if (nrow(counts) == 0) {
    stop("No row takes two classes: there is no observed pair to test.", call. = FALSE)
  }
  combos <- lapply(seq_len(nrow(counts)), function(i) c(counts$first[i], counts$second[i]) + 1L)
  observed <- score_pair_list(combos, pat$data, pat, info, score_type)
  ranked <- order(-observed$scores, seq_along(combos))
  combos <- combos[ranked]
  score <- observed$scores[ranked]
  base <- if (is.null(test$seed)) draw_base_seed() else test$seed
  seeds <- replicate_seeds(base, test$permutations)
  runs <- permuted_runs(seeds, pair_permutation(combos, score, pat, info, score_type))
  null_max <- vapply(runs, function(r) r$max, numeric(1))
  reached <- tabulate(unlist(lapply(runs, function(r) r$reached)), nbins = length(score))
  p_adjusted <- max_t_p(score, null_max)
  p_adjusted[is.na(score)] <- 1
  pairs <- list(score = score, takers = observed[["number of takers"]][ranked],
                events = rep(NA_real_, length(score)), p_adjusted = p_adjusted,
                p_stepdown = cummax((1 + reached) / (test$permutations + 1)))
  node_list <- lapply(combos, function(nodes) nodes - 1L)
  attach_pair_test(res, info, matrix(unlist(node_list), nrow = 2), node_list, pairs, null_max,
                   test$permutations, base)
}

score_pair_list <- function(combos, patients, pat, info, score_type) {
  compute_score(combos, patients, pat$node_column, pat$outcome_column, info$df, "depth",
                pat$id_column, NULL, name_column(info), score_type)
}

# One permutation of the continuous pair test, as a function of its seed (built
# here so that the workers receive only what it reads): the permuted maximum
# and the ranks j whose observed score the maximum over ranks j and below
# reaches.
pair_permutation <- function(combos, score, pat, info, score_type) {
  grouped <- score_type %in% score_types_needing_ids
  function(s) {
    permuted <- score_pair_list(combos, permute_outcome(pat$data, pat, grouped, s), pat, info,
                                score_type)$scores
    permuted[is.na(permuted)] <- -Inf
    below <- rev(cummax(rev(permuted)))
    list(max = if (length(below) > 0) below[1] else -Inf, reached = which(below >= score))
  }
}

# Applies `one` to each permutation seed under the user's plan and stops
# naming the first permutation that failed.
permuted_runs <- function(seeds, one) {
  runs <- future_map(as.list(seeds), one, "permutation")
  failed <- which(vapply(runs, is_failure, logical(1)))
  if (length(failed) > 0) {
    stop(sprintf("Permuted run %d of %d (seed %d) failed: %s", failed[1], length(seeds),
                 seeds[failed[1]], runs[[failed[1]]]$message), call. = FALSE)
  }
  runs
}

#' Permutation test of a search's best combinations
#'
#' Runs the search that produced `fit` again, with the same settings, on
#' `permutations` copies of the patient table whose outcome has been permuted
#' (so that no combination goes with it), and takes the best score of each
#' run as a draw of the largest score that chance alone produces. The fit's
#' top combinations then get family-wise adjusted p-values.
#'
#' **What the p-values mean.** `p_adjusted` is the share of permuted runs
#' (counting the observed run once) whose best score reaches the
#' combination's score: the chance that a search of an outcome unrelated to
#' every drug finds something at least this strong *anywhere*. It accounts
#' for every combination the search could have visited, so a combination
#' with `p_adjusted <= 0.05` would be reported by chance in at most 5% of
#' such analyses. `p_stepdown` (Westfall-Young step-down) is at most
#' `p_adjusted`: for the k-th combination it compares with the best permuted
#' score among combinations other than the k - 1 above it, and so gives the
#' later combinations more power. Each permuted run's list of best
#' combinations stands in for that; when the list runs out, its lowest score
#' is used, which can only raise the p-value.
#'
#' **What they do not mean.** They are not the probability that the
#' combination is real, they do not measure the size of the association, and
#' they do not correct for confounding (a drug given to sicker patients
#' scores high in every permutation-free analysis). The smallest p-value
#' possible is `1 / (permutations + 1)`. A stochastic search can miss the
#' true maximum, in the observed run and in the permuted ones: when the
#' permuted runs miss it their best scores are too low and the p-values too
#' small. For pair searches with a 0/1 outcome the result reports, as
#' `exact_agreement`, the share of permuted runs whose best score equals the
#' exact best over all observed pairs; values well below 1 mean the search
#' settings (epochs, temperature) are too weak for the p-values to be
#' trusted.
#'
#' **Recurrent events (PWP).** Results of [pwp_mcmc_search()] and
#' [pwp_ga_search()] are refused. Permuting event status over intervals
#' breaks the order of each patient's events, the at-risk sets and the
#' strata that the PWP model is built on, so the permuted tables are not
#' draws of the model's null. Moving whole patients' drug histories between
#' patients would keep the event structure, but is valid only when the
#' patients exchanged share the same follow-up and stratum pattern and the
#' nuisance covariates do not depend on the drugs; we have not shown that
#' for the tables the PWP context describes. A wrong p-value is worse than
#' none.
#'
#' Scores that group rows by patient (`"wilcoxon"`, `"residuals"`) permute
#' whole patients' outcome vectors between patients with the same number of
#' rows, so that each patient's rows stay together; the others permute the
#' outcome over rows. The permuted runs go through [future.apply::future_lapply()] under the
#' user's plan, as the chains of [mcmc_search()] do, with the outcome
#' permutation and the search seed of run k derived from `seed`: the result
#' is the same under any plan and any number of workers.
#'
#' @param fit a result of [mcmc_search()] or [ga_search()] (several chains
#'   or runs included).
#' @param permutations number of permuted runs, a positive whole number.
#' @param seed `NULL` for a random seed, or a whole number for a reproducible
#'   test.
#' @param n number of the fit's best combinations to test.
#' @return `fit` with class `"mirvane_tested"` added and an element
#'   `significance`: `top` (the tested combinations: `combination`, `nodes`,
#'   `score`, `p_adjusted`, `p_stepdown`), `null_max` (each permuted run's
#'   best score), `permutations`, `seed`, `run_seeds` and `exact_agreement`
#'   (`NA` unless the fit searched pairs with a 0/1 outcome). `summary()` of
#'   the result adds `p_adjusted` and `p_stepdown` to the usual columns,
#'   `print()` shows them for the top rows and `plot()` shows the null
#'   maximum's distribution beside the observed scores.
#' @seealso [pair_score_distribution()] with `permutations` for the exact
#'   test of every observed pair.
#' @examples
#' fit <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 2000,
#'                    seed = 1)
#' tested <- signal_test(fit, permutations = 19, seed = 1)
#' summary(tested, n = 3)
#' @export
signal_test <- function(fit, permutations = 99, seed = NULL, n = 10) {
  if (!inherits(fit, c("mirvane_mcmc", "mirvane_ga")) || inherits(fit, "mirvane_pairs")) {
    stop("`fit` must be a result of mcmc_search() or ga_search().", call. = FALSE)
  }
  inputs <- mirvane_inputs(fit)
  if (identical(inputs$score_type, "pwp_rao")) {
    stop(paste0("PWP search results cannot be tested by permutation: permuting event status ",
                "breaks the recurrent-event structure the score is built on, so the permuted ",
                "tables are not draws of the model's null (see ?signal_test)."), call. = FALSE)
  }
  search <- inputs$search
  if (is.null(search)) {
    stop("`fit` does not record the search that produced it; run the search again.",
         call. = FALSE)
  }
  permutations <- check_permutations(permutations)
  seed <- check_seed(seed)
  n <- check_count(n, "n", min = 1)
  pat <- inputs$patients
  if (sum(pat$data[[pat$outcome_column]] != 0, na.rm = TRUE) == 0) {
    stop("The outcome has no events: there is nothing to test.", call. = FALSE)
  }
  observed <- suppressMessages(summary(fit, n = n, specific = FALSE))
  if (nrow(observed) == 0) stop("`fit` holds no combination to test.", call. = FALSE)

  args <- c(list(patients = pat$data), search$args)
  if ("trace" %in% names(args)) args$trace <- FALSE
  args$verbose <- FALSE
  if (inherits(fit, "mirvane_mcmc_chains")) args$chains <- length(fit$chains)
  if (inherits(fit, "mirvane_ga_runs")) args$runs <- length(fit$runs)
  fun <- get(search$name, envir = environment(signal_test))
  grouped <- inputs$score_type %in% score_types_needing_ids
  pairs_exact <- identical(search$name, "mcmc_search") && identical(args$cocktail_size, 2) &&
    inputs$score_type %in% score_types_binary
  base <- if (is.null(seed)) draw_base_seed() else seed
  seeds <- replicate_seeds(base, permutations)
  one <- function(s) {
    args$patients <- permute_outcome(args$patients, pat, grouped, s)
    args$seed <- s
    # A permuted run's notes about its own best combination say nothing about
    # the fit being tested.
    res <- withCallingHandlers(do.call(fun, args), mirvane_search_warning = function(w) {
      invokeRestart("muffleWarning")
    })
    best <- if (inherits(res, "mirvane_ga")) {
      order_best <- distinct_best(res)
      list(solutions = res$final_population[order_best], scores = res$final_scores[order_best])
    } else distinct_states(res)
    exact <- if (pairs_exact) {
      min(exact_best_pair(args$patients, pat, inputs, res), res$reference_parameters$max_score)
    } else NA_real_
    list(keys = vapply(best$solutions, combination_key, ""), scores = best$scores, exact = exact)
  }
  runs <- permuted_runs(seeds, one)
  null_max <- vapply(runs, function(r) if (length(r$scores)) max(r$scores) else -Inf, numeric(1))
  top <- observed[, intersect(c("combination", "nodes", "score"), names(observed)), drop = FALSE]
  top$p_adjusted <- max_t_p(top$score, null_max)
  top$p_stepdown <- stepdown_p(top$score, vapply(top$nodes, combination_key, ""), runs)
  agreement <- if (pairs_exact) {
    mean(vapply(runs, function(r) isTRUE(all.equal(max(r$scores), r$exact, tolerance = 1e-9)),
                logical(1)))
  } else NA_real_
  fit$significance <- list(top = top, null_max = null_max, permutations = permutations,
                           seed = base, run_seeds = seeds, exact_agreement = agreement)
  class(fit) <- c("mirvane_tested", class(fit))
  fit
}

combination_key <- function(nodes) paste(sort(as.integer(nodes)), collapse = ",")

# Westfall-Young step-down from each permuted run's best list: for the k-th
# combination, the best permuted score outside the k - 1 above it (the list's
# lowest score when the list holds no other), then made non-decreasing.
stepdown_p <- function(scores, keys, runs) {
  hits <- numeric(length(scores))
  for (r in runs) {
    for (k in seq_along(scores)) {
      other <- !r$keys %in% keys[seq_len(k - 1)]
      u <- if (any(other)) max(r$scores[other]) else if (length(r$scores)) min(r$scores) else -Inf
      if (u >= scores[k]) hits[k] <- hits[k] + 1
    }
  }
  cummax((1 + hits) / (length(runs) + 1))
}

# The patient table with its outcome permuted from seed `seed`, drawn from
# R's generator without disturbing the caller's random state.
permute_outcome <- function(patients, pat, grouped, seed) {
  old <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    get(".Random.seed", envir = globalenv(), inherits = FALSE)
  }
  on.exit({
    if (is.null(old)) {
      rm(".Random.seed", envir = globalenv())
    } else assign(".Random.seed", old, envir = globalenv())
  })
  set.seed(seed)
  y <- patients[[pat$outcome_column]]
  if (!grouped) {
    patients[[pat$outcome_column]] <- y[sample.int(length(y))]
    return(patients)
  }
  # Whole patients' outcome vectors move between patients with as many rows.
  ids <- patients[[pat$id_column]]
  rows <- split(seq_along(y), factor(ids, levels = unique(ids)))
  sizes <- lengths(rows)
  out <- y
  for (size in unique(sizes)) {
    same <- rows[sizes == size]
    from <- same[sample.int(length(same))]
    for (j in seq_along(same)) out[same[[j]]] <- y[from[[j]]]
  }
  patients[[pat$outcome_column]] <- out
  patients
}

# The exact best score of a 0/1 outcome table over the pairs a search can
# visit: every observed pair of which neither node lies in the other's subtree.
exact_best_pair <- function(patients, pat, inputs, res) {
  info <- inputs$tree
  counts <- index_pair_counts(patients, pat$node_column, pat$outcome_column, info$df, "depth",
                              NULL, name_column(info))
  counts <- counts[counts$second > info$upper[counts$first + 1], , drop = FALSE]
  if (nrow(counts) == 0) return(-Inf)
  y <- patients[[pat$outcome_column]]
  max(scores_from_counts(counts$takers, counts$events, length(y), sum(y != 0), inputs$score_type))
}

# The binary scores from a combination's takers and events among `big_n`
# rows with `big_k` events.
scores_from_counts <- function(takers, events, big_n, big_k, score_type) {
  if (identical(score_type, "hypergeometric")) {
    -stats::phyper(events - 1, big_k, big_n - big_k, takers, lower.tail = FALSE, log.p = TRUE)
  } else {
    r1 <- events / takers
    r0 <- (big_k - events) / (big_n - takers)
    ifelse(big_n == takers, 0, ifelse(r0 != 0, r1 / r0, ifelse(r1 > 0, Inf, 1)))
  }
}

#' Methods for permutation-tested results
#'
#' Results of [signal_test()] and of [pair_score_distribution()] with
#' `permutations > 0` carry family-wise adjusted p-values: `summary()` lists
#' the best combinations with `p_adjusted` (single-step max-T) and
#' `p_stepdown` (Westfall-Young step-down), `print()` shows them for the top
#' rows and `plot()` the distribution of the permuted maxima beside the
#' observed scores. For a pairs result, `as.data.frame()` still gives the
#' histogram of the exact distribution.
#'
#' A p-value here is the share of outcome permutations in which *some*
#' combination scored at least as high as the listed one: small values say
#' the combination beats the best of all chance associations, not that the
#' association is causal or large. See [signal_test()].
#'
#' The pair test of [pair_score_distribution()] supports the binary scores
#' (`"hypergeometric"`, `"relative_risk"`), counted in native code, and the
#' continuous scores `"wilcoxon"`, `"composite"` and `"residuals"`, whose
#' outcome is permuted by patients (`"wilcoxon"`, `"residuals"`) or over rows
#' (`"composite"`) and whose observed pairs are scored again on every
#' permuted table: one exact enumeration per permutation, much slower than the
#' binary path, spread over the user's future plan. The `"bootstrap"` score is
#' refused: its random draws make a pair score differently at every call.
#'
#' @param x,object a tested result.
#' @param n number of combinations to list.
#' @param main plot title.
#' @param ... passed on to the untested method (`summary`, `print`) or to
#'   [graphics::plot()].
#' @return `summary`: a data frame of the best combinations with the columns
#'   of the untested summary (for pairs: `combination`, `nodes`, `score`,
#'   `takers`, `events`) and `p_adjusted`, `p_stepdown`. `print` and `plot`
#'   return `x` invisibly.
#' @examples
#' exact <- pair_score_distribution(drug_patients, drug_tree, permutations = 99,
#'                                  seed = 1)
#' summary(exact, n = 3)
#' @name mirvane_tested
NULL

#' @rdname mirvane_tested
#' @export
summary.mirvane_tested <- function(object, n = 10, ...) {
  n <- check_count(n, "n")
  sig <- object$significance
  if (inherits(object, "mirvane_pairs")) {
    out <- utils::head(sig$pairs, n)
    return(cbind(data.frame(rank = seq_len(nrow(out))), out))
  }
  out <- NextMethod(n = n)
  key <- vapply(out$nodes, combination_key, "")
  at <- match(key, vapply(sig$top$nodes, combination_key, ""))
  out$p_adjusted <- sig$top$p_adjusted[at]
  out$p_stepdown <- sig$top$p_stepdown[at]
  out
}

#' @rdname mirvane_tested
#' @export
print.mirvane_tested <- function(x, n = 3, ...) {
  NextMethod()
  sig <- x$significance
  top <- if (inherits(x, "mirvane_pairs")) sig$pairs else sig$top
  k <- min(n, nrow(top))
  cat(sprintf("  permutation test: %g permutations, seed %s\n", sig$permutations,
              if (is.null(sig$seed)) "random" else format(sig$seed)))
  if (!is.null(sig$exact_agreement) && !is.na(sig$exact_agreement)) {
    cat(sprintf("  permuted runs that found the exact best pair: %s%%\n",
                format(round(100 * sig$exact_agreement, 1))))
  }
  if (k > 0) {
    cat(sprintf("    %d. %s (score %s, adjusted p %s, step-down p %s)\n", seq_len(k),
                top$combination[seq_len(k)], format(signif(top$score[seq_len(k)], 4)),
                format(signif(top$p_adjusted[seq_len(k)], 3)),
                format(signif(top$p_stepdown[seq_len(k)], 3))), sep = "")
  }
  invisible(x)
}

#' @rdname mirvane_tested
#' @export
plot.mirvane_tested <- function(x, n = 3, main = NULL, ...) {
  sig <- x$significance
  pairs <- inherits(x, "mirvane_pairs")
  top <- if (pairs) sig$pairs else sig$top
  null_max <- sig$null_max[is.finite(sig$null_max)]
  observed <- if (pairs) top$score[is.finite(top$score)] else numeric(0)
  shown <- utils::head(top, n)
  values <- c(null_max, observed, shown$score[is.finite(shown$score)])
  if (length(values) == 0) stop("The result holds no finite score to plot.", call. = FALSE)
  breaks <- pretty(range(values, 0), n = 40)
  density_of <- function(v) {
    if (length(v) == 0) return(numeric(length(breaks) - 1))
    graphics::hist(v, breaks = breaks, plot = FALSE)$density
  }
  null_d <- density_of(null_max)
  obs_d <- density_of(observed)
  if (is.null(main)) main <- "Permuted maxima beside the observed scores"
  graphics::plot(NA, xlim = range(breaks), ylim = c(0, max(null_d, obs_d, 1e-12) * 1.1),
                 xlab = "score", ylab = "density", main = main, ...)
  left <- utils::head(breaks, -1)
  right <- breaks[-1]
  if (pairs) graphics::rect(left, 0, right, obs_d, col = "grey85", border = "grey60")
  graphics::rect(left, 0, right, null_d, col = grDevices::adjustcolor("darkorange", 0.45),
                 border = "darkorange3")
  graphics::abline(v = shown$score, col = "firebrick", lty = 2)
  graphics::text(shown$score, graphics::par("usr")[4],
                 sprintf("%s (p %s)", shown$combination, format(signif(shown$p_adjusted, 2))),
                 srt = 90, adj = c(1, -0.3), cex = 0.7, col = "firebrick")
  legend <- c(if (pairs) "observed pairs", "best score of each permutation",
              "best combinations")
  graphics::legend("topright", legend = legend, bty = "n", cex = 0.75,
                   fill = c(if (pairs) "grey85", grDevices::adjustcolor("darkorange", 0.45), NA),
                   border = c(if (pairs) "grey60", "darkorange3", NA),
                   lty = c(if (pairs) NA, NA, 2), col = c(if (pairs) NA, NA, "firebrick"))
  invisible(x)
}
