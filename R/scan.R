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
#'   outcome, or a table from [prepare_patients()] with several outcomes: its
#'   rows and node-to-rows index are then built once and shared by every
#'   outcome, each of which costs only its own events.
#' @param tree the drug-class tree, as for [mcmc_search()].
#' @param outcomes names of the outcome columns to scan; by default those a
#'   table built by [patients_from_long()] or [prepare_patients()] remembers.
#' @param method `"pairs"` scores every pair of classes taken by at least
#'   one patient row (exhaustive, no random numbers; a class with its own
#'   ancestor is the class alone and is left out); `"mcmc"` runs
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
#' @return A data frame with one row per signal kept (as
#'   [summary()][summary.mirvane_mcmc] lists them: relatives counted, most
#'   specific form first for 0/1 outcomes), outcomes in the order given and
#'   signals best first: `outcome`, `rank`, `combination` (class names),
#'   `nodes` (0-based node indices), `codes`, `score`, `takers` (patient rows
#'   taking the combination), the effect sizes of a 0/1 outcome (`events`,
#'   `rate_takers`, `rate_rest`, `relative_risk`, `rr_lower`, `rr_upper`) and
#'   of a continuous one (`mean_takers`, `mean_rest`, `mean_difference`),
#'   each `NA` where it does not apply, `relatives`, `omega025` and
#'   `explained_by` (for a 0/1 outcome, the combination's interaction measure
#'   against the part that explains the most of its events, as in the
#'   searches' summaries; see [interaction_pairs()]), `p_adjusted` (the
#'   family-wise adjusted p-value of the outcome's permutation test: the share
#'   of permutations, counting the observed table once, whose best score
#'   reaches the combination's; see [signal_test()] and
#'   [pair_score_distribution()]) and `error` (`NA`, or the message of a search
#'   that failed, on a single row for that outcome with the other columns
#'   `NA`). The p-values are adjusted within each outcome, not across outcomes.
#' @examples
#' patients <- drug_patients
#' set.seed(1)
#' patients$null_outcome <- sample(patients$outcome)
#' scan_outcomes(patients, drug_tree, c("outcome", "null_outcome"), n = 2,
#'               permutations = 19, seed = 1)
#' @export
scan_outcomes <- function(patients, tree, outcomes = attr(patients, "outcome_column"),
                          method = c("pairs", "mcmc", "ga"), n = 10, score_type = NULL,
                          node_column = "nodes", id_column = NULL, permutations = 99,
                          seed = NULL, ...) {
  method <- match.arg(method)
  n <- check_count(n, "n", min = 1)
  prepared <- inherits(patients, "mirvane_prepared")
  if (!is.data.frame(patients) && !prepared) {
    stop("`patients` must be a data frame.", call. = FALSE)
  }
  # A prepared table's outcomes share its rows and index: each costs its events.
  if (prepared && is.null(outcomes)) outcomes <- patients$outcome
  if (!is.character(outcomes) || length(outcomes) == 0 || anyNA(outcomes)) {
    stop("`outcomes` must be a character vector of outcome column names.", call. = FALSE)
  }
  if (anyDuplicated(outcomes)) {
    stop(sprintf("`outcomes` names columns more than once: %s",
                 format_values(unique(outcomes[duplicated(outcomes)]))), call. = FALSE)
  }
  unknown <- setdiff(outcomes, if (prepared) patients$outcome else names(patients))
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
  if (prepared) {
    check_patient_nodes(check_patients(patients, node_column, outcomes[1], id_column), info)
  } else {
    probe <- patients
    probe[[".mirvane_outcome"]] <- numeric(nrow(patients))
    pat <- check_patients(probe, node_column, ".mirvane_outcome", id_column)
    check_patient_nodes(pat, info)
  }
  extra <- list(...)
  if (!is.null(seed) && is.null(extra$seed)) extra$seed <- seed
  search_one <- function(outcome) {
    if (method == "pairs") {
      if (permutations == 0) {
        return(top_pairs(patients, info, outcome, score_type, node_column, id_column, n))
      }
      # The exact pair test, as its summary lists the tested pairs.
      exact <- pair_score_distribution(patients, tree, score_type = score_type,
                                       node_column = node_column, outcome_column = outcome,
                                       id_column = id_column, permutations = permutations,
                                       seed = seed)
      return(summary(exact, n = n))
    }
    search <- if (method == "mcmc") mcmc_search else ga_search
    fit <- do.call(search, c(list(patients, tree, score_type = score_type,
                                  node_column = node_column, outcome_column = outcome,
                                  id_column = id_column), extra))
    top <- summary(fit, n = n)
    if (permutations > 0 && nrow(top) > 0) {
      tested <- signal_test(fit, permutations = permutations, seed = seed, n = n)
      top$p_adjusted <- max_t_p(top$score, tested$significance$null_max)
    }
    top
  }
  found <- future_map(as.list(outcomes), search_one, "outcome", labels = outcomes)
  rows <- lapply(seq_along(outcomes), function(i) {
    top <- found[[i]]
    if (is_failure(top)) {
      out <- scan_rows(outcomes[i], 1L, list(NULL), NULL)
      out$error <- top$message
      return(out)
    }
    scan_rows(outcomes[i], nrow(top), unclass(top$nodes), top)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# The columns a scan reports, for `k` rows of one outcome taken from the
# summary table `top` (NULL: a failed search, every column NA). The effect
# sizes of both kinds of outcome are columns, NA where they do not apply.
scan_columns <- c("rank", "combination", "codes", "score", "takers", "events", "rate_takers",
                  "rate_rest", "relative_risk", "rr_lower", "rr_upper", "mean_takers",
                  "mean_rest", "mean_difference", "relatives", "omega025", "explained_by")

scan_rows <- function(outcome, k, nodes, top) {
  out <- data.frame(outcome = rep(outcome, k), stringsAsFactors = FALSE)
  for (column in scan_columns) {
    value <- if (is.null(top[[column]])) rep(NA, k) else top[[column]]
    text <- column %in% c("combination", "codes", "explained_by")
    out[[column]] <- if (text) as.character(value) else as.numeric(value)
    if (column == "combination") out$nodes <- I(nodes)
  }
  out$rank <- as.integer(out$rank)
  out$relatives <- as.integer(out$relatives)
  out$p_adjusted <- if (is.null(top$p_adjusted)) rep(NA_real_, k) else as.numeric(top$p_adjusted)
  out$error <- rep(NA_character_, k)
  out
}

# Every pair of distinct nodes that at least one row takes: a row takes both
# nodes of a pair when each is one of its nodes or an ancestor of one, so the
# pairs of a row are the pairs within its nodes' ancestor closure (counted by
# the native pair count). Returns a two-column matrix of 0-based indices,
# first < second, ordered by first then second.
observed_pairs <- function(nodes, info) {
  if (length(nodes) == 0) return(cbind(numeric(0), numeric(0)))
  rows <- data.frame(outcome = integer(length(nodes)))
  rows$nodes <- node_cells(nodes)
  pairs <- index_pair_counts(rows, "nodes", "outcome", info$df, "depth", NULL, name_column(info))
  cbind(as.numeric(pairs$first), as.numeric(pairs$second))
}

# The `n` best signals among the observed pairs for one outcome, as summary()
# lists them (a class with its own ancestor is the class alone and is left
# out). The pairs come from the node-to-rows index: counted with their events
# for a 0/1 outcome, scored one by one otherwise.
top_pairs <- function(patients, info, outcome, score_type, node_column, id_column, n) {
  pat <- check_patients(patients, node_column, outcome, id_column)
  pat <- check_outcome(pat)
  score_type <- check_search_score(score_type, pat)
  inputs <- list(tree = info, patients = pat, score_type = score_type)
  counts <- if (!is.null(pat$prepared)) {
    prepared_pair_counts(prepared_handle(pat, info, FALSE))
  } else {
    index_pair_counts(pat$data, pat$node_column, pat$outcome_column, info$df, "depth",
                      NULL, name_column(info))
  }
  counts <- counts[counts$second > info$upper[counts$first + 1L], , drop = FALSE]
  if (nrow(counts) == 0) {
    return(with_interaction_columns(best_rows(top_table(list(), numeric(0), inputs), inputs, n,
                                              TRUE, TRUE), inputs))
  }
  scores <- if (score_type %in% score_types_binary) {
    y <- pat$data[[pat$outcome_column]]
    scores_from_counts(counts$takers, counts$events, length(y), sum(y != 0), score_type)
  } else {
    node_scores(.mapply(c, list(counts$first, counts$second), NULL), pat, info,
                score_type)$scores
  }
  best <- utils::head(order(-scores, seq_along(scores)), signal_pool(n))
  table <- top_table(.mapply(c, list(counts$first[best], counts$second[best]), NULL),
                     scores[best], inputs)
  with_interaction_columns(best_rows(table, inputs, n, TRUE, TRUE), inputs)
}

# A node column as a list of integer vectors (comma-separated strings split).
node_cells <- function(nodes) {
  if (!is.character(nodes)) return(nodes)
  lapply(strsplit(nodes, ",", fixed = TRUE), function(v) as.integer(trimws(v)))
}
