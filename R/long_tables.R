# Patient tables as data frames from long tables of codes: the codes of
# each row id gathered into one node list, the per-row columns carried along.

#' Build a patient table from a long table of codes
#'
#' Prescriptions and reports usually come as a long table: one row per
#' (report or admission, code). `patients_from_long()` gathers the codes of
#' each row id into the node list of one patient-table row, maps them onto the
#' tree (building a tree from the codes when none is given) and carries the
#' per-row outcome and patient id along. Codes are taken whole (product names
#' may contain commas) unless `sep` asks for splitting, and as they are:
#' `"ZINC "` and `"ZINC"` are two products (see [codes_to_nodes()] for the
#' lookup in a given tree).
#'
#' @param data a data frame in long form.
#' @param row name (or position) of the column identifying the rows of the
#'   patient table (report, admission); numbers, strings or a factor.
#' @param code name (or position) of the column of codes (or of class names
#'   with `by = "name"`).
#' @param tree optional tree data frame. Without it the tree is built from the
#'   distinct codes with [tree_from_codes()], nested as `nesting` says.
#' @param outcome_column optional names (or positions) of outcome columns,
#'   each constant within a row id. The result remembers them: every
#'   function's `outcome_column` defaults to the first, and [scan_outcomes()]
#'   scans all.
#' @param id_column optional name of the patient id column (numbers, strings
#'   or a factor); constant within each row id.
#' @param by,unknown,sep as for [codes_to_nodes()]; `sep = NULL` (default)
#'   keeps each code whole.
#' @param event optional values of the outcome that count as an event, for
#'   outcomes given as strings, factors or logicals (`"yes"` of `"yes"`/`"no"`,
#'   or several levels such as `c("death", "hospitalisation")`). The outcome
#'   columns of those types become 0/1 (integer; `NA` stays `NA`). A named
#'   list gives the levels per outcome column instead, for any type.
#' @param columns optional names (or positions) of further columns to carry
#'   along (covariates, strata), each constant within a row id.
#' @param nesting as for [tree_from_codes()], used when `tree` is not given:
#'   `"word"` or `"flat"` suit product names, where `"prefix"` (default) would
#'   put `"FIBERMEND"` under `"FIBER"`.
#' @param outcome,id deprecated names of `outcome_column` and `id_column`,
#'   accepted with a warning for one release.
#' @return A data frame with one row per distinct row id, in order of first
#'   appearance: the row id column (under its name in `data`), `nodes` (the
#'   list of 0-based node indices), and the outcome, id and further columns
#'   when given. The tree used is attached as attribute `"tree"`, and the
#'   outcome column names as attribute `"outcome_column"` (kept when rows are
#'   subset or columns added, lost when columns are selected).
#' @examples
#' long <- data.frame(report = c("r1", "r1", "r2", "r3"),
#'                    code = c("N02A", "N05B", "N02A", "C10"),
#'                    adr = c("yes", "yes", "no", "no"))
#' tree <- tree_from_codes(c("N", "N02", "N02A", "N05", "N05B", "C", "C10"))
#' patients <- patients_from_long(long, row = "report", code = "code", tree = tree,
#'                                outcome_column = "adr", event = "yes")
#' patients
#' # The outcome column is remembered.
#' score_combinations(list("N02A"), patients, tree, min_takers = 1)
#' @export
patients_from_long <- function(data, row, code, tree = NULL, outcome_column = NULL,
                               id_column = NULL, by = c("code", "name"),
                               unknown = c("warn", "error"), sep = NULL, event = NULL,
                               columns = NULL, nesting = c("prefix", "word", "flat"),
                               outcome = NULL, id = NULL) {
  renamed_arguments(c(outcome = "outcome_column", id = "id_column"))
  by <- match.arg(by)
  unknown <- match.arg(unknown)
  nesting <- match.arg(nesting)
  if (!is.data.frame(data) || nrow(data) == 0) {
    stop("`data` must be a data frame with at least one row.", call. = FALSE)
  }
  row <- check_column(data, row, "row", "data")
  code <- check_column(data, code, "code", "data")
  outcome <- check_columns(data, outcome_column, "outcome_column")
  id <- check_column(data, id_column, "id_column", "data", optional = TRUE)
  columns <- check_columns(data, columns, "columns")
  carried <- unique(c(outcome, id, columns))
  if (any(c(row, code) %in% carried)) {
    stop(sprintf(paste0("`outcome_column`, `id_column` and `columns` must not name the `row` or ",
                        "`code` column: %s"),
                 format_values(intersect(c(row, code), carried))), call. = FALSE)
  }
  event <- check_event(event, outcome, data)
  keys <- data[[row]]
  if (anyNA(keys)) stop(sprintf("`data$%s` has missing row ids.", row), call. = FALSE)
  key_text <- as.character(keys)
  first <- which(!duplicated(key_text))
  group <- match(key_text, key_text[first])
  per_row <- lapply(stats::setNames(carried, carried), function(column) {
    constant_per_row(data[[column]], group, length(first), key_text, column,
                     if (column %in% outcome) "outcome" else if (identical(column, id))
                       "patient id" else "value")
  })
  codes <- as.character(data[[code]])
  if (!is.null(sep)) {
    if (!is.character(sep) || length(sep) != 1 || is.na(sep) || sep == "") {
      stop("`sep` must be NULL or one regular expression.", call. = FALSE)
    }
    pieces <- split_codes(ifelse(is.na(codes), "", codes), sep)
    group <- rep.int(group, lengths(pieces))
    codes <- unlist(pieces, use.names = FALSE)
  }
  present <- !is.na(codes) & trimws(codes) != ""
  if (is.null(tree)) tree <- tree_from_codes(unique(codes[present]), nesting = nesting)
  # A code listed twice for the same row counts once.
  once <- present & !duplicated(data.frame(group, codes))
  nodes <- codes_to_nodes(codes[once], tree, unknown, by, sep = NULL)
  found <- lengths(nodes) > 0
  node <- as.integer(unlist(nodes[found], use.names = FALSE))
  node_group <- group[once][found]
  # Spellings that a lookup took to one class ("ZINC" and " ZINC") give it once.
  single <- !duplicated(node_group * (nrow(tree) + 1) + node)
  node_list <- split_by_row(node[single], node_group[single], length(first))
  out <- data.frame(keys[first], stringsAsFactors = FALSE)
  names(out) <- row
  out$nodes <- I(node_list)
  for (column in carried) {
    value <- per_row[[column]]
    if (!is.null(event[[column]])) {
      value <- ifelse(is.na(value), NA_integer_, as.integer(value %in% event[[column]]))
    }
    out[[column]] <- value
  }
  attr(out, "tree") <- tree
  if (length(outcome) > 0) attr(out, "outcome_column") <- outcome
  out
}

# Optional column selectors of `data` (names or positions), resolved to names.
check_columns <- function(data, columns, arg) {
  if (is.null(columns)) return(character(0))
  if (!is.atomic(columns) || length(columns) == 0) {
    stop(sprintf("`%s` must be NULL or names (or positions) of columns of `data`.", arg),
         call. = FALSE)
  }
  out <- vapply(seq_along(columns), function(j) check_column(data, columns[[j]], arg, "data"), "")
  if (anyDuplicated(out)) {
    stop(sprintf("`%s` names columns more than once: %s", arg,
                 format_values(unique(out[duplicated(out)]))), call. = FALSE)
  }
  out
}

# The event levels of each outcome column, as a list named by column: one set
# for every outcome of strings, factor levels or logicals, or a named list.
check_event <- function(event, outcome, data) {
  if (is.null(event)) return(list())
  if (length(outcome) == 0) stop("`event` needs `outcome_column`.", call. = FALSE)
  if (is.list(event)) {
    if (is.null(names(event)) || any(names(event) == "") || anyDuplicated(names(event))) {
      stop("A list `event` must be named by outcome columns.", call. = FALSE)
    }
    stray <- setdiff(names(event), outcome)
    if (length(stray) > 0) {
      stop(sprintf("`event` names columns that are not outcomes: %s", format_values(stray)),
           call. = FALSE)
    }
  } else {
    typed <- outcome[vapply(outcome, function(column) {
      x <- data[[column]]
      is.character(x) || is.factor(x) || is.logical(x)
    }, logical(1))]
    if (length(typed) == 0) {
      stop(sprintf(paste0("`event` applies to outcomes of strings, factor levels or logicals, ",
                          "and %s numeric; give a named list for numeric codes."),
                   if (length(outcome) == 1) sprintf("`%s` is", outcome) else "all outcomes are"),
           call. = FALSE)
    }
    event <- stats::setNames(rep(list(event), length(typed)), typed)
  }
  for (column in names(event)) {
    levels <- event[[column]]
    if (!is.atomic(levels) || length(levels) == 0 || anyNA(levels)) {
      stop(sprintf("`event` for `%s` must hold one or more values.", column), call. = FALSE)
    }
    seen <- unique(as.character(data[[column]][!is.na(data[[column]])]))
    levels <- as.character(levels)
    if (!any(levels %in% seen)) {
      stop(sprintf("`event` (%s) is not a value of `data$%s`, whose values are %s.",
                   format_values(sprintf("\"%s\"", levels), 3), column,
                   format_values(sprintf("\"%s\"", sort(seen)), 5)), call. = FALSE)
    }
    event[[column]] <- levels
  }
  event
}

# The one value a column takes within each row id (`n` groups of `group`),
# refusing values that vary and missing values beside present ones.
constant_per_row <- function(values, group, n, key_text, column, what) {
  missing <- is.na(values)
  known <- which(!missing)
  # The first value seen of each row id (NA when it has none).
  per_row <- values[known][match(seq_len(n), group[known])]
  mixed <- tabulate(group[missing], n) > 0 & tabulate(group[known], n) > 0
  if (any(mixed)) {
    stop(sprintf(paste0("`data$%s` is missing (NA) in some rows of row ids that have a value in ",
                        "others: %s. Each row id takes one %s: fill in or drop the rows with ",
                        "NA."), column, format_values(key_text[match(which(mixed), group)]),
                 what), call. = FALSE)
  }
  same <- missing | values == per_row[group]
  if (!all(same)) {
    stop(sprintf("`data$%s` varies within row ids: %s", column,
                 format_values(unique(key_text[!same]))), call. = FALSE)
  }
  per_row
}
