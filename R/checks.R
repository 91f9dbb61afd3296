# Argument checks shared by the user-facing functions. Each message names the
# argument, so that a user sees which one to fix before any native code runs.

format_values <- function(x, max = 10) {
  x <- as.character(x)
  shown <- paste(utils::head(x, max), collapse = ", ")
  if (length(x) > max) shown <- paste0(shown, sprintf(", ... (%d more)", length(x) - max))
  shown
}

check_count <- function(x, arg, min = 0) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x) || x != floor(x) ||
      x < min || x > .Machine$integer.max) {
    stop(sprintf("`%s` must be a single whole number between %s and %d.", arg,
                 format(min), .Machine$integer.max), call. = FALSE)
  }
  as.numeric(x)
}

check_number <- function(x, arg, lower = -Inf, upper = Inf, lower_open = FALSE,
                         upper_open = FALSE) {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && is.finite(x) &&
    (if (lower_open) x > lower else x >= lower) &&
    (if (upper_open) x < upper else x <= upper)
  if (!ok) {
    range <- sprintf("%s%s, %s%s", if (lower_open) "(" else "[", format(lower),
                     format(upper), if (upper_open) ")" else "]")
    stop(sprintf("`%s` must be a single finite number in %s.", arg, range), call. = FALSE)
  }
  as.numeric(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    stop(sprintf("`%s` must be TRUE or FALSE.", arg), call. = FALSE)
  }
  x
}

check_seed <- function(x, arg = "seed") {
  if (is.null(x)) return(NULL)
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x != floor(x) || x < 0 ||
      x > .Machine$integer.max) {
    stop(sprintf("`%s` must be NULL or a single whole number between 0 and %d.", arg,
                 .Machine$integer.max), call. = FALSE)
  }
  as.integer(x)
}

check_codes <- function(codes, arg) {
  if (!is.atomic(codes) || length(codes) == 0) {
    stop(sprintf("`%s` must be a non-empty vector of class codes.", arg), call. = FALSE)
  }
  codes <- as.character(codes)
  if (anyNA(codes) || any(codes == "")) {
    stop(sprintf("`%s` must not contain NA or empty codes.", arg), call. = FALSE)
  }
  if (anyDuplicated(codes)) {
    stop(sprintf("`%s` has duplicated codes: %s", arg,
                 format_values(unique(codes[duplicated(codes)]))), call. = FALSE)
  }
  codes
}

check_names_arg <- function(names, n, arg, along) {
  if (is.null(names)) return(NULL)
  if (!is.atomic(names) || length(names) != n) {
    stop(sprintf("`%s` must have one entry per element of `%s`.", arg, along), call. = FALSE)
  }
  as.character(names)
}

# A column selector of `data`: a name or a 1-based position, resolved to a name.
check_column <- function(data, column, arg, data_arg, optional = FALSE) {
  if (is.null(column)) {
    if (optional) return(NULL)
    stop(sprintf("`%s` must name a column of `%s`.", arg, data_arg), call. = FALSE)
  }
  if (is.numeric(column) && length(column) == 1 && !is.na(column) &&
      column >= 1 && column <= ncol(data) && column == floor(column)) {
    return(names(data)[column])
  }
  if (!is.character(column) || length(column) != 1 || is.na(column)) {
    stop(sprintf("`%s` must be a single column name or position of `%s`.", arg, data_arg),
         call. = FALSE)
  }
  if (!column %in% names(data)) {
    stop(sprintf("`%s` names a column that `%s` does not have: \"%s\".", arg, data_arg, column),
         call. = FALSE)
  }
  column
}

# The patient table and its three column selectors, checked together.
check_patients <- function(patients, node_column, outcome_column, id_column,
                           arg = "patients") {
  if (!is.data.frame(patients)) {
    stop(sprintf("`%s` must be a data frame.", arg), call. = FALSE)
  }
  if (nrow(patients) == 0) stop(sprintf("`%s` has no rows.", arg), call. = FALSE)
  node_column <- check_column(patients, node_column, "node_column", arg)
  outcome_column <- check_column(patients, outcome_column, "outcome_column", arg)
  id_column <- check_column(patients, id_column, "id_column", arg, optional = TRUE)
  nodes <- patients[[node_column]]
  if (!is.list(nodes) && !is.character(nodes)) {
    stop(sprintf(paste0("`%s$%s` must be a list of integer vectors of 0-based node indices ",
                        "(or a character vector of comma-separated indices); see codes_to_nodes()."),
                 arg, node_column), call. = FALSE)
  }
  outcome <- patients[[outcome_column]]
  if (!is.numeric(outcome) && !is.logical(outcome)) {
    stop(sprintf("`%s$%s` must be a numeric or logical outcome.", arg, outcome_column),
         call. = FALSE)
  }
  id_values <- NULL
  if (!is.null(id_column)) {
    ids <- patients[[id_column]]
    if (is.factor(ids) || is.character(ids)) {
      # The native code groups rows by integer ids: string ids become their
      # position among the distinct ids, kept to translate results back.
      ids <- as.character(ids)
      if (anyNA(ids)) {
        stop(sprintf("`%s$%s` has missing patient ids.", arg, id_column), call. = FALSE)
      }
      id_values <- unique(ids)
      patients[[id_column]] <- match(ids, id_values)
    } else if (!is.numeric(ids)) {
      stop(sprintf("`%s$%s` must hold patient ids (whole numbers, strings or a factor).", arg,
                   id_column), call. = FALSE)
    }
  }
  list(data = patients, node_column = node_column, outcome_column = outcome_column,
       id_column = id_column, id_values = id_values, continuous = is_continuous(outcome))
}

# The rule the native code uses: a double column holding anything but 0 and 1
# is a continuous outcome.
is_continuous <- function(outcome) {
  is.double(outcome) && length(outcome) > 0 && !all(!is.na(outcome) & outcome %in% c(0, 1))
}

# Every node index in the node column must lie in the tree, or the native
# code would read outside it.
check_patient_nodes <- function(pat, info, arg = "patients") {
  nodes <- pat$data[[pat$node_column]]
  if (is.character(nodes)) return(invisible(TRUE))
  values <- unlist(nodes, use.names = FALSE)
  if (length(values) == 0) return(invisible(TRUE))
  if (!is.numeric(values)) {
    stop(sprintf("`%s$%s` must hold integer node indices.", arg, pat$node_column), call. = FALSE)
  }
  bad <- is.na(values) | values < 0 | values >= info$n
  if (any(bad)) {
    stop(sprintf("`%s$%s` holds node indices outside the tree (0 to %d): %s", arg,
                 pat$node_column, info$n - 1L, format_values(unique(values[bad]))),
         call. = FALSE)
  }
  invisible(TRUE)
}

score_types_binary <- c("hypergeometric", "relative_risk")
score_types_continuous <- c("wilcoxon", "composite", "residuals")
score_types_needing_ids <- c("wilcoxon", "residuals", "bootstrap")

# A search score: one of the engines' score types, fitted to the outcome.
check_search_score <- function(score_type, pat) {
  allowed <- c(score_types_binary, score_types_continuous)
  if (!is.character(score_type) || length(score_type) != 1 || !score_type %in% allowed) {
    stop(sprintf("`score_type` must be one of %s.",
                 paste0("\"", allowed, "\"", collapse = ", ")), call. = FALSE)
  }
  if (score_type %in% score_types_needing_ids && is.null(pat$id_column)) {
    stop(sprintf("`id_column` is required for score_type \"%s\": it counts distinct patients.",
                 score_type), call. = FALSE)
  }
  score_type
}
