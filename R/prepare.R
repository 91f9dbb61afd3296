# Prepared patient tables: the node lists of a patient table laid out once
# (from a wide table, a long table or a database query), with a native handle
# whose node-to-rows index is built on first use and kept for later calls.

#' Prepare a patient table once for several analyses
#'
#' Builds the patient table of an analysis once, from a wide table with a list
#' column of nodes, from a long table (one line per row and code) or from a
#' database, and returns an object that every function of the package accepts
#' as `patients`. The native table and its node-to-rows index are built on the
#' first call that needs them and kept, so that later calls on the same table
#' skip decoding the node column and indexing the rows.
#'
#' **Long tables** are read from their columns: the codes are looked up in the
#' tree once per distinct code, and the lines are laid out by row in native
#' code, without building an R list column. A row lists each code once: a
#' duplicate (row, code) line is an error (use `SELECT DISTINCT` or
#' [unique()] first). Outcome and id columns must be constant within a row.
#'
#' **Databases.** With `data` a DBI connection (or a function that opens and
#' returns one, closed again when done) and `table` or `query`, the database
#' sorts the lines by row and they are read `chunk_size` lines at a time into
#' the native builder: the whole table never becomes one R data frame. A
#' `query` must return the columns named by `row`, `code`, `outcome_column` and `id_column`,
#' ordered by `row`. Nothing here is specific to one database: any DBI driver
#' (RSQLite, duckdb, RPostgres, odbc, Spark through its DBI driver) works.
#' For an OMOP CDM database, one row per visit with its drugs' ATC classes:
#' \preformatted{
#' query <- "
#'   SELECT DISTINCT de.visit_occurrence_id AS visit, atc.concept_code AS code,
#'          o.outcome AS outcome, de.person_id AS person
#'   FROM drug_exposure de
#'   JOIN concept_ancestor ca ON ca.descendant_concept_id = de.drug_concept_id
#'   JOIN concept atc ON atc.concept_id = ca.ancestor_concept_id
#'        AND atc.vocabulary_id = 'ATC' AND atc.concept_class_id = 'ATC 5th'
#'   JOIN my_outcomes o ON o.visit_occurrence_id = de.visit_occurrence_id
#'   ORDER BY de.visit_occurrence_id"
#' prepared <- prepare_patients(function() DBI::dbConnect(RPostgres::Postgres(), dbname = "cdm"),
#'                              atc_tree, row = "visit", code = "code",
#'                              outcome_column = "outcome", id_column = "person",
#'                              query = query)
#' }
#' where `atc_tree` comes from [tree_from_codes()] on the ATC codes and
#' `my_outcomes` holds the outcome of each visit (0/1, or a measurement).
#'
#' Building reports its stages (and, from a database, the lines read so far)
#' through progressr: wrap the call in [progressr::with_progress()] to see them.
#'
#' **Saved sessions and parallel workers.** The object holds its data (node
#' lists as two vectors, the per-row columns) and a key into this session's
#' cache of native tables. Saved and restored, or sent to a `future` worker,
#' it serializes to its data, and the native table is rebuilt from it on first
#' use there.
#'
#' **Outcomes.** `outcome_column` may name several columns: each analysis
#' picks one with its own `outcome_column` (the first one by default), so that
#' analyses of several outcomes share one prepared table. The rows and their
#' node-to-rows index are built once, on first use, and shared by every
#' outcome: another outcome costs only its own values and event flags, as in
#' [scan_outcomes()].
#'
#' **Searches.** [mcmc_search()], [ga_search()], [screen_combinations()] and
#' [signal_test()] of their results run on the native table as well, with the
#' results of the same call on the plain data frame: the permuted runs of a
#' signal test search outcome views of the same rows and index. The PWP
#' functions ([pwp_mcmc_search()], [pwp_ga_search()],
#' [pwp_score_combinations()]) and analyses dropping rows with
#' `na_action = "omit"` read the table as a data frame, whose node column is
#' built from the object once per session; the PWP context needs the table's
#' time columns, which a prepared wide table keeps and a long one does not.
#'
#' @param data a data frame (wide with a list column `nodes`, or long when
#'   `row` and `code` are given), or a DBI connection or a function returning
#'   one (with `table` or `query`).
#' @param tree the tree data frame (see [tree_from_codes()]). For a long data
#'   frame it may be `NULL`: the tree is then built from the distinct codes.
#' @param row,code for a long table, the columns of row ids (admission,
#'   report; numbers, strings or a factor) and of codes (strings looked up in
#'   the tree, or whole numbers taken as 0-based node indices).
#' @param outcome_column name(s) of the outcome column(s); `NULL` for none
#'   (then only takers and the tree can be asked about).
#' @param id_column optional name of the patient id column.
#' @param node_column name of the node column of a wide table.
#' @param ... not used; arguments after it must be named.
#' @param table,query for a database: a table to read whole, or a query.
#' @param by,unknown how codes are looked up and what an unknown code does, as
#'   for [codes_to_nodes()]. Lines with an unknown code keep their row (with
#'   fewer nodes).
#' @param chunk_size lines read from the database at a time.
#' @param outcome,id,nodes deprecated names of `outcome_column`, `id_column`
#'   and `node_column`, accepted with a warning for one release.
#' @return An object of class `mirvane_prepared`. `as.data.frame()` gives the
#'   wide table (row id, `nodes`, outcome and id columns), `nrow()` its rows.
#' @seealso [patients_from_long()] for the wide table as a data frame.
#' @examples
#' long <- data.frame(admission = c(1, 1, 2, 3, 3),
#'                    code = c("N02A", "N05B", "N02A", "C10", "N05B"),
#'                    outcome = c(1, 1, 0, 0, 0))
#' tree <- tree_from_codes(c("N", "N02", "N02A", "N05", "N05B", "C", "C10"))
#' prepared <- prepare_patients(long, tree, row = "admission", code = "code")
#' score_combinations(list(c("N02A", "N05B")), prepared, tree)
#' @export
prepare_patients <- function(data, tree, row = NULL, code = NULL, outcome_column = "outcome",
                             id_column = NULL, node_column = "nodes", ..., table = NULL,
                             query = NULL, by = c("code", "name"), unknown = c("warn", "error"),
                             chunk_size = 1e5, outcome = NULL, id = NULL, nodes = NULL) {
  renamed_arguments(c(outcome = "outcome_column", id = "id_column", nodes = "node_column"))
  if (...length() > 0) {
    stop("Arguments after `node_column` must be named (table, query, by, unknown, chunk_size).",
         call. = FALSE)
  }
  by <- match.arg(by)
  unknown <- match.arg(unknown)
  database <- is.function(data) || inherits(data, "DBIConnection")
  if (database) {
    if (is.null(tree)) stop("Reading from a database needs `tree`.", call. = FALSE)
    info <- tree_info(tree)
    chunk_size <- check_count(chunk_size, "chunk_size", min = 1)
    long <- read_long_database(data, table, query, row, code, outcome_column, id_column, info,
                               by, unknown, chunk_size)
  } else {
    if (!is.null(table) || !is.null(query)) {
      stop("`table` and `query` need `data` to be a DBI connection or a function returning one.",
           call. = FALSE)
    }
    if (!is.data.frame(data) || nrow(data) == 0) {
      stop("`data` must be a data frame with at least one row, a DBI connection or a function ",
           "returning one.", call. = FALSE)
    }
    if (is.null(row) != is.null(code)) {
      stop("A long table needs both `row` and `code`; a wide table neither.", call. = FALSE)
    }
    if (is.null(row)) {
      if (is.null(tree)) stop("A wide table needs `tree`.", call. = FALSE)
      info <- tree_info(tree)
      long <- read_wide(data, node_column, outcome_column, id_column, info)
    } else {
      row <- check_column(data, row, "row", "data")
      code <- check_column(data, code, "code", "data")
      if (is.null(tree)) {
        codes <- data[[code]]
        codes <- if (is.character(codes) || is.factor(codes)) long_distinct_codes(codes)$codes else
          as.character(codes)
        codes <- trimws(codes)
        tree <- tree_from_codes(unique(codes[!is.na(codes) & codes != ""]))
      }
      info <- tree_info(tree)
      long <- read_long_frame(data, row, code, outcome_column, id_column, info, by, unknown)
    }
  }
  new_prepared(long, info, tree, id_column)
}

# The object: node lists, per-row columns and the tree it was built on.
new_prepared <- function(long, info, tree, id) {
  frame <- long$frame
  for (column in long$outcome) {
    y <- frame[[column]]
    if (!is.numeric(y) && !is.logical(y)) {
      stop(sprintf("The outcome column `%s` must be numeric or logical.", column), call. = FALSE)
    }
    if (anyNA(y)) {
      stop(sprintf(paste0("The outcome column `%s` has %d missing value%s (first at row %d); ",
                          "a missing outcome is not an event: drop or impute them first."),
                   column, sum(is.na(y)), if (sum(is.na(y)) == 1) "" else "s",
                   which(is.na(y))[1]), call. = FALSE)
    }
  }
  if (!is.null(id) && anyNA(frame[[id]])) {
    stop(sprintf("The id column `%s` has missing patient ids.", id), call. = FALSE)
  }
  key <- prepared_key()
  # The cache entry goes when the object does (a restored copy has no finalizer
  # and rebuilds its entry on first use).
  anchor <- new.env(parent = emptyenv())
  reg.finalizer(anchor, function(e) {
    if (exists(key, envir = prepared_cache, inherits = FALSE)) rm(list = key, envir = prepared_cache)
  })
  structure(list(values = long$values, offsets = long$offsets, frame = frame,
                 row = long$row, node_column = long$node_column, outcome = long$outcome,
                 id = id, tree = tree_key(info), key = key, anchor = anchor),
            class = "mirvane_prepared")
}

# A fresh cache key, drawn without touching the user's random numbers.
prepared_key <- function() {
  prepared_counter$n <- prepared_counter$n + 1
  paste0("p", Sys.getpid(), "_", format(as.numeric(Sys.time()) * 1e6, scientific = FALSE),
         "_", prepared_counter$n)
}

tree_key <- function(info) list(depth = info$depth, codes = info$codes, names = info$names)

# Columns of `data` that must exist, named in one message.
check_columns_present <- function(have, want, what) {
  missing <- setdiff(want, have)
  if (length(missing) > 0) {
    stop(sprintf("%s lacks the column%s %s (it has %s).", what,
                 if (length(missing) == 1) "" else "s",
                 paste0("\"", missing, "\"", collapse = ", "), format_values(have)),
         call. = FALSE)
  }
}

read_wide <- function(data, nodes, outcome, id, info) {
  check_columns_present(names(data), c(nodes, outcome, id), "`data`")
  probe <- if (length(outcome)) outcome[1] else {
    data$.mirvane_probe <- 0
    ".mirvane_probe"
  }
  pat <- check_patients(data, nodes, probe, id)
  check_patient_nodes(pat, info, "data")
  lists <- wide_node_lists(data, nodes, probe, info$n)
  frame <- data[setdiff(names(data), c(nodes, ".mirvane_probe"))]
  list(values = lists$values, offsets = lists$offsets, frame = frame, row = NULL,
       node_column = nodes, outcome = outcome)
}

# 0-based nodes of codes (NA for an unknown code); unknown codes are returned
# for the caller's warning.
code_nodes <- function(codes, info, by, unknown, what) {
  if (is.numeric(codes)) {
    bad <- is.na(codes) | codes != floor(codes) | codes < 0 | codes >= info$n
    if (any(bad)) {
      stop(sprintf("%s holds node indices outside the tree (0 to %d) at line %d: %s", what,
                   info$n - 1L, which(bad)[1], format_values(unique(codes[bad]))), call. = FALSE)
    }
    return(list(node = as.integer(codes), unknown = character(0)))
  }
  codes <- as.character(codes)
  if (anyNA(codes) || any(codes == "")) {
    missing_codes(sum(is.na(codes) | codes == ""), which(is.na(codes) | codes == "")[1], what)
  }
  u <- unique(codes)
  mapped <- distinct_code_nodes(u, info, by, unknown)
  list(node = mapped$node[match(codes, u)], unknown = mapped$unknown)
}

missing_codes <- function(count, first, what) {
  stop(sprintf("%s has %d missing or empty code%s (first at line %d).", what, count,
               if (count == 1) "" else "s", first), call. = FALSE)
}

# 0-based nodes of distinct codes (NA for an unknown one), and the unknown ones.
distinct_code_nodes <- function(u, info, by, unknown) {
  idx <- lookup_nodes(trimws(u), info, by, "codes")
  missing_codes <- u[is.na(idx)]
  if (length(missing_codes) > 0 && unknown == "error") {
    stop(sprintf("%d code%s not found in `tree`: %s", length(missing_codes),
                 if (length(missing_codes) == 1) "" else "s",
                 describe_unknown(missing_codes, info, by)), call. = FALSE)
  }
  list(node = as.integer(idx - 1L), unknown = missing_codes)
}

warn_unknown <- function(missing_codes, info, by) {
  if (length(missing_codes) == 0) return(invisible())
  warning(sprintf("%d code%s not found in `tree`: %s; they were left out.",
                  length(missing_codes), if (length(missing_codes) == 1) "" else "s",
                  describe_unknown(missing_codes, info, by)), call. = FALSE)
}

# A problem reported by the native builder, as an R error naming the row.
long_problem <- function(problem, keys, info, what) {
  key <- if (problem$row >= 1 && problem$row <= length(keys)) format(keys[problem$row]) else
    "?"
  node_label <- function(v) {
    if (!is.null(info$codes)) info$codes[v + 1] else if (!is.null(info$names)) info$names[v + 1]
    else as.character(v)
  }
  stop(switch(problem$kind,
    duplicate_node = sprintf(paste0("%s lists code %s twice for row %s (a duplicate (row, code) ",
                                    "line); remove duplicates first (unique(), SELECT DISTINCT)."),
                             what, node_label(problem$node), key),
    empty_row = sprintf("%s has no line for row %s.", what, key),
    sprintf("%s has an invalid line %g (row %s).", what, problem$line, key)), call. = FALSE)
}

# Per-row values of the columns `columns` of `lines`, whose line i belongs to
# row group[i] and whose row r starts at line first[r]; each must be constant
# within a row (checked without copies of the column).
per_row_values <- function(lines, columns, group, first, key_of, what) {
  out <- list()
  for (column in columns) {
    values <- lines[[column]]
    bad <- first_varying(values, group, first)
    if (bad > 0) {
      stop(sprintf("%s: `%s` varies within row %s.", what, column, format(key_of(bad))),
           call. = FALSE)
    }
    out[[column]] <- values[first]
  }
  out
}

# A long data frame read from its columns: rows grouped by key, codes looked
# up once per distinct code, and the node lists laid out in native code, with
# nothing the size of the table built in R.
read_long_frame <- function(data, row, code, outcome, id, info, by, unknown) {
  columns <- c(outcome, id)
  for (column in columns) check_column(data, column, "outcome_column/id_column", "data")
  keys <- data[[row]]
  if (anyNA(keys)) {
    stop(sprintf("`data$%s` has missing row ids (first at line %d).", row, which(is.na(keys))[1]),
         call. = FALSE)
  }
  if (!typeof(keys) %in% c("integer", "double", "character", "logical")) {
    stop(sprintf("`data$%s` must hold row ids (numbers, strings or a factor).", row), call. = FALSE)
  }
  # Equal strings share one cached string once they are in one encoding.
  if (is.character(keys)) keys <- enc2utf8(keys)
  progress <- progressr::progressor(steps = 2)
  codes <- data[[code]]
  what <- sprintf("`data$%s`", code)
  if (!is.numeric(codes) && !is.character(codes) && !is.factor(codes)) codes <- as.character(codes)
  strings <- character(0)
  nodes <- integer(0)
  unknown_codes <- character(0)
  if (!is.numeric(codes)) {
    distinct <- long_distinct_codes(codes)
    if (distinct$missing > 0) missing_codes(distinct$missing, distinct$first_missing, what)
    mapped <- distinct_code_nodes(distinct$codes, info, by, unknown)
    unknown_codes <- mapped$unknown
    strings <- distinct$codes
    nodes <- mapped$node
    if (is.factor(codes)) {
      # By level: the factor's lines hold level numbers.
      strings <- levels(codes)
      nodes <- mapped$node[match(strings, distinct$codes)]
    }
  }
  progress(message = "codes looked up")
  laid <- long_frame_layout(keys, codes, strings, nodes, info$n,
                            lapply(columns, function(column) data[[column]]))
  if (!is.null(laid$problem) && laid$problem$kind == "bad_node") {
    code_nodes(codes, info, by, unknown, what)  # its error names the lines
  }
  key_of <- function(i) if (is.factor(keys)) as.character(keys[i]) else keys[i]
  if (!is.null(laid$varying)) {
    stop(sprintf("`data`: `%s` varies within row %s.", columns[laid$varying[1]],
                 format(key_of(laid$varying[2]))), call. = FALSE)
  }
  if (!is.null(laid$problem)) long_problem(laid$problem, key_of(laid$first), info, "`data`")
  progress(message = "node lists laid out")
  warn_unknown(unknown_codes, info, by)
  frame <- data.frame(key_of(laid$first), stringsAsFactors = FALSE)
  names(frame) <- row
  for (column in columns) frame[[column]] <- data[[column]][laid$first]
  list(values = laid$values, offsets = laid$offsets, frame = frame, row = row,
       node_column = "nodes", outcome = outcome)
}

# Lines streamed from a DBI result, sorted by row by the database: each chunk
# continues the last row of the one before or starts new rows.
read_long_database <- function(data, table, query, row, code, outcome, id, info, by, unknown,
                               chunk_size) {
  if (!requireNamespace("DBI", quietly = TRUE)) {
    stop("Reading from a database needs the DBI package.", call. = FALSE)
  }
  if (is.null(table) == is.null(query)) {
    stop("Give exactly one of `table` and `query`.", call. = FALSE)
  }
  if (is.null(row) || is.null(code)) {
    stop("Reading from a database needs `row` and `code` column names.", call. = FALSE)
  }
  columns <- c(outcome, id)
  wanted <- c(row, code, columns)
  if (!is.character(wanted) || anyNA(wanted)) {
    stop("`row`, `code`, `outcome_column` and `id_column` must be column names for a database.",
         call. = FALSE)
  }
  con <- data
  if (is.function(data)) {
    con <- tryCatch(data(), error = function(e) {
      stop(sprintf("The connection function failed: %s", conditionMessage(e)), call. = FALSE)
    })
    if (!inherits(con, "DBIConnection")) {
      stop("The connection function must return a DBI connection.", call. = FALSE)
    }
    on.exit(DBI::dbDisconnect(con), add = TRUE)
  }
  if (is.null(query)) {
    if (!is.character(table) || length(table) != 1 || is.na(table)) {
      stop("`table` must be one table name.", call. = FALSE)
    }
    ids <- vapply(unique(wanted), function(x) as.character(DBI::dbQuoteIdentifier(con, x)), "")
    query <- sprintf("SELECT %s FROM %s ORDER BY %s", paste(ids, collapse = ", "),
                     as.character(DBI::dbQuoteIdentifier(con, table)), ids[1])
  }
  what <- "The database query"
  result <- tryCatch(DBI::dbSendQuery(con, query), error = function(e) {
    stop(sprintf("%s failed: %s", what, conditionMessage(e)), call. = FALSE)
  })
  # The result goes before the connection it belongs to.
  on.exit(try(DBI::dbClearResult(result), silent = TRUE), add = TRUE, after = FALSE)
  builder <- long_table_builder(info$n)
  row_keys <- list()
  per_row <- list()
  n_rows <- 0
  n_lines <- 0
  last_key <- NULL
  last_values <- NULL
  unknown_codes <- character(0)
  known_codes <- character(0)
  known_nodes <- integer(0)
  # The number of lines is not known ahead: each chunk reports the count so far.
  progress <- progressr::progressor(steps = 1)
  repeat {
    chunk <- tryCatch(DBI::dbFetch(result, n = chunk_size), error = function(e) {
      stop(sprintf("Reading from the database failed after %.0f lines: %s", n_lines,
                   conditionMessage(e)), call. = FALSE)
    })
    if (n_lines == 0) check_columns_present(names(chunk), wanted, what)
    n <- nrow(chunk)
    if (n > 0) {
      keys <- chunk[[row]]
      if (anyNA(keys)) {
        stop(sprintf("%s returned a missing row id (`%s`) at line %.0f.", what, row,
                     n_lines + which(is.na(keys))[1]), call. = FALSE)
      }
      if (is.factor(keys)) keys <- as.character(keys)
      starts <- c(TRUE, keys[-1] != keys[-n])
      continues <- !is.null(last_key) && identical(keys[1], last_key)
      if (continues) starts[1] <- FALSE
      run <- cumsum(starts) + (if (continues) 1L else 0L)
      new_keys <- keys[starts]
      group <- as.integer(n_rows - (if (continues) 1L else 0L) + run)
      n_rows <- n_rows + length(new_keys)
      codes <- chunk[[code]]
      if (is.numeric(codes)) {
        node <- code_nodes(codes, info, by, unknown, sprintf("`%s` of the query", code))$node
      } else {
        # Each distinct code is looked up once over the whole stream.
        codes <- as.character(codes)
        distinct <- long_distinct_codes(codes)
        if (distinct$missing > 0) {
          missing_codes(distinct$missing, distinct$first_missing, sprintf("`%s` of the query", code))
        }
        fresh <- setdiff(distinct$codes, known_codes)
        if (length(fresh) > 0) {
          mapped <- distinct_code_nodes(fresh, info, by, unknown)
          known_codes <- c(known_codes, fresh)
          known_nodes <- c(known_nodes, mapped$node)
          unknown_codes <- c(unknown_codes, mapped$unknown)
        }
        node <- long_code_nodes(codes, known_codes, known_nodes)
      }
      problem <- long_table_add(builder, n_rows, group, node)
      if (!is.null(problem)) {
        long_problem(problem, c(unlist(row_keys), new_keys), info, what)
      }
      first <- which(c(TRUE, run[-1] != run[-n]))
      values <- per_row_values(chunk, columns, as.integer(run), first, function(i) keys[i], what)
      for (column in columns) {
        if (continues && !identical(values[[column]][1], last_values[[column]])) {
          stop(sprintf("%s: `%s` varies within row %s.", what, column, format(keys[1])),
               call. = FALSE)
        }
        kept <- if (continues) values[[column]][-1] else values[[column]]
        per_row[[column]] <- c(per_row[[column]], list(kept))
        last_values[[column]] <- values[[column]][length(values[[column]])]
      }
      row_keys[[length(row_keys) + 1]] <- new_keys
      last_key <- keys[n]
      n_lines <- n_lines + n
      # A chunk's scratch vectors are garbage before the next is read.
      rm(chunk, keys, starts, run, group, node, first, values)
      progress(message = sprintf("%.0f lines, %.0f rows read", n_lines, n_rows), amount = 0)
    }
    if (DBI::dbHasCompleted(result)) break
    if (n == 0) break
  }
  if (n_lines == 0) {
    stop(errorCondition(sprintf("%s returned no line.", what), class = "mirvane_no_lines"))
  }
  row_keys <- unlist(row_keys, use.names = FALSE)
  if (anyDuplicated(row_keys)) {
    stop(sprintf(paste0("%s did not return the lines grouped by `%s`: row %s comes back after ",
                        "other rows; order the query by `%s`."), what, row,
                 format(row_keys[anyDuplicated(row_keys)]), row), call. = FALSE)
  }
  lists <- long_table_finish(builder)
  progress(message = "node lists laid out")
  if (inherits(lists, "mirvane_long_problem")) long_problem(lists, row_keys, info, what)
  warn_unknown(unknown_codes, info, by)
  frame <- data.frame(row_keys, stringsAsFactors = FALSE)
  names(frame) <- row
  for (column in columns) frame[[column]] <- unlist(per_row[[column]], use.names = FALSE)
  list(values = lists$values, offsets = lists$offsets, frame = frame, row = row,
       node_column = "nodes", outcome = outcome)
}

# Native tables and wide frames of prepared tables, by the object's key. An
# object restored from disk or sent to a worker finds nothing here and
# rebuilds what it needs from its own data.
prepared_cache <- new.env(parent = emptyenv())
prepared_counter <- new.env(parent = emptyenv())
prepared_counter$n <- 0

prepared_entry <- function(x) {
  entry <- prepared_cache[[x$key]]
  if (is.null(entry) || !identical(entry$offsets_length, length(x$offsets)) ||
      !identical(entry$values_length, length(x$values))) {
    entry <- new.env(parent = emptyenv())
    entry$offsets_length <- length(x$offsets)
    entry$values_length <- length(x$values)
    entry$handles <- list()
    assign(x$key, entry, envir = prepared_cache)
  }
  entry
}

#' @export
as.data.frame.mirvane_prepared <- function(x, ...) {
  entry <- prepared_entry(x)
  if (is.null(entry$frame)) {
    frame <- x$frame
    node_list <- node_lists_as_list(x$values, x$offsets)
    at <- if (is.null(x$row)) 0 else 1
    out <- frame[seq_len(at)]
    out[[x$node_column]] <- I(node_list)
    rest <- setdiff(names(frame), names(out))
    for (column in rest) out[[column]] <- frame[[column]]
    if (ncol(out) == 1) out <- data.frame(nodes = I(node_list))
    entry$frame <- out
  }
  entry$frame
}

#' @export
dim.mirvane_prepared <- function(x) c(length(x$offsets) - 1L, ncol(x$frame) + 1L)

#' @export
print.mirvane_prepared <- function(x, ...) {
  cat(sprintf("Prepared patient table: %s rows, %s node entries, %d tree nodes\n",
              format(length(x$offsets) - 1), format(length(x$values)), length(x$tree$depth)))
  if (length(x$outcome)) cat(sprintf("  outcome%s: %s\n", if (length(x$outcome) > 1) "s" else "",
                                     paste(x$outcome, collapse = ", ")))
  if (!is.null(x$id)) cat(sprintf("  patient id: %s\n", x$id))
  invisible(x)
}

# The column names of as.data.frame() of a prepared table, without building it.
prepared_column_names <- function(x) {
  rest <- names(x$frame)
  if (!is.null(x$row)) return(c(x$row, x$node_column, setdiff(rest, x$row)))
  if (length(rest) == 0) return("nodes")
  c(x$node_column, rest)
}

# The checked patient table of a prepared object, as check_patients() gives
# it for a data frame, with the object attached for the native paths: `data`
# holds the per-row columns alone (the node lists stay in the object; see
# patient_frame() for the few paths that read them as a list column).
# Column positions count the columns of as.data.frame() of the object.
prepared_patients <- function(x, node_column, outcome_column, id_column, arg) {
  frame <- x$frame
  if (!identical(node_column, x$node_column) && !identical(node_column, "nodes")) {
    stop(sprintf("`node_column` must be \"%s\" (or left as is) for a prepared table.",
                 x$node_column), call. = FALSE)
  }
  wide <- prepared_column_names(x)
  by_name <- function(column) {
    if (is.numeric(column) && length(column) == 1 && !is.na(column) && column >= 1 &&
        column <= length(wide) && column == floor(column)) wide[column] else column
  }
  outcome_column <- by_name(outcome_column)
  id_column <- by_name(id_column)
  if (is.character(outcome_column) && length(outcome_column) == 1 &&
      !outcome_column %in% names(frame)) {
    if (identical(outcome_column, "outcome") && length(x$outcome) > 0) {
      outcome_column <- x$outcome[1]
    } else {
      stop(sprintf("`outcome_column` names no outcome of the prepared table \"%s\" (it has %s).",
                   outcome_column, if (length(x$outcome)) format_values(x$outcome) else "none"),
           call. = FALSE)
    }
  }
  outcome_column <- check_column(frame, outcome_column, "outcome_column", arg)
  id_column <- check_column(frame, id_column, "id_column", arg, optional = TRUE)
  checked <- check_outcome_and_ids(frame, outcome_column, id_column, arg)
  list(data = checked$data, node_column = x$node_column, outcome_column = outcome_column,
       id_column = id_column, id_values = checked$id_values, prepared = x)
}

# Fails unless the prepared table was built on this tree.
check_prepared_tree <- function(x, info, arg = "patients") {
  if (!identical(tree_key(info), x$tree)) {
    stop(sprintf(paste0("`%s` was prepared on another tree (%d nodes) than `tree` (%d nodes, or ",
                        "other codes or names); prepare it again with this tree."), arg,
                 length(x$tree$depth), info$n), call. = FALSE)
  }
  invisible(TRUE)
}

# The native table of a checked prepared table for its outcome. The rows and
# their node-to-rows index are built once per prepared table; each outcome
# (with its kind and ids) is a light view over them, kept in the session's
# cache: its own target and event flags, nothing else.
prepared_handle <- function(pat, info, with_ids) {
  x <- pat$prepared
  # The type the native code reads the outcome column as: the outcome rule of
  # check_outcome(), which has usually decided it already.
  y <- pat$data[[pat$outcome_column]]
  continuous <- if (is.null(pat$continuous)) !all(y %in% c(0, 1)) else pat$continuous
  y <- if (continuous) as.double(y) else as.integer(y)
  ids <- if (with_ids && !is.null(pat$id_column)) as.integer(pat$data[[pat$id_column]])
  key <- paste(pat$outcome_column, typeof(y), if (is.null(ids)) "" else pat$id_column)
  entry <- prepared_entry(x)
  if (is.null(entry$rows) || !prepared_handle_live(entry$rows)) {
    entry$rows <- prepared_rows_handle(x$values, x$offsets, info$df, "depth", name_column(info))
    entry$handles <- list()
    entry$variant <- NULL
  }
  if (!is.null(x$variant)) {
    # An outcome permuted by signal_test() (or the pair test): a view of the
    # same rows and index, kept only while the calls on that permutation run.
    key <- paste(key, x$variant)
    handle <- entry$variant[[key]]
    if (is.null(handle) || !prepared_handle_live(handle)) {
      if (!identical(entry$variant_tag, x$variant)) entry$variant <- list()
      entry$variant_tag <- x$variant
      handle <- prepared_outcome_handle(entry$rows, y, ids)
      entry$variant[[key]] <- handle
    }
    return(handle)
  }
  handle <- entry$handles[[key]]
  if (is.null(handle) || !prepared_handle_live(handle)) {
    handle <- prepared_outcome_handle(entry$rows, y, ids)
    entry$handles[[key]] <- handle
  }
  handle
}

# A prepared table whose outcome `column` holds `values` (a permutation of
# its own, tagged `variant`): the same rows and index, another outcome view.
prepared_variant <- function(x, column, values, variant) {
  x$frame[[column]] <- values
  x$variant <- variant
  x
}
