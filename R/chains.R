# Several independent chains (MCMC) or runs (genetic algorithm) of one search,
# spread over the user's future plan and pooled into one result. Each replicate
# is an ordinary search with its own seed, so pooled results depend only on
# `seed` and never on the plan or the number of workers.

# Seed of replicate k (1-based): chain 1 keeps `seed`, so one chain reproduces
# a plain search; the others step by a large odd stride, wrapped into the
# seeds the engines accept (0 to 2^31 - 1).
replicate_seeds <- function(seed, n) {
  as.integer((as.numeric(seed) + (seq_len(n) - 1) * 1000003) %% 2147483648)
}

# A base seed for a run without one, drawn from R's generator so that
# set.seed() makes the whole set of replicates reproducible.
draw_base_seed <- function() sample.int(.Machine$integer.max, 1L) - 1L

# The current values of a search's arguments (after its checks), to call it
# again once per replicate.
search_arguments <- function(fun, env) mget(names(formals(fun)), envir = env)

# Applies `fun` to each element of `x` through future.apply under the user's
# plan, with a progressr step per element. Errors inside `fun` come back as
# "mirvane_failure" objects in place of the value, so one failing element
# does not lose the others; a worker that dies stops the whole map with an R
# error naming `what` and, when the future framework says which, the element.
future_map <- function(x, fun, what, labels = as.character(seq_along(x))) {
  progress <- progressr::progressor(steps = length(x))
  task <- function(i) {
    out <- tryCatch(fun(x[[i]]), error = function(e) {
      structure(list(message = conditionMessage(e)), class = "mirvane_failure")
    })
    progress(sprintf("%s %s", what, labels[[i]]))
    out
  }
  tryCatch(
    # future.seed = NULL: the searches draw from their own seeded engines, and
    # the only R random-number state they touch is the save/restore around
    # each native call, which the future framework would otherwise report.
    # The globals are named rather than searched for: the search walks the
    # whole call (patient table included) and costs more than a small search.
    future.apply::future_lapply(seq_along(x), task, future.chunk.size = 1,
                                future.label = "mirvane-%d", future.seed = NULL,
                                future.globals = list(fun = fun, x = x, progress = progress,
                                                      what = what, labels = labels),
                                future.packages = "mirvane"),
    error = function(e) {
      msg <- conditionMessage(e)
      hit <- regmatches(msg, regexpr("mirvane-[0-9]+", msg))
      where <- if (length(hit) == 1) {
        sprintf(" (%s %s)", what, labels[[as.integer(sub("mirvane-", "", hit))]])
      } else ""
      stop(sprintf("A worker failed while running the %ss%s: %s", what, where, msg),
           call. = FALSE)
    })
}

is_failure <- function(x) inherits(x, "mirvane_failure")

# Runs `n` replicates of `search` (a search function called with `args`, its
# seed replaced per replicate) and stops naming the first replicate that
# failed. Returns the replicates and their seeds.
# `vary(k)`, when given, returns further arguments of replicate k.
run_replicates <- function(search, args, n, what, extra = list(), vary = NULL) {
  base <- if (is.null(args$seed)) draw_base_seed() else args$seed
  seeds <- replicate_seeds(base, n)
  tasks <- lapply(seq_len(n), function(k) {
    c(list(seed = seeds[k]), extra, if (!is.null(vary)) vary(k))
  })
  # Replaced whole: modifyList() would merge a list-valued argument (a start
  # list) element by element.
  one <- function(task) {
    args[names(task)] <- task
    do.call(search, args)
  }
  out <- future_map(tasks, one, what)
  failed <- which(vapply(out, is_failure, logical(1)))
  if (length(failed) > 0) {
    k <- failed[1]
    stop(sprintf("%s%s %d of %d (seed %d) failed: %s", toupper(substr(what, 1, 1)),
                 substring(what, 2), k, n,
                 seeds[k], out[[k]]$message), call. = FALSE)
  }
  list(results = out, seeds = seeds, base = base)
}

# --- MCMC chains --------------------------------------------------------------

# `chains` independent runs of an MCMC search, each recording its trace (the
# diagnostics need every recorded score), pooled by pool_chains(). Chain k
# starts on the k-th combination of `args$start` (recycled) when given. The
# exact best pairs do not depend on the chain, so they are enumerated once
# for the pooled result (from `levels`, a screen already run, when given)
# rather than in every chain; `screened` (the screen's best combinations of
# the search's size) joins the pooled result's candidates.
mcmc_chains <- function(search, args, chains, levels = NULL, screened = NULL) {
  keep_trace <- args$trace
  exact_once <- isTRUE(args$exact_pairs) && args$cocktail_size == 2
  if (exact_once) args$exact_pairs <- FALSE
  starts <- args$start
  vary <- if (!is.null(starts)) function(k) list(start = starts[(k - 1) %% length(starts) + 1])
  runs <- run_replicates(without_search_warnings(search),
                         utils::modifyList(args, list(chains = 1)), chains, "chain",
                         extra = list(trace = TRUE), vary = vary)
  pooled <- as_user_search(pool_chains(runs$results, runs$seeds, runs$base, keep_trace,
                                       args$n))
  if (exact_once) {
    inputs <- mirvane_inputs(pooled)
    pooled <- with_exact_pairs(pooled, inputs$patients, inputs$tree, inputs$score_type, args,
                               levels)
  }
  attr(pooled, "screened") <- screened
  search_warnings(pooled)
}

# Importance-weighted reference distribution of recorded scores `y` (already
# capped), binned as the sampler bins them; the same list the sampler reports.
# Weights exp(-y / temperature), shifted by the smallest score so that none
# overflows, make the pooled states of all chains one weighted sample.
weighted_reference <- function(y, temperature, max_score, lower, upper) {
  bins <- length(lower)
  n <- length(y)
  dist <- data.frame(lower = lower, upper = upper, probability = NA_real_, cdf = NA_real_,
                     upper_tail = NA_real_)
  if (n == 0) return(list(distribution = dist, n_samples = 0, weight_ess = NA_real_))
  w <- exp(-(y - min(y)) / temperature)
  bin <- ifelse(y < max_score, floor(10 * y), bins - 1) + 1
  sums <- rowsum(w, bin, reorder = TRUE)
  weights <- numeric(bins)
  weights[as.integer(rownames(sums))] <- sums[, 1]
  total <- sum(w)
  prob <- weights / total
  dist$probability <- prob
  dist$cdf <- pmin(cumsum(prob), 1)
  dist$cdf[bins] <- 1
  dist$upper_tail <- pmin(rev(cumsum(rev(prob))), 1)
  dist$upper_tail[1] <- 1
  list(distribution = dist, n_samples = n,
       weight_ess = min(n, max(1, total * total / sum(w * w))))
}

# The best `n` entries of several chains' top lists, by score (ties keep
# chain order), as one top list.
merge_top <- function(solutions, scores, n) {
  all_scores <- unlist(scores, use.names = FALSE)
  all_solutions <- unlist(solutions, recursive = FALSE, use.names = FALSE)
  if (is.null(all_solutions)) all_solutions <- list()
  keep <- utils::head(order(-all_scores, seq_along(all_scores)), n)
  list(solutions = all_solutions[keep], scores = as.numeric(all_scores[keep]))
}

pool_chains <- function(chains, seeds, base_seed, keep_trace, n_results) {
  first <- chains[[1]]
  inputs <- attr(first, "mirvane", exact = TRUE)
  ref <- first$reference_parameters
  top <- merge_top(lapply(chains, `[[`, "top_solutions"), lapply(chains, `[[`, "top_scores"),
                   n_results)
  top_f <- merge_top(lapply(chains, `[[`, "top_solutions_filtered"),
                     lapply(chains, `[[`, "top_scores_filtered"), n_results)
  traces <- lapply(chains, `[[`, "trace")
  scores <- unlist(lapply(traces, `[[`, "score"), use.names = FALSE)
  covered <- unlist(lapply(traces, `[[`, "covered_patients"), use.names = FALSE)
  dist <- first$uniform_reference$distribution
  reference <- function(keep) {
    weighted_reference(scores[keep], ref$temperature, ref$max_score, dist$lower, dist$upper)
  }
  stats <- first$statistics
  counters <- setdiff(names(stats), c("acceptance_rate", "cocktail_size", "seed"))
  for (name in counters) {
    stats[[name]] <- sum(vapply(chains, function(ch) ch$statistics[[name]], numeric(1)))
  }
  stats$acceptance_rate <- if (stats$total_iterations > 0) {
    stats$accepted_moves / stats$total_iterations
  } else NA_real_
  stats["seed"] <- list(base_seed)
  score_traces <- vapply(traces, `[[`, numeric(nrow(traces[[1]])), "score")
  score_traces <- matrix(score_traces, ncol = length(chains),
                         dimnames = list(NULL, paste0("chain", seq_along(chains))))
  pooled <- list(
    top_solutions = top$solutions, top_scores = top$scores,
    top_solutions_filtered = top_f$solutions, top_scores_filtered = top_f$scores,
    score_distribution = Reduce(`+`, lapply(chains, `[[`, "score_distribution")),
    score_distribution_filtered = Reduce(`+`, lapply(chains, `[[`,
                                                     "score_distribution_filtered")),
    outstanding_scores = unlist(lapply(chains, `[[`, "outstanding_scores"), use.names = FALSE),
    uniform_reference = reference(rep(TRUE, length(scores))),
    uniform_reference_filtered = reference(covered > ref$beta),
    statistics = stats, reference_parameters = ref)
  extra <- setdiff(names(first), c(names(pooled), "trace"))
  pooled[extra] <- first[extra]  # e.g. the PWP context statistics, equal in every chain
  if (keep_trace) {
    pooled$trace <- do.call(rbind, lapply(seq_along(traces), function(k) {
      tr <- traces[[k]]
      tr$chain <- rep(k, nrow(tr))
      tr
    }))
  }
  pooled$chains <- lapply(chains, function(ch) {
    if (!keep_trace) ch$trace <- NULL
    attr(ch, "mirvane") <- inputs  # one shared copy of the inputs
    ch
  })
  pooled$chain_seeds <- seeds
  pooled$score_traces <- score_traces
  pooled$convergence <- chain_convergence(score_traces)
  attr(pooled, "mirvane") <- inputs
  class(pooled) <- c("mirvane_mcmc_chains", class(first))
  pooled
}

#' Convergence diagnostics of several score traces
#'
#' The Gelman-Rubin potential scale reduction factor (R-hat, with the upper
#' limit of its 95% confidence interval) and the effective sample size of the
#' score traces of several MCMC chains, as [coda::gelman.diag()] (without its
#' automatic burn-in: the searches' own `burn_in` is already left out) and
#' [coda::effectiveSize()] (summed over chains) compute them. R-hat near 1
#' means the chains sample the same distribution; above 1.1 they disagree.
#'
#' @param traces a numeric matrix, one column per chain (as the element
#'   `score_traces` of a search run with `chains > 1`), or such a search
#'   result.
#' @return A list with `rhat`, `rhat_upper` and `ess`. R-hat is `NA` for
#'   traces shorter than two iterations; when every chain stays at one value
#'   it is 1 if the values agree and `Inf` if they do not.
#' @examples
#' fit <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2,
#'                    epochs = 2000, temperature = 5, chains = 2, seed = 1)
#' chain_convergence(fit)
#' @export
chain_convergence <- function(traces) {
  if (inherits(traces, "mirvane_mcmc_chains")) traces <- traces$score_traces
  if (!is.matrix(traces) || !is.numeric(traces) || ncol(traces) < 2 || anyNA(traces)) {
    stop("`traces` must be a numeric matrix with one column per chain (at least two).",
         call. = FALSE)
  }
  if (nrow(traces) < 2) return(list(rhat = NA_real_, rhat_upper = NA_real_, ess = NA_real_))
  chains <- coda::mcmc.list(lapply(seq_len(ncol(traces)), function(k) coda::mcmc(traces[, k])))
  ess <- unname(coda::effectiveSize(chains))
  within <- apply(traces, 2, stats::var)
  if (all(within == 0)) {
    rhat <- if (length(unique(traces[1, ])) == 1) 1 else Inf
    return(list(rhat = rhat, rhat_upper = rhat, ess = ess))
  }
  g <- coda::gelman.diag(chains, autoburnin = FALSE)$psrf
  list(rhat = unname(g[1, 1]), rhat_upper = unname(g[1, 2]), ess = ess)
}

#' @rdname mirvane_mcmc
#' @export
print.mirvane_mcmc_chains <- function(x, n = 3, ...) {
  NextMethod()
  conv <- x$convergence
  cat(sprintf("  %d chains, seeds %s: R-hat of the score traces %s, effective sample size %s\n",
              length(x$chains), format_values(x$chain_seeds, 4),
              format(signif(conv$rhat, 4)), format(signif(conv$ess, 4))))
  if (isTRUE(conv$rhat > 1.1)) {
    cat(sprintf(paste0("  Warning: the chains disagree (R-hat %s is above 1.1), so their ",
                       "results are not yet reliable: run them longer or raise the ",
                       "temperature.\n"), format(signif(conv$rhat, 3))))
  }
  invisible(x)
}

# --- GA runs ------------------------------------------------------------------

# A pooled result records the user's call, not a replicate's (which may run
# without the exact pairs or from the screen's seeds): reruns such as
# signal_test() must repeat what the user ran.
as_user_search <- function(pooled) {
  inputs <- attr(pooled, "mirvane", exact = TRUE)
  if (is.null(inputs)) return(pooled)
  inputs$search <- recorded_search()
  attr(pooled, "mirvane") <- inputs
  pooled
}

# `runs` runs of a GA search pooled by pool_runs(); `attributes` (such as the
# screen the runs started from) are set on the pooled result before its
# warnings are raised.
ga_runs <- function(search, args, runs, attributes = list()) {
  out <- run_replicates(without_search_warnings(search),
                        utils::modifyList(args, list(runs = 1)), runs, "run")
  pooled <- as_user_search(pool_runs(out$results, out$seeds, out$base))
  for (name in names(attributes)) attr(pooled, name) <- attributes[[name]]
  search_warnings(pooled)
}

pool_runs <- function(runs, seeds, base_seed) {
  first <- runs[[1]]
  inputs <- attr(first, "mirvane", exact = TRUE)
  pooled <- unclass(first)
  pooled$final_population <- unlist(lapply(runs, `[[`, "final_population"), recursive = FALSE,
                                    use.names = FALSE)
  pooled$final_scores <- unlist(lapply(runs, `[[`, "final_scores"), use.names = FALSE)
  pooled$statistics$cache_hits <- sum(vapply(runs, function(r) r$statistics$cache_hits,
                                             numeric(1)))
  if ("seed" %in% names(pooled$parameters)) pooled$parameters["seed"] <- list(base_seed)
  best <- lapply(runs, function(r) {
    i <- distinct_best(r)[1]
    list(nodes = r$final_population[[i]], score = r$final_scores[[i]])
  })
  keys <- vapply(best, function(b) paste(b$nodes, collapse = ","), "")
  info <- if (is.null(inputs)) list(names = NULL, n = 0L) else inputs$tree
  table <- data.frame(run = seq_along(runs), seed = seeds, stringsAsFactors = FALSE)
  table$combination <- combination_labels(lapply(best, `[[`, "nodes"), info)
  table$nodes <- I(lapply(best, `[[`, "nodes"))
  table$score <- vapply(best, `[[`, numeric(1), "score")
  top <- which.max(table$score)
  pooled$runs <- lapply(runs, function(r) {
    attr(r, "mirvane") <- inputs
    r
  })
  pooled$run_seeds <- seeds
  pooled$best_by_run <- table
  # Share of runs whose best combination is the best one found by any run.
  pooled$agreement <- mean(keys == keys[top])
  attr(pooled, "mirvane") <- inputs
  class(pooled) <- c("mirvane_ga_runs", class(first))
  pooled
}

#' @rdname mirvane_ga
#' @export
print.mirvane_ga_runs <- function(x, n = 3, ...) {
  NextMethod()
  k <- length(x$runs)
  top <- x$best_by_run$combination[which.max(x$best_by_run$score)]
  cat(sprintf("  %d runs, seeds %s: %d of %d found the same best combination (%s)\n", k,
              format_values(x$run_seeds, 4), round(x$agreement * k), k, top))
  invisible(x)
}
