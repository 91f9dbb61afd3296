# Analyses of combinations the user lists: scores, PWP statistics, takers and
# tree distances. Combinations are given as 0-based node indices (as in the
# patient node column and in search results) or as node names or codes.

#' Score given drug combinations
#'
#' Computes the score of each listed combination and the number of its
#' takers, without searching.
#'
#' @param combinations a list of combinations, each a vector of 0-based node
#'   indices (as in search results and in the node column) or of node names
#'   or codes of `tree`. A single vector is taken as one combination.
#' @inheritParams mcmc_search
#' @param score_type for a 0/1 outcome `"hypergeometric"` (default) or
#'   `"relative_risk"`; for a continuous outcome `"wilcoxon"` (default),
#'   `"composite"`, `"residuals"` or `"bootstrap"` (these need `id_column`;
#'   `"bootstrap"` draws its own random numbers and is not reproducible).
#'   A combination holding a class with one of its ancestors gets a warning.
#' @param min_takers combinations with fewer takers are marked `FALSE` in
#'   `enough_takers` (the searches treat them as neutral).
#' @return A data frame with one row per combination: `combination` (class
#'   names joined by `" + "`, or node indices when the tree has no names),
#'   `nodes` (0-based indices), `score`, `takers` (for the binary scores and
#'   `"composite"`: patient rows taking it; for the others: distinct
#'   patients), `enough_takers` (`takers >= min_takers`) and, for a continuous outcome, the list column `values` (the
#'   per-combination values behind the score).
#' @examples
#' score_combinations(list(c("Opioids", "Benzodiazepine derivatives"),
#'                         "Opioids"),
#'                    drug_patients, drug_tree)
#' @export
score_combinations <- function(combinations, patients, tree, score_type = NULL,
                               node_column = "nodes", outcome_column = remembered_outcome(patients),
                               id_column = NULL, outcome_type = "auto", na_action = "fail",
                               min_takers = 5) {
  info <- tree_info(tree)
  pat <- check_patients(patients, node_column, outcome_column, id_column)
  check_patient_nodes(pat, info)
  pat <- check_outcome(pat, na_action, outcome_type)
  min_takers <- check_min_takers(min_takers)
  combos <- resolve_combinations(combinations, info)
  nested <- is_nested(combos, info)
  if (any(nested)) {
    warning(sprintf(paste0("`combinations` element%s %s hold%s a class together with one of its ",
                           "ancestors (%s); such a combination is taken exactly when the deeper ",
                           "class is."), if (sum(nested) > 1) "s" else "",
                    format_values(which(nested)), if (sum(nested) > 1) "" else "s",
                    format_values(combination_labels(combos[nested], info), 3)), call. = FALSE)
  }
  allowed <- if (pat$continuous) c("wilcoxon", "composite", "residuals", "bootstrap") else
    score_types_binary
  if (is.null(score_type)) score_type <- allowed[1]
  if (!is.character(score_type) || length(score_type) != 1 || !score_type %in% allowed) {
    stop(sprintf("`score_type` must be one of %s for a %s outcome.",
                 paste0("\"", allowed, "\"", collapse = ", "),
                 if (pat$continuous) "continuous" else "0/1"), call. = FALSE)
  }
  if (pat$continuous && is.null(pat$id_column)) {
    stop("`id_column` is required to score a continuous outcome.", call. = FALSE)
  }
  res <- if (!is.null(pat$prepared)) {
    prepared_compute_score(prepared_handle(pat, info, pat$continuous), combos, score_type)
  } else {
    node_scores(combos, pat, info, score_type)
  }
  out <- data.frame(combination = combination_labels(combos, info), stringsAsFactors = FALSE)
  out$nodes <- I(combos)
  out$score <- res$scores
  out$takers <- res[["number of takers"]]
  out$enough_takers <- out$takers >= min_takers
  if (pat$continuous) out$values <- I(res$QT_diff_distribution)
  out
}

#' PWP score statistics of given drug combinations
#'
#' Evaluates each listed combination with the PWP Rao score test (see
#' [pwp_mcmc_search()]) and returns all statistics of the test.
#'
#' @inheritParams score_combinations
#' @inheritParams pwp_mcmc_search
#' @return A data frame with one row per combination: `combination`, `nodes`
#'   and the test's columns `eligible`, `fitness`, `signed_z`, `rao_chisq`,
#'   `p_value_model_based`, `score_u`, `efficient_information`,
#'   `covered_intervals`, `covered_patients`, `covered_events`.
#' @examples
#' pwp_score_combinations(
#'   list(c("Platelet aggregation inhibitors excl. heparin",
#'          "Propionic acid derivatives")),
#'   recurrent_events, drug_tree, recurrent_context)
#' @export
pwp_score_combinations <- function(combinations, patients, tree, context = NULL,
                                   node_column = "nodes", outcome_column = remembered_outcome(patients, "status"),
                                   id_column = "patient_id") {
  info <- tree_info(tree)
  pat <- check_patients(patients, node_column, outcome_column, id_column)
  check_patient_nodes(pat, info)
  if (is.null(pat$id_column)) stop("`id_column` is required for the PWP score.", call. = FALSE)
  pat$data <- patient_frame(pat)
  context <- check_context(context, if (is.null(pat$prepared)) patients else pat$data,
                           pat$outcome_column)
  combos <- resolve_combinations(combinations, info)
  stats <- score_pwp_combinations_cpp(combos, 0L, pat$data, pat$node_column,
                                      pat$outcome_column, pat$id_column, info$df, "depth", NULL,
                                      name_column(info), context)
  out <- data.frame(combination = combination_labels(combos, info), stringsAsFactors = FALSE)
  out$nodes <- I(combos)
  cbind(out, as.data.frame(stats))
}

#' Which patient rows take a combination
#'
#' @inheritParams score_combinations
#' @param combination one combination: a vector of 0-based node indices or of
#'   node names or codes. An empty vector is taken by every row.
#' @return A logical vector with one element per row of `patients`: whether
#'   the row holds, for every class of the combination, that class or one of
#'   its descendants.
#' @examples
#' flags <- taker_flags(c("Opioids", "Benzodiazepine derivatives"),
#'                      drug_patients, drug_tree)
#' sum(flags)
#' @export
taker_flags <- function(combination, patients, tree, node_column = "nodes",
                        outcome_column = remembered_outcome(patients)) {
  info <- tree_info(tree)
  pat <- check_patients(patients, node_column, outcome_column, NULL)
  check_patient_nodes(pat, info)
  if (is.list(combination)) {
    if (length(combination) != 1) {
      stop("`combination` must be one combination; use combination_takers() for several.",
           call. = FALSE)
    }
    combination <- combination[[1]]
  }
  nodes <- resolve_combinations(list(combination), info, "combination", allow_empty = TRUE)[[1]]
  pwp_combination_flag_cpp(nodes, 0L, patient_frame(pat), pat$node_column, pat$outcome_column, NULL,
                           info$df, "depth", NULL, name_column(info))
}

#' Patient rows and patients taking each combination
#'
#' @inheritParams score_combinations
#' @param id_column optional patient id column (whole numbers, strings or a
#'   factor); when given,
#'   the distinct patients taking each combination are listed too.
#' @return A data frame with one row per combination: `combination`, `nodes`,
#'   `n_rows` and the list column `rows` (1-based row numbers of `patients`),
#'   and with `id_column` also `n_patients` and `patients` (the distinct ids).
#' @examples
#' takers <- combination_takers(list(c("Opioids", "Benzodiazepine derivatives")),
#'                              drug_patients, drug_tree, id_column = "patient_id")
#' takers[, c("combination", "n_rows", "n_patients")]
#' @export
combination_takers <- function(combinations, patients, tree, node_column = "nodes",
                               outcome_column = remembered_outcome(patients), id_column = NULL) {
  info <- tree_info(tree)
  pat <- check_patients(patients, node_column, outcome_column, id_column)
  check_patient_nodes(pat, info)
  combos <- resolve_combinations(combinations, info, allow_empty = TRUE)
  takers <- takers_of(combos, info, pat)
  out <- data.frame(combination = combination_labels(combos, info), stringsAsFactors = FALSE)
  out$nodes <- I(combos)
  out$n_rows <- lengths(takers$idx_set)
  out$rows <- I(takers$idx_set)
  if (!is.null(pat$id_column)) {
    out$n_patients <- lengths(takers$Takers_set)
    out$patients <- I(if (is.null(pat$id_values)) takers$Takers_set else
      lapply(takers$Takers_set, function(i) pat$id_values[i]))
  }
  out
}

#' Tree distances between drug combinations
#'
#' Compares combinations through the tree: classes that share a close
#' ancestor are similar, classes in different top-level groups are not. The
#' distance of two combinations matches their classes greedily from the
#' deepest common level up, charges each matched pair the depth below their
#' deepest common ancestor and each unmatched class half the tree depth, and
#' is scaled to lie between 0 (identical) and 1.
#'
#' @param combinations a list of combinations (0-based node indices or node
#'   names or codes). Combinations with repeated classes or with a class
#'   inside the subtree of another are left out with a warning.
#' @param tree a tree data frame or a vector of depths.
#' @return A symmetric numeric matrix with a zero diagonal, one row and column
#'   per kept combination, named by the combinations' labels.
#' @examples
#' combination_dissimilarity(
#'   list(c("Opioids", "Benzodiazepine derivatives"),
#'        c("Opioids", "Anxiolytics"), "HMG CoA reductase inhibitors"),
#'   drug_tree)
#' @export
combination_dissimilarity <- function(combinations, tree) {
  info <- tree_info(tree)
  combos <- resolve_combinations(combinations, info)
  valid <- valid_combinations(combos, info)
  if (!all(valid)) {
    warning(sprintf(paste0("`combinations` elements %s were left out: a combination needs ",
                           "distinct classes, none inside the subtree of another."),
                    format_values(which(!valid))), call. = FALSE)
  }
  combos <- combos[valid]
  m <- tree_distances(combos, info$df, "depth", NULL, name_column(info))
  labels <- combination_labels(combos, info)
  dimnames(m) <- list(labels, labels)
  m
}

#' Build a PWP score context from recurrent-event data
#'
#' Fits the nuisance model of the PWP Rao score, a Cox model stratified by
#' event number with Efron ties, with the survival package, and returns the
#' context list that [pwp_mcmc_search()], [pwp_ga_search()] and
#' [pwp_score_combinations()] take: the rows' times, statuses and strata,
#' their risk weights `exp(x %*% coef)` (covariates centred), the design
#' matrix `x` and the variance matrix of the coefficients.
#'
#' Two time scales are supported. Gap time (`start = NULL`, the default):
#' `time` is the time since the previous event, a row is at risk at the event
#' times t <= `time` of its stratum, and the model is
#' `Surv(time, status) ~ covariates + strata(strata)`. Counting process
#' (total time): `start` names the interval's entry time and `time` its stop
#' time, a row is at risk at the event times t with `start` < t <= `time`,
#' and the model is `Surv(start, time, status) ~ covariates + strata(strata)`.
#' Zero-length or negative intervals (`start >= time`) are refused, naming
#' the rows: `coxph()` turns them into missing values and drops them, which
#' would leave the context's rows out of step with the patient table; drop
#' them from the table and build the context from what remains.
#'
#' @param data a data frame with one row per analysis interval: best the
#'   patient table itself, so that the context's rows are its rows. The
#'   context keeps the columns it was built from (element `rows`); the
#'   search and score functions refuse it for a table whose same columns hold
#'   other values (re-sorted or filtered rows).
#' @param time,status,strata column names of the gap time or, with `start`,
#'   the interval's stop time (positive), the event status (0/1) and the
#'   stratum (usually the event number). `status` defaults to the outcome
#'   column a table built by [patients_from_long()] remembers, else `"status"`.
#' @param covariates names of the nuisance covariate columns (may be empty);
#'   factors are expanded by [stats::model.matrix()].
#' @param positive_only score only associations with more events than
#'   expected (other combinations get fitness 0).
#' @param min_covered_patients,min_covered_events minimum number of distinct
#'   patients and of events among a combination's takers for it to be scored
#'   (fitness 0 below them). Combinations taken by one or two patients easily
#'   reach large z statistics by chance; these floors keep them out of the
#'   searches.
#' @param start `NULL` for gap time, or the column name of the intervals'
#'   entry times (finite, below `time` in every row) for counting-process
#'   data.
#' @return A named list with `time`, `start` (only when given), `status`,
#'   `strata`, `risk`, `x`, `nuisance_variance`, `positive_only`,
#'   `min_covered_patients`, `min_covered_events` and `rows` (the columns of
#'   `data` it was built from).
#' @examplesIf requireNamespace("survival", quietly = TRUE)
#' ctx <- pwp_context(recurrent_events, covariates = c("age", "sex"))
#' str(ctx)
#' # Total time: the bladder cancer recurrences as (start, stop] intervals.
#' bladder <- survival::bladder2
#' total <- pwp_context(bladder, time = "stop", status = "event", strata = "enum",
#'                      covariates = "number", start = "start")
#' str(total[c("time", "start", "status", "strata", "risk")])
#' @export
pwp_context <- function(data, time = "time", status = remembered_outcome(data, "status"),
                        strata = "episode",
                        covariates = character(0), positive_only = TRUE,
                        min_covered_patients = 5, min_covered_events = 3, start = NULL) {
  if (!is.data.frame(data) || nrow(data) == 0) {
    stop("`data` must be a data frame with at least one row.", call. = FALSE)
  }
  columns <- c(check_column(data, time, "time", "data"),
               check_column(data, status, "status", "data"),
               check_column(data, strata, "strata", "data"),
               check_column(data, start, "start", "data", optional = TRUE))
  time <- data[[columns[1]]]
  status <- data[[columns[2]]]
  strata <- data[[columns[3]]]
  if (!is.character(covariates)) stop("`covariates` must be a character vector.", call. = FALSE)
  for (cv in covariates) check_column(data, cv, "covariates", "data")
  rows <- data[unique(c(columns, covariates))]
  rownames(rows) <- NULL
  if (!is.numeric(time) || anyNA(time)) {
    stop("`time` must name a column of positive times.", call. = FALSE)
  }
  # Empty intervals first: they are named as such even when they end at 0.
  if (!is.null(start)) {
    start <- data[[columns[4]]]
    if (!is.numeric(start) || !all(is.finite(start))) {
      stop("`start` must name a column of finite entry times.", call. = FALSE)
    }
    empty <- which(!(start < time))
    if (length(empty) > 0) {
      stop(sprintf(paste0("Intervals must have `start` < `time`; row%s %s %s a zero-length or ",
                          "negative interval (coxph() drops such rows with \"Stop time must be > ",
                          "start time\"). Remove %s from `data` and build the context from the ",
                          "table that remains."),
                   if (length(empty) > 1) "s" else "", format_values(empty),
                   if (length(empty) > 1) "have" else "has",
                   if (length(empty) > 1) "them" else "it"), call. = FALSE)
    }
  }
  if (any(time <= 0)) stop("`time` must name a column of positive times.", call. = FALSE)
  if (anyNA(status) || !all(status %in% c(0, 1))) {
    stop("`status` must name a column holding only 0 and 1.", call. = FALSE)
  }
  strata <- as.integer(factor(strata))
  n <- nrow(data)
  if (length(covariates) == 0) {
    x <- matrix(0, n, 0)
    variance <- matrix(0, 0, 0)
    risk <- rep(1, n)
  } else {
    if (!requireNamespace("survival", quietly = TRUE)) {
      stop("pwp_context() needs the survival package to fit the nuisance model.", call. = FALSE)
    }
    x <- stats::model.matrix(stats::reformulate(covariates), data)[, -1, drop = FALSE]
    x <- sweep(x, 2, colMeans(x))
    env <- list2env(list(time = time, start = start, status = status, stratum = strata, x = x),
                    parent = asNamespace("survival"))
    response <- if (is.null(start)) "Surv(time, status)" else "Surv(start, time, status)"
    formula <- stats::as.formula(paste(response, "~ x + strata(stratum)"), env = env)
    fit <- survival::coxph(formula, ties = "efron")
    coef <- stats::coef(fit)
    if (anyNA(coef)) {
      stop("The nuisance model is singular; drop redundant `covariates`.", call. = FALSE)
    }
    risk <- as.vector(exp(x %*% coef))
    variance <- unname(as.matrix(stats::vcov(fit)))
    x <- unname(x)
    attr(x, "assign") <- NULL
    attr(x, "contrasts") <- NULL
  }
  c(list(time = as.numeric(time)), if (!is.null(start)) list(start = as.numeric(start)),
    list(status = as.integer(status), strata = strata, risk = risk,
         x = x, nuisance_variance = variance,
         positive_only = check_flag(positive_only, "positive_only"),
         min_covered_patients = check_count(min_covered_patients, "min_covered_patients"),
         min_covered_events = check_count(min_covered_events, "min_covered_events"),
         rows = rows))
}

# Row numbers (and ids) of the rows taking each combination, from the takers
# routine; a row-number column stands in when there is no id column.
takers_of <- function(combos, info, pat) {
  if (!is.null(pat$prepared)) {
    rows <- seq_len(nrow(pat$data))
    ids <- if (is.null(pat$id_column)) rows else as.integer(pat$data[[pat$id_column]])
    return(prepared_takers(prepared_handle(pat, info, FALSE), combos, ids, rows))
  }
  data <- pat$data
  row_column <- ".mirvane_row"
  data[[row_column]] <- seq_len(nrow(data))
  id_column <- if (is.null(pat$id_column)) row_column else pat$id_column
  get_taker(combos, data, pat$node_column, pat$outcome_column, id_column, row_column,
            info$df, "depth", NULL, name_column(info))
}

# The native scores of combinations of 0-based nodes on `data` (the patient
# table, or a copy of it with its outcome permuted): scores, takers and, for
# a continuous outcome, the takers' values, as compute_score() lists them.
node_scores <- function(combos, pat, info, score_type, data = pat$data) {
  if (!is.null(pat$prepared)) {
    # The outcome is pat$data's; a permuted copy comes as a variant of the
    # prepared table (see pair_permutation()).
    if (!missing(data)) pat$data <- data
    return(prepared_compute_score(prepared_handle(pat, info, TRUE), combos, score_type))
  }
  score_node_combinations(combos, data, pat$node_column, pat$outcome_column, info$df, "depth",
                          pat$id_column, name_column(info), score_type)
}
