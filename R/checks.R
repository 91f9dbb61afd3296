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

# The default of every `outcome_column`: the first outcome a patient table
# remembers (patients_from_long() records its outcome columns), else `fallback`.
remembered_outcome <- function(patients, fallback = "outcome") {
  remembered <- if (is.data.frame(patients)) attr(patients, "outcome_column", exact = TRUE)
  if (is.character(remembered) && length(remembered) > 0 && !is.na(remembered[1])) {
    remembered[1]
  } else fallback
}

# The patient table and its three column selectors, checked together.
check_patients <- function(patients, node_column, outcome_column, id_column,
                           arg = "patients") {
  if (inherits(patients, "mirvane_prepared")) {
    return(prepared_patients(patients, node_column, outcome_column, id_column, arg))
  }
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
  pat <- check_outcome_and_ids(patients, outcome_column, id_column, arg)
  list(data = pat$data, node_column = node_column, outcome_column = outcome_column,
       id_column = id_column, id_values = pat$id_values)
}

# The outcome and id columns of a patient table (columns that exist): the
# outcome numeric or logical, string ids replaced by their position among the
# distinct ids (kept in `id_values` to translate results back).
check_outcome_and_ids <- function(patients, outcome_column, id_column, arg) {
  outcome <- patients[[outcome_column]]
  if (is.character(outcome) || is.factor(outcome)) {
    stop(text_outcome_message(outcome, sprintf("%s$%s", arg, outcome_column)), call. = FALSE)
  }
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
  list(data = patients, id_values = id_values)
}

# The checked patient table with its node column, as the data-frame routines
# read it. For a prepared table the node lists become an R list column here
# (once per session): only the paths that have no native form on a prepared
# table (the PWP scores and searches, rows dropped for a missing outcome)
# come here.
patient_frame <- function(pat) {
  if (is.null(pat$prepared)) return(pat$data)
  data <- pat$data
  data[[pat$node_column]] <- as.data.frame(pat$prepared)[[pat$prepared$node_column]]
  data
}

# The node lists of a checked table as vectors: node `values` and the
# 1-based `row` of each.
patient_node_values <- function(pat) {
  x <- pat$prepared
  if (!is.null(x)) {
    return(list(values = x$values, row = rep.int(seq_len(length(x$offsets) - 1L),
                                                 diff(x$offsets))))
  }
  nodes <- node_cells(pat$data[[pat$node_column]])
  list(values = unlist(nodes, use.names = FALSE), row = rep.int(seq_along(nodes), lengths(nodes)))
}

# How to turn an outcome of strings or factor levels into 0/1, with one of
# its own values as the example.
text_outcome_message <- function(outcome, where) {
  values <- unique(as.character(outcome[!is.na(outcome)]))
  yes <- grep("^(yes|y|true|event|case|dead|death)$", values, ignore.case = TRUE, value = TRUE)
  level <- if (length(yes) > 0) yes[1] else if (length(values) > 0) values[1] else "yes"
  sprintf(paste0("`%s` holds %s (%s), but must be a numeric or logical outcome. Give the ",
                 "level that counts as an event: patients_from_long(..., event = \"%s\"), or convert the ",
                 "column with %s <- as.integer(%s == \"%s\")."),
          where, if (is.factor(outcome)) "factor levels" else "strings",
          format_values(sprintf("\"%s\"", values), 3), level, where, where, level)
}

# Every node index in the node column must lie in the tree, or the native
# code would read outside it.
check_patient_nodes <- function(pat, info, arg = "patients") {
  if (!is.null(pat$prepared)) return(check_prepared_tree(pat$prepared, info, arg))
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

# Rows with a missing outcome are refused or dropped (a missing outcome is
# never an event), then the kind of analysis is fixed: "auto" takes only 0/1
# (logical, integer or double) as binary, anything else (integer counts or
# milliseconds included) as continuous. Every function that scores an outcome
# decides its kind here. The outcome column is stored the way the native code
# reads that kind: integer for binary, double otherwise.
check_outcome <- function(pat, na_action = "fail", outcome_type = "auto", arg = "patients") {
  na_action <- match_choice(na_action, c("fail", "omit"), "na_action")
  outcome_type <- match_choice(outcome_type, c("auto", "binary", "continuous"), "outcome_type")
  y <- pat$data[[pat$outcome_column]]
  missing <- which(is.na(y))
  if (length(missing) > 0) {
    if (na_action == "fail" || length(missing) == length(y)) {
      stop(sprintf(paste0("`%s$%s` has %d missing value%s (NA; first at row %d). A missing outcome ",
                          "is not an event: drop or impute %s, or use na_action = \"omit\"."),
                   arg, pat$outcome_column, length(missing),
                   if (length(missing) == 1) "" else "s", missing[1],
                   if (length(missing) == 1) "it" else "them"), call. = FALSE)
    }
    warning(sprintf("Dropped %d row%s of `%s` whose outcome `%s` is missing (NA).",
                    length(missing), if (length(missing) == 1) "" else "s", arg,
                    pat$outcome_column), call. = FALSE)
    # The prepared rows and index hold every row: the remaining rows are
    # analysed as a data frame.
    pat$data <- patient_frame(pat)
    pat$prepared <- NULL
    pat$data <- pat$data[-missing, , drop = FALSE]
    rownames(pat$data) <- NULL
    y <- y[-missing]
  }
  zero_one <- all(y %in% c(0, 1))
  kind <- if (outcome_type == "auto") (if (zero_one) "binary" else "continuous") else outcome_type
  if (kind == "binary" && !zero_one) {
    stop(sprintf(paste0("outcome_type \"binary\" needs an outcome of 0 and 1, but `%s$%s` ",
                        "holds %s; use outcome_type \"continuous\"."), arg, pat$outcome_column,
                 format_values(utils::head(unique(y[!y %in% c(0, 1)]), 3))), call. = FALSE)
  }
  pat$data[[pat$outcome_column]] <- if (kind == "binary") as.integer(y) else as.double(y)
  pat$continuous <- kind == "continuous"
  pat$outcome_type <- kind
  pat$outcome_type_auto <- outcome_type == "auto"
  pat$omitted <- length(missing)
  pat
}

match_choice <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[1])
  if (!is.character(x) || length(x) != 1 || is.na(x) || !x %in% choices) {
    stop(sprintf("`%s` must be one of %s.", arg, paste0("\"", choices, "\"", collapse = ", ")),
         call. = FALSE)
  }
  x
}

# How print() names the kind of analysis.
outcome_type_text <- function(pat) {
  if (is.null(pat$outcome_type)) return(NULL)
  sprintf("%s outcome%s", if (pat$outcome_type == "binary") "0/1" else "continuous",
          if (isTRUE(pat$outcome_type_auto))
            sprintf(" (chosen by outcome_type = \"auto\": %s)",
                    if (pat$outcome_type == "binary") "only 0 and 1 seen" else
                      "values other than 0 and 1 seen") else "")
}

score_types_binary <- c("hypergeometric", "relative_risk")
score_types_continuous <- c("wilcoxon", "composite", "residuals")
score_types_needing_ids <- c("wilcoxon", "residuals", "bootstrap")

# A search score: one of the engines' score types, fitted to the outcome.
# NULL picks the default of the outcome's kind.
check_search_score <- function(score_type, pat, allowed_continuous = score_types_continuous) {
  allowed <- c(score_types_binary, allowed_continuous)
  if (is.null(score_type)) score_type <- if (pat$continuous) allowed_continuous[1] else
    score_types_binary[1]
  if (!is.character(score_type) || length(score_type) != 1 || !score_type %in% allowed) {
    stop(sprintf("`score_type` must be one of %s.",
                 paste0("\"", allowed, "\"", collapse = ", ")), call. = FALSE)
  }
  check_score_fits(score_type, pat)
  if (pat$continuous && is.null(pat$id_column)) {
    stop(sprintf(paste0("`id_column` is required for score_type \"%s\": a continuous outcome ",
                        "is scored over distinct patients."), score_type), call. = FALSE)
  }
  if (score_type %in% score_types_needing_ids && is.null(pat$id_column)) {
    stop(sprintf("`id_column` is required for score_type \"%s\": it counts distinct patients.",
                 score_type), call. = FALSE)
  }
  score_type
}

# A binary score on a continuous outcome would count every nonzero value as
# an event; a rank score on 0/1 only when the user asked for it.
check_score_fits <- function(score_type, pat) {
  if (is.null(pat$outcome_type)) return(invisible(TRUE))
  if (pat$continuous && score_type %in% score_types_binary) {
    stop(sprintf(paste0("score_type \"%s\" scores a 0/1 outcome, but `%s` is a continuous ",
                        "outcome; use a continuous score (%s) or outcome_type \"binary\" on ",
                        "0/1 data."), score_type, pat$outcome_column,
                 paste0("\"", score_types_continuous, "\"", collapse = ", ")), call. = FALSE)
  }
  if (!pat$continuous && !score_type %in% score_types_binary) {
    stop(sprintf(paste0("score_type \"%s\" scores a continuous outcome, but `%s` is a 0/1 ",
                        "outcome; use \"hypergeometric\" or \"relative_risk\", or state ",
                        "outcome_type = \"continuous\"."), score_type, pat$outcome_column),
         call. = FALSE)
  }
  invisible(TRUE)
}

# The tree, the patient table and the score of a search, checked in the order
# every search reports problems: columns, nodes, outcome, score, taker floor.
search_inputs <- function(patients, tree, node_column, outcome_column, id_column, na_action,
                          outcome_type, score_type, min_takers) {
  info <- tree_info(tree)
  pat <- check_patients(patients, node_column, outcome_column, id_column)
  check_patient_nodes(pat, info)
  pat <- check_outcome(pat, na_action, outcome_type)
  check_events(pat)
  score_type <- check_search_score(score_type, pat)
  pat$min_takers <- check_min_takers(min_takers)
  list(info = info, pat = pat, score_type = score_type)
}

# The tree, the patient table and the context of a PWP search, checked in the
# order the PWP searches report problems. `patients` comes back as the table
# the context describes (rows with a missing status dropped).
pwp_inputs <- function(patients, tree, context, node_column, outcome_column, id_column,
                       na_action, min_takers) {
  info <- tree_info(tree)
  pat <- check_patients(patients, node_column, outcome_column, id_column)
  check_patient_nodes(pat, info)
  if (is.null(pat$id_column)) stop("`id_column` is required for the PWP score.", call. = FALSE)
  pat <- check_outcome(pat, na_action, "binary")
  check_events(pat)
  pat$min_takers <- check_min_takers(min_takers)
  # The PWP routines read the data frame (and the context its columns).
  pat$data <- patient_frame(pat)
  pat$prepared <- NULL
  if (pat$omitted > 0 || inherits(patients, "mirvane_prepared")) patients <- pat$data
  context <- check_context(context, patients, pat$outcome_column)
  list(info = info, pat = pat, patients = patients, context = context)
}

# A 0/1 outcome without events, or with nothing else, gives every combination
# the same score: a search would report arbitrary "best" combinations.
check_events <- function(pat, arg = "patients") {
  if (isTRUE(pat$continuous)) return(invisible(TRUE))
  y <- pat$data[[pat$outcome_column]]
  events <- sum(y != 0)
  if (events > 0 && events < length(y)) return(invisible(TRUE))
  stop(sprintf(paste0("`%s$%s` has %s (all %d rows are %s): no combination can go with it more ",
                      "than another, so there is nothing to search."), arg, pat$outcome_column,
               if (events == 0) "no events" else "only events", length(y),
               if (events == 0) "0" else "1"), call. = FALSE)
}

# A number of classes per combination: at least one, at most the tree's nodes.
check_cocktail_size <- function(cocktail_size, info) {
  cocktail_size <- check_count(cocktail_size, "cocktail_size", min = 1)
  if (cocktail_size > info$n) {
    stop(sprintf("`cocktail_size` (%g) exceeds the number of tree nodes (%d).", cocktail_size,
                 info$n), call. = FALSE)
  }
  cocktail_size
}

# The size of the combinations a GA result reports: NULL for any size.
check_reported_size <- function(cocktail_size, info) {
  if (is.null(cocktail_size)) return(NULL)
  as.integer(check_cocktail_size(cocktail_size, info))
}

# Arguments renamed for one name per idea across the exported functions. A
# function keeps each old name as a last formal defaulting to NULL, for one
# release, and calls this first: `renamed` maps old names to new ones. An old
# argument given moves to its new name in the caller's frame (the old one
# becomes NULL, so that a rerun of the search with the frame's arguments
# passes the new name alone), with one deprecation warning for the call;
# giving both names is an error.
renamed_arguments <- function(renamed, env = parent.frame()) {
  given <- function(name) !eval(call("missing", as.name(name)), env)
  notes <- character(0)
  for (old in names(renamed)) {
    if (!given(old)) next
    value <- get(old, envir = env)
    new <- renamed[[old]]
    if (given(new)) {
      if (is.null(value)) next
      stop(sprintf("Give `%s` alone: `%s` is its deprecated name.", new, old), call. = FALSE)
    }
    assign(new, value, envir = env)
    assign(old, NULL, envir = env)
    notes <- c(notes, sprintf("`%s` is deprecated; use `%s`.", old, new))
  }
  if (length(notes) > 0) {
    warning(warningCondition(paste(notes, collapse = " "),
                             class = c("mirvane_deprecated", "deprecatedWarning")))
  }
  invisible()
}

# `cocktail_size` moved forward in the genetic-algorithm searches, to where it
# stands in the MCMC searches. A string there is the argument `was` that the
# position held before, given by position: it is taken as `was`, with a
# deprecation warning, for one release.
cocktail_size_moved <- function(was, env = parent.frame()) {
  size <- get("cocktail_size", envir = env)
  if (!is.character(size)) return(invisible())
  if (!eval(call("missing", as.name(was)), env)) {
    stop(sprintf("`cocktail_size` must be NULL or a whole number, not %s.",
                 format_values(sprintf("\"%s\"", size), 3)), call. = FALSE)
  }
  assign(was, size, envir = env)
  assign("cocktail_size", NULL, envir = env)
  warning(warningCondition(
    sprintf(paste0("`%s` given by position is deprecated: `cocktail_size` now comes in its place; ",
                   "name `%s`."), was, was),
    class = c("mirvane_deprecated", "deprecatedWarning")))
  invisible()
}
