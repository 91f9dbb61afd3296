# One search per outcome column, spread over the user's future plan, gathered
# into one tidy table.

#' Search for combinations associated with each of several outcomes
#'
#' Runs one search per outcome column of `patients` and stacks the best
#' combinations of every outcome into one data frame: a screen over many
#' adverse events at once. The searches run through
#' [future.apply::future_lapply()] under the plan the user set with
#' [future::plan()] (sequentially by default) and report progress through
#' progressr. A search that fails on one outcome leaves a row holding its
#' error message; the other outcomes are kept.
#'
#' @param patients a data frame as for [mcmc_search()], with one column per
#'   outcome.
#' @param tree the drug-class tree, as for [mcmc_search()].
#' @param outcomes names of the outcome columns to scan.
#' @param method `"pairs"` scores every pair of classes taken by at least
#'   one patient row (exhaustive, no random numbers; ancestor-descendant pairs
#'   included, as in [pair_score_distribution()]); `"mcmc"` runs
#'   [mcmc_search()] and `"ga"` runs [ga_search()].
#' @param n number of best combinations kept per outcome.
#' @param score_type score to maximise; `NULL` takes `"hypergeometric"` for
#'   a 0/1 outcome and `"wilcoxon"` for a continuous one (which needs
#'   `id_column`).
#' @param node_column,id_column as for [mcmc_search()].
#' @param ... further arguments of [mcmc_search()] or [ga_search()] (for
#'   example `cocktail_size`, `epochs`, `seed`, `chains`, `runs`); unused by
#'   `"pairs"`.
#' @return A data frame with one row per combination kept, outcomes in the
#'   order given and combinations best first: `outcome`, `rank`,
#'   `combination` (class names), `nodes` (0-based node indices), `score`,
#'   `takers` (patient rows taking the combination), `omega025` and
#'   `explained_by` (for a 0/1 outcome, the combination's interaction
#'   measure against the part that explains the most of its events, as in
#'   the searches' summaries; see [interaction_pairs()]), `p_adjusted` (`NA`: no
#'   multiplicity-adjusted p-value is computed yet) and `error` (`NA`, or the
#'   message of a search that failed, on a single row for that outcome with
#'   the other columns `NA`).
#' @examples
#' patients <- drug_patients
#' set.seed(1)
#' patients$null_outcome <- sample(patients$outcome)
#' scan_outcomes(patients, drug_tree, c("outcome", "null_outcome"), n = 2)
#' @export
scan_outcomes <- function(patients, tree, outcomes, method = c("pairs", "mcmc", "ga"), n = 10,
                          score_type = NULL, node_column = "nodes", id_column = NULL, ...) {
  method <- match.arg(method)
  n <- check_count(n, "n", min = 1)
  if (!is.data.frame(patients)) stop("`patients` must be a data frame.", call. = FALSE)
  if (!is.character(outcomes) || length(outcomes) == 0 || anyNA(outcomes)) {
    stop("`outcomes` must be a character vector of outcome column names.", call. = FALSE)
  }
  if (anyDuplicated(outcomes)) {
    stop(sprintf("`outcomes` names columns more than once: %s",
                 format_values(unique(outcomes[duplicated(outcomes)]))), call. = FALSE)
  }
  unknown <- setdiff(outcomes, names(patients))
  if (length(unknown) > 0) {
    stop(sprintf("`outcomes` names columns that `patients` does not have: %s",
                 format_values(unknown)), call. = FALSE)
  }
  if (!is.null(score_type) && (!is.character(score_type) || length(score_type) != 1)) {
    stop("`score_type` must be NULL or a single score name.", call. = FALSE)
  }
  info <- tree_info(tree)
  # The node and id columns are checked once here, so that a bad one is one
  # clear error rather than the same failure for every outcome; a stand-in
  # outcome keeps a bad outcome column for its own row of the result.
  probe <- patients
  probe[[".mirvane_outcome"]] <- numeric(nrow(patients))
  pat <- check_patients(probe, node_column, ".mirvane_outcome", id_column)
  check_patient_nodes(pat, info)
  pairs <- if (method == "pairs") observed_pairs(pat$data[[pat$node_column]], info) else NULL
  extra <- list(...)
  search_one <- function(outcome) {
    score <- score_type
    if (is.null(score)) {
      score <- if (is_continuous(patients[[outcome]])) "wilcoxon" else "hypergeometric"
    }
    top <- switch(method,
      pairs = top_pairs(pairs, patients, info, outcome, score, node_column, id_column, n),
      mcmc = summary(do.call(mcmc_search, c(list(patients, tree, score_type = score,
                                                 node_column = node_column,
                                                 outcome_column = outcome,
                                                 id_column = id_column), extra)), n = n),
      ga = summary(do.call(ga_search, c(list(patients, tree, score_type = score,
                                             node_column = node_column,
                                             outcome_column = outcome,
                                             id_column = id_column), extra)), n = n))
    top[, c("rank", "combination", "nodes", "score", "takers", "omega025", "explained_by")]
  }
  found <- future_map(as.list(outcomes), search_one, "outcome", labels = outcomes)
  rows <- lapply(seq_along(outcomes), function(i) {
    top <- found[[i]]
    if (is_failure(top)) {
      out <- data.frame(outcome = outcomes[i], rank = NA_integer_, combination = NA_character_,
                        stringsAsFactors = FALSE)
      out$nodes <- I(list(NULL))
      out$score <- NA_real_
      out$takers <- NA_real_
      out$omega025 <- NA_real_
      out$explained_by <- NA_character_
      out$p_adjusted <- NA_real_
      out$error <- top$message
      return(out)
    }
    out <- data.frame(outcome = rep(outcomes[i], nrow(top)), stringsAsFactors = FALSE)
    out$rank <- as.integer(top$rank)
    out$combination <- top$combination
    out$nodes <- I(unclass(top$nodes))
    out$score <- top$score
    out$takers <- as.numeric(top$takers)
    out$omega025 <- top$omega025
    out$explained_by <- top$explained_by
    out$p_adjusted <- rep(NA_real_, nrow(top))
    out$error <- rep(NA_character_, nrow(top))
    out
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# Every pair of distinct nodes that at least one row takes: a row takes both
# nodes of a pair when each is one of its nodes or an ancestor of one, so the
# pairs of a row are the pairs within its nodes' ancestor closure. Returns a
# two-column matrix of 0-based indices, first < second.
observed_pairs <- function(nodes, info) {
  nodes <- node_cells(nodes)
  depth <- info$depth
  # 1-based parents, 0 above the top level.
  parent <- tree_parents(depth) + 1L
  closure <- function(v) {
    out <- integer(0)
    for (i in unique(v + 1L)) {
      while (i > 0 && !(i %in% out)) {
        out <- c(out, i)
        i <- parent[i]
      }
    }
    sort(out) - 1L
  }
  n <- as.numeric(length(depth))
  keys <- unique(unlist(lapply(unique(lapply(nodes, closure)), function(cl) {
    if (length(cl) < 2) return(numeric(0))
    p <- utils::combn(cl, 2)
    p[1, ] * n + p[2, ]
  }), use.names = FALSE))
  keys <- sort(keys)
  cbind(keys %/% n, keys %% n)
}

# The `n` best of the observed pairs for one outcome, as summary() lists them.
top_pairs <- function(pairs, patients, info, outcome, score_type, node_column, id_column, n) {
  pat <- check_patients(patients, node_column, outcome, id_column)
  score_type <- check_search_score(score_type, pat)
  if (nrow(pairs) == 0) {
    return(with_interaction_columns(top_table(list(), numeric(0), list(tree = info, patients = pat)),
                                    list(score_type = score_type)))
  }
  combos <- lapply(seq_len(nrow(pairs)), function(i) as.integer(pairs[i, ]))
  res <- compute_score(lapply(combos, function(nodes) nodes + 1L), pat$data, pat$node_column,
                       pat$outcome_column, info$df, "depth", pat$id_column, NULL,
                       name_column(info), score_type)
  best <- utils::head(order(-res$scores, seq_along(combos)), n)
  inputs <- list(tree = info, patients = pat, score_type = score_type)
  with_interaction_columns(top_table(combos[best], res$scores[best], inputs), inputs)
}

# A node column as a list of integer vectors (comma-separated strings split).
node_cells <- function(nodes) {
  if (!is.character(nodes)) return(nodes)
  lapply(strsplit(nodes, ",", fixed = TRUE), function(v) as.integer(trimws(v)))
}
