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
#'   one patient row (exhaustive; ancestor-descendant pairs included, as in
#'   [pair_score_distribution()]); `"mcmc"` runs
#'   [mcmc_search()] and `"ga"` runs [ga_search()].
#' @param n number of best combinations kept per outcome.
#' @param score_type score to maximise; `NULL` takes `"hypergeometric"` for
#'   a 0/1 outcome and `"wilcoxon"` for a continuous one (which needs
#'   `id_column`). An outcome is 0/1 when it holds only 0 and 1 (logical,
#'   integer or double) and continuous otherwise, as in [mcmc_search()]: an
#'   integer outcome such as a QT change in ms is continuous.
#' @param node_column,id_column as for [mcmc_search()].
#' @param permutations number of outcome permutations behind `p_adjusted`
#'   (`0`: none, `p_adjusted` is `NA`). `"pairs"` runs the exact pair test of
#'   [pair_score_distribution()] (counted in native code for a 0/1 outcome,
#'   every observed pair scored again on each permuted table for a
#'   continuous one); `"mcmc"` and `"ga"` run [signal_test()] on each
#'   outcome's search, which repeats the search `permutations` times.
#' @param seed `NULL` for random permutations, or a whole number for a
#'   reproducible test; also the search's seed (`"mcmc"`, `"ga"`) unless
#'   `...` gives one.
#' @param ... further arguments of [mcmc_search()] or [ga_search()] (for
#'   example `cocktail_size`, `epochs`, `chains`, `runs`); unused by
#'   `"pairs"`.
#' @return A data frame with one row per combination kept, outcomes in the
#'   order given and combinations best first: `outcome`, `rank`,
#'   `combination` (class names), `nodes` (0-based node indices), `score`,
#'   `takers` (patient rows taking the combination), `p_adjusted` (the
#'   family-wise adjusted p-value of the outcome's permutation test: the share
#'   of permutations, counting the observed table once, whose best score
#'   reaches the combination's; see [signal_test()]) and `error` (`NA`, or the
#'   message of a search that failed, on a single row for that outcome with
#'   the other columns `NA`). The p-values are adjusted within each outcome,
#'   not across outcomes.
#' @examples
#' patients <- drug_patients
#' set.seed(1)
#' patients$null_outcome <- sample(patients$outcome)
#' scan_outcomes(patients, drug_tree, c("outcome", "null_outcome"), n = 2,
#'               permutations = 19, seed = 1)
#' @export
scan_outcomes <- function(patients, tree, outcomes, method = c("pairs", "mcmc", "ga"), n = 10,
                          score_type = NULL, node_column = "nodes", id_column = NULL,
                          permutations = 99, seed = NULL, ...) {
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
  permutations <- check_permutations(permutations, allow_zero = TRUE)
  seed <- check_seed(seed)
  info <- tree_info(tree)
  # The node and id columns are checked once here, so that a bad one is one
  # clear error rather than the same failure for every outcome; a stand-in
  # outcome keeps a bad outcome column for its own row of the result.
  probe <- patients
  probe[[".mirvane_outcome"]] <- numeric(nrow(patients))
  pat <- check_patients(probe, node_column, ".mirvane_outcome", id_column)
  check_patient_nodes(pat, info)
  extra <- list(...)
  if (!is.null(seed) && is.null(extra$seed)) extra$seed <- seed
  search_one <- function(outcome) {
    if (method == "pairs") {
      return(top_pairs(patients, info, outcome, score_type, node_column, id_column, n,
                       list(permutations = permutations, seed = seed)))
    }
    search <- if (method == "mcmc") mcmc_search else ga_search
    fit <- do.call(search, c(list(patients, tree, score_type = score_type,
                                  node_column = node_column, outcome_column = outcome,
                                  id_column = id_column), extra))
    top <- summary(fit, n = n)
    top$p_adjusted <- rep(NA_real_, nrow(top))
    if (permutations > 0 && nrow(top) > 0) {
      tested <- signal_test(fit, permutations = permutations, seed = seed, n = n)
      top$p_adjusted <- max_t_p(top$score, tested$significance$null_max)
    }
    top[, c("rank", "combination", "nodes", "score", "takers", "p_adjusted")]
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
    out$p_adjusted <- as.numeric(top$p_adjusted)
    out$error <- rep(NA_character_, nrow(top))
    out
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# Every pair of distinct nodes that at least one row takes (the tests' oracle
# for the native pair count): a row takes both nodes of a pair when each is
# one of its nodes or an ancestor of one, so the pairs of a row are the pairs
# within its nodes' ancestor closure. Returns a two-column matrix of 0-based
# indices, first < second.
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

# The `n` best observed pairs for one outcome (ancestor-descendant pairs
# included), as summary() lists them, with `p_adjusted` from the exact pair
# test when `test$permutations > 0`. The pairs come from the node-to-rows
# index: counted with their events for a 0/1 outcome, scored one by one
# otherwise.
top_pairs <- function(patients, info, outcome, score_type, node_column, id_column, n, test) {
  pat <- check_patients(patients, node_column, outcome, id_column)
  pat <- check_outcome(pat)
  score_type <- check_search_score(score_type, pat)
  inputs <- list(tree = info, patients = pat)
  counts <- index_pair_counts(pat$data, pat$node_column, pat$outcome_column, info$df, "depth",
                              NULL, name_column(info))
  if (nrow(counts) == 0) {
    out <- top_table(list(), numeric(0), inputs)
    out$p_adjusted <- numeric(0)
    return(out)
  }
  if (test$permutations > 0) {
    tested <- utils::head(test_pairs(list(), pat, info, score_type, test)$significance$pairs, n)
    out <- top_table(unclass(tested$nodes), tested$score, inputs)
    out$p_adjusted <- tested$p_adjusted
    return(out)
  }
  scores <- if (score_type %in% score_types_binary) {
    y <- pat$data[[pat$outcome_column]]
    scores_from_counts(counts$takers, counts$events, length(y), sum(y != 0), score_type)
  } else {
    score_pair_list(.mapply(c, list(counts$first + 1L, counts$second + 1L), NULL), pat$data,
                    pat, info, score_type)$scores
  }
  best <- utils::head(order(-scores, seq_along(scores)), n)
  out <- top_table(.mapply(c, list(counts$first[best], counts$second[best]), NULL),
                   scores[best], inputs)
  out$p_adjusted <- rep(NA_real_, nrow(out))
  out
}

# A node column as a list of integer vectors (comma-separated strings split).
node_cells <- function(nodes) {
  if (!is.character(nodes)) return(nodes)
  lapply(strsplit(nodes, ",", fixed = TRUE), function(v) as.integer(trimws(v)))
}
