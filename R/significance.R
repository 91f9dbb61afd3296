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
# observed pair on each permuted table. Without `labels` the pairs' table
# leaves `combination` NA (for callers that read only nodes and p-values).
test_pairs <- function(res, pat, info, score_type, test, labels = TRUE) {
  if (!score_type %in% score_types_binary) {
    return(test_pairs_rescored(res, pat, info, score_type, test, labels))
  }
  permutations <- test$permutations
  # Two loops report: the pair count, then the permutations.
  native <- with_native_progress(2, "pairs counted, then permuted", if (!is.null(pat$prepared)) {
    prepared_pair_test(prepared_handle(pat, info, FALSE), score_type, permutations,
                       native_seed(test$seed), FALSE)
  } else {
    pair_permutation_test(pat$data, pat$node_column, pat$outcome_column, info$df, "depth",
                          NULL, name_column(info), score_type, permutations,
                          native_seed(test$seed), FALSE)
  })
  attach_native_pair_test(res, info, native, test, labels)
}

# The seed the native pair test reads: negative for a random one.
native_seed <- function(seed) if (is.null(seed)) -1L else seed

# The list of the native pair test attached to `res`.
attach_native_pair_test <- function(res, info, native, test, labels = TRUE) {
  pairs <- native$pairs
  attach_pair_test(res, info, rbind(pairs$first, pairs$second), native$nodes, pairs,
                   native$null_max, test$permutations, test$seed, labels)
}

# The tested pairs (best first; `nodes` a 2-row matrix of 0-based nodes and
# `node_list` the same as a list) with their adjusted p-values, attached to `res`.
attach_pair_test <- function(res, info, nodes, node_list, pairs, null_max, permutations, seed,
                             labels = TRUE) {
  out <- data.frame(combination = if (labels) matrix_labels(nodes, info) else
    rep(NA_character_, ncol(nodes)), stringsAsFactors = FALSE)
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
test_pairs_rescored <- function(res, pat, info, score_type, test, labels = TRUE) {
  counts <- if (!is.null(pat$prepared)) prepared_pair_counts(prepared_handle(pat, info, FALSE)) else
    index_pair_counts(pat$data, pat$node_column, pat$outcome_column, info$df, "depth", NULL,
                      name_column(info))
  if (nrow(counts) == 0) {
    stop("No row takes two classes: there is no observed pair to test.", call. = FALSE)
  }
  combos <- lapply(seq_len(nrow(counts)), function(i) c(counts$first[i], counts$second[i]))
  observed <- node_scores(combos, pat, info, score_type)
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
  attach_pair_test(res, info, matrix(unlist(combos), nrow = 2), combos, pairs, null_max,
                   test$permutations, base, labels)
}

# One permutation of the continuous pair test, as a function of its seed (built
# here so that the workers receive only what it reads): the permuted maximum
# and the ranks j whose observed score the maximum over ranks j and below
# reaches.
pair_permutation <- function(combos, score, pat, info, score_type) {
  grouped <- score_type %in% score_types_needing_ids
  function(s) {
    data <- permute_outcome(pat$data, pat, grouped, s)
    if (!is.null(pat$prepared)) {
      # Another outcome view of the same prepared rows and index.
      pat$prepared <- prepared_variant(pat$prepared, pat$outcome_column,
                                       data[[pat$outcome_column]], s)
    }
    permuted <- node_scores(combos, pat, info, score_type, data)$scores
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
#' **The null maximum is found the way the observed one was.** Each permuted
#' run's best list is what [summary()][summary.mirvane_mcmc] of that run
#' reports, as for the fit: the screen's best combinations and the exact best
#' pairs merged with the search's own, the same floor on takers, nested
#' combinations left out. For a fit of pairs ([mcmc_search()] with
#' `cocktail_size = 2`, or [ga_search()] reporting pairs) whose pairs can be
#' enumerated in a few seconds, no search is repeated: the permuted maxima
#' are those of the exact pair test of [pair_score_distribution()] with the
#' same `permutations` and `seed` (every observed pair of each permuted
#' table scored, so no permuted maximum is missed), and a pair's `p_adjusted`
#' equals its p-value there. That test's family holds every observed pair,
#' also those with fewer than `min_takers` takers and those of a class with
#' its own ancestor, which the fit's list leaves out: its permuted maxima can
#' only be higher, so the p-values err on the safe side.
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
#' possible is `1 / (permutations + 1)`. Above pairs a stochastic search can
#' miss the true maximum, in the observed run and in the permuted ones alike;
#' the p-values then describe the search as run (its settings included), not
#' the best combination that exists.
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
#'   best score), `permutations`, `seed`, `run_seeds` (`NULL` for the exact
#'   pair test), `exact_agreement` (the share of permuted maxima that are the
#'   exact best pair: 1 for the exact pair test, `NA` otherwise) and `method`
#'   (`"exact pairs"` or `"search"`). `summary()` of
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

  base <- if (is.null(seed)) draw_base_seed() else seed
  if (reports_pairs(fit, search) && pair_visits(pat, inputs$tree) <= exact_pair_budget) {
    return(signal_test_pairs(fit, observed, inputs, permutations, base))
  }

  prepared <- pat$prepared
  args <- c(list(patients = if (is.null(prepared)) pat$data else prepared), search$args)
  if ("trace" %in% names(args)) args$trace <- FALSE
  args$verbose <- FALSE
  if (inherits(fit, "mirvane_mcmc_chains")) args$chains <- length(fit$chains)
  if (inherits(fit, "mirvane_ga_runs")) args$runs <- length(fit$runs)
  fun <- get(search$name, envir = environment(signal_test))
  grouped <- inputs$score_type %in% score_types_needing_ids
  seeds <- replicate_seeds(base, permutations)
  # Each permuted run's best list is made as the fit's was: summary() of the
  # run, so that the screen's and the exact pairs' combinations, the floor on
  # takers and the nested combinations left out count alike.
  listed <- max(2 * n, n + 10)
  one <- function(s) {
    args$patients <- if (is.null(prepared)) permute_outcome(args$patients, pat, grouped, s) else {
      # The permuted runs search outcome views of the same prepared rows and
      # index: the table is not rebuilt, nor its index.
      permuted <- permute_outcome(pat$data, pat, grouped, s)
      prepared_variant(prepared, pat$outcome_column, permuted[[pat$outcome_column]], s)
    }
    args$seed <- s
    # A permuted run's notes about its own best combination say nothing about
    # the fit being tested.
    res <- withCallingHandlers(do.call(fun, args), mirvane_search_warning = function(w) {
      invokeRestart("muffleWarning")
    })
    best <- suppressMessages(summary(res, n = listed, specific = FALSE))
    list(keys = vapply(best$nodes, combination_key, ""), scores = best$score)
  }
  runs <- permuted_runs(seeds, one)
  null_max <- vapply(runs, function(r) if (length(r$scores)) max(r$scores) else -Inf, numeric(1))
  top <- observed[, intersect(c("combination", "nodes", "score"), names(observed)), drop = FALSE]
  top$p_adjusted <- max_t_p(top$score, null_max)
  top$p_stepdown <- stepdown_p(top$score, vapply(top$nodes, combination_key, ""), runs)
  fit$significance <- list(top = top, null_max = null_max, permutations = permutations,
                           seed = base, run_seeds = seeds, exact_agreement = NA_real_,
                           method = "search")
  class(fit) <- c("mirvane_tested", class(fit))
  fit
}

# Whether every combination a fit reports is a pair: an MCMC search of
# pairs, or a GA search reporting pairs.
reports_pairs <- function(fit, search) {
  size <- if (identical(search$name, "mcmc_search")) search$args$cocktail_size else
    attr(fit, "cocktail_size", exact = TRUE)
  isTRUE(size == 2)
}

# signal_test() of a fit of pairs: the exact pair test of
# pair_score_distribution() with the same seed, whose permuted maxima are
# the best score over every observed pair of each permuted table (what an
# exact search of that table reports, or more), and its p-values for the
# fit's best pairs.
signal_test_pairs <- function(fit, observed, inputs, permutations, seed) {
  pat <- inputs$patients
  info <- inputs$tree
  exact <- test_pairs(list(), pat, info, inputs$score_type,
                      list(permutations = permutations, seed = seed), labels = FALSE)$significance
  top <- observed[, intersect(c("combination", "nodes", "score"), names(observed)), drop = FALSE]
  top$p_adjusted <- max_t_p(top$score, exact$null_max)
  at <- pair_positions(top$nodes, exact$pairs$nodes)
  # A pair no row takes is not in the table; it scores no more than any pair.
  stepdown <- ifelse(is.na(at), top$p_adjusted, exact$pairs$p_stepdown[at])
  top$p_stepdown <- pmin(cummax(stepdown), top$p_adjusted)
  fit$significance <- list(top = top, null_max = exact$null_max, permutations = permutations,
                           seed = exact$seed, run_seeds = NULL, exact_agreement = 1,
                           method = "exact pairs")
  class(fit) <- c("mirvane_tested", class(fit))
  fit
}

combination_key <- function(nodes) paste(sort(as.integer(nodes)), collapse = ",")

# Position of each combination of `combos` among the pairs `pairs` (a list of
# node pairs), NA when it is not one of them: the first pair holding the same
# two nodes. Scans the pairs once per combination rather than making a key for
# each of the (often millions of) pairs.
pair_positions <- function(combos, pairs) {
  m <- matrix(as.integer(unlist(pairs, use.names = FALSE)), nrow = 2)
  low <- pmin(m[1, ], m[2, ])
  high <- pmax(m[1, ], m[2, ])
  vapply(combos, function(v) {
    v <- sort(as.integer(v))
    at <- if (length(v) == 2) which(low == v[1] & high == v[2]) else integer(0)
    if (length(at) > 0) at[1] else NA_integer_
  }, 1L)
}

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

# The binary scores from a combination's takers and events among `big_n`
# rows with `big_k` events.
scores_from_counts <- function(takers, events, big_n, big_k, score_type) {
  count_scores(takers, events, big_n, big_k, score_type)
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
#' For a pairs result, `summary()` lists the tested pairs as the search
#' summaries list combinations: one row per signal (its relatives counted in
#' `relatives`, listed with `relatives = TRUE`), pairs of a class with its
#' own ancestor left out, names, codes, takers and effect sizes (see
#' [mirvane_mcmc]). A signal shown in a form the test did not list gets the
#' single-step p-value of its score against the permuted maxima (valid for
#' any pair the test covered) and the step-down p-value of that pair.
#'
#' @param x,object a tested result.
#' @param n number of combinations to list.
#' @param exclude_nested,specific,relatives as for
#'   [summary()][summary.mirvane_mcmc].
#' @param main plot title.
#' @param ... passed on to the untested method (`summary`, `print`) or to
#'   [graphics::plot()].
#' @return `summary`: a data frame of the best signals with the columns of
#'   the untested summary (for pairs those of
#'   [summary()][summary.mirvane_mcmc] without `reference_tail`) and
#'   `p_adjusted`, `p_stepdown`. `print` and `plot`
#'   return `x` invisibly.
#' @examples
#' exact <- pair_score_distribution(drug_patients, drug_tree, permutations = 99,
#'                                  seed = 1)
#' summary(exact, n = 3)
#' @name mirvane_tested
NULL

#' @rdname mirvane_tested
#' @export
summary.mirvane_tested <- function(object, n = 10, exclude_nested = TRUE, specific = TRUE,
                                   relatives = FALSE, ...) {
  n <- check_count(n, "n")
  exclude_nested <- check_flag(exclude_nested, "exclude_nested")
  specific <- check_flag(specific, "specific")
  relatives <- check_flag(relatives, "relatives")
  sig <- object$significance
  if (inherits(object, "mirvane_pairs")) {
    return(tested_pair_rows(object, n, exclude_nested, specific, relatives))
  }
  out <- NextMethod(n = n, exclude_nested = exclude_nested, specific = specific,
                    relatives = relatives)
  with_p_values(out, sig$top, sig$null_max)
}

# The p-values of a summary's rows, from the tested rows `tested` (matched
# by combination). A row the test did not list (a signal's lead found by the
# specificity check) gets the single-step p-value of its score against the
# permuted maxima, which holds for any combination the test covered, and no
# step-down p-value.
with_p_values <- function(out, tested, null_max, keys = NULL) {
  key <- vapply(out$nodes, combination_key, "")
  if (is.null(keys)) keys <- vapply(tested$nodes, combination_key, "")
  at <- match(key, keys)
  out$p_adjusted <- tested$p_adjusted[at]
  out$p_stepdown <- tested$p_stepdown[at]
  missing <- is.na(at)
  out$p_adjusted[missing] <- max_t_p(out$score[missing], null_max)
  out
}

# The tested pairs as the search summaries list them: pairs of a class with
# its own ancestor left out (unless asked), one row per signal, with names,
# codes, takers, effect sizes and p-values.
tested_pair_rows <- function(object, n, exclude_nested, specific, relatives) {
  inputs <- mirvane_inputs(object)
  sig <- object$significance
  pairs <- sig$pairs
  if (is.null(inputs$patients)) return(counted_pair_rows(pairs, inputs, n, exclude_nested))
  look <- seq_len(min(nrow(pairs), 4 * signal_pool(n)))
  nodes <- unclass(pairs$nodes)[look]
  keep <- if (exclude_nested) look[!is_nested(nodes, inputs$tree)] else look
  keep <- utils::head(keep, signal_pool(n))
  table <- top_table(unclass(pairs$nodes)[keep], pairs$score[keep], inputs)
  out <- best_rows(table, inputs, n, exclude_nested, specific, relatives)
  keys <- vapply(unclass(pairs$nodes)[keep], combination_key, "")
  out <- with_p_values(out, pairs[keep, , drop = FALSE], sig$null_max, keys)
  # A lead outside the rows looked at: its step-down p-value from the full list.
  lost <- which(is.na(out$p_stepdown) & !vapply(out$nodes, combination_key, "") %in% keys)
  if (length(lost) > 0) {
    all_keys <- vapply(unclass(pairs$nodes), combination_key, "")
    at <- match(vapply(out$nodes[lost], combination_key, ""), all_keys)
    out$p_adjusted[lost] <- ifelse(is.na(at), out$p_adjusted[lost], pairs$p_adjusted[at])
    out$p_stepdown[lost] <- pairs$p_stepdown[at]
  }
  with_interaction_columns(out, inputs)
}

# The best tested pairs of a result counted from row shards read by the
# workers (no patient table here): their counts, score and p-values as the
# test gives them, pairs of a class with its own ancestor left out (unless
# asked).
counted_pair_rows <- function(pairs, inputs, n, exclude_nested) {
  keep <- seq_len(nrow(pairs))
  if (exclude_nested) keep <- keep[!is_nested(unclass(pairs$nodes), inputs$tree)]
  out <- pairs[utils::head(keep, n), , drop = FALSE]
  rownames(out) <- NULL
  cbind(rank = seq_len(nrow(out)), out)
}

#' @rdname mirvane_tested
#' @export
print.mirvane_tested <- function(x, n = 3, ...) {
  NextMethod()
  sig <- x$significance
  top <- suppressMessages(summary(x, n = n))
  k <- min(n, nrow(top))
  cat(sprintf("  permutation test: %s permutations, seed %s\n", format_count(sig$permutations),
              if (is.null(sig$seed)) "random" else format(sig$seed)))
  if (identical(sig$method, "exact pairs")) {
    cat("  permuted maxima from the exact pair test (every observed pair scored)\n")
  } else if (!is.null(sig$exact_agreement) && !is.na(sig$exact_agreement)) {
    cat(sprintf("  permuted runs that found the exact best pair: %s%%\n",
                format(round(100 * sig$exact_agreement, 1))))
  }
  if (k > 0) {
    one <- function(v, digits) vapply(v, function(x) format(signif(x, digits)), "")
    cat(sprintf("    %d. %s (score %s, adjusted p %s, step-down p %s)\n", seq_len(k),
                top$combination[seq_len(k)], one(top$score[seq_len(k)], 4),
                one(top$p_adjusted[seq_len(k)], 3), one(top$p_stepdown[seq_len(k)], 3)),
        sep = "")
  }
  invisible(x)
}

#' @rdname mirvane_tested
#' @export
plot.mirvane_tested <- function(x, n = 3, main = NULL, ...) {
  sig <- x$significance
  pairs <- inherits(x, "mirvane_pairs")
  null_max <- sig$null_max[is.finite(sig$null_max)]
  observed <- if (pairs) sig$pairs$score[is.finite(sig$pairs$score)] else numeric(0)
  # The rows summary() shows: one per signal.
  shown <- suppressMessages(summary(x, n = n))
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
                 sprintf("%s (p %s)", plot_labels(shown), format(signif(shown$p_adjusted, 2))),
                 srt = 90, adj = c(1, -0.3), cex = 0.7, col = "firebrick")
  legend <- c(if (pairs) "observed pairs", "best score of each permutation",
              "best combinations")
  graphics::legend("topright", legend = legend, bty = "n", cex = 0.75,
                   fill = c(if (pairs) "grey85", grDevices::adjustcolor("darkorange", 0.45), NA),
                   border = c(if (pairs) "grey60", "darkorange3", NA),
                   lty = c(if (pairs) NA, NA, 2), col = c(if (pairs) NA, NA, "firebrick"))
  invisible(x)
}
