# Pair counts split by rows over future workers. Takers and events of a pair
# are sums over rows, so each worker counts the pairs of its shard (a range of
# rows) and the main process adds the counts. For the permutation test every
# worker draws the whole table's event rows from the shared seed (as the
# one-process test draws them), keeps those among its rows and returns its
# pairs' event counts per permutation; the main process adds them and scores
# the sums. Rows are numbered shard after shard, so the result is that of one
# process on the shards' rows in that order.

#' Row shards of a patient table that each worker reads itself
#'
#' Describes where the rows of a patient table are, so that
#' [pair_score_distribution()] with `shards` can have each future worker read
#' its own range of rows: the table never travels through the main process.
#'
#' **Databases.** With `data` a function that opens and returns a DBI
#' connection (each worker calls it: a connection itself cannot travel to
#' another process) and `table` or `query`, the row column must hold whole
#' numbers (admission or visit ids). The main process asks the database once
#' for the smallest and largest row id and the number of rows, splits the id
#' range into `shards` equal ranges, and worker i reads
#' `SELECT ... WHERE row >= lo AND row < hi ORDER BY row` through
#' [prepare_patients()] (a `query` is read as a subquery,
#' `SELECT * FROM (query) mirvane_source WHERE ...`, so it need not be
#' ordered). Nothing here is specific to one database.
#'
#' **Files.** With `files`, one file per shard, in row order: each an `.rds`
#' file of a prepared table ([prepare_patients()] saved with [saveRDS()],
#' built on the same tree), of a wide data frame with a node list column
#' (`nodes`), or of a long data frame (with `row` and `code`).
#'
#' **Cluster schedulers.** The workers are those of the user's future plan, so
#' the same call runs on a batch scheduler through the future.batchtools
#' package (not needed otherwise): for example `future::plan(
#' future.batchtools::batchtools_slurm, resources = list(ncpus = 2))` sends
#' each shard to a Slurm job, and the connection function (with credentials
#' read on the node, e.g. from environment variables or a service file) opens
#' the database there. The permutation test runs in rounds: keep
#' `round_size` large there, as each round is one job per shard.
#'
#' @param data a function returning a DBI connection (with `table` or
#'   `query`), or `NULL` with `files`.
#' @param row,code,outcome_column,id_column,node_column columns, as for
#'   [prepare_patients()] (`outcome_column` a single column).
#' @param ... not used; arguments after it must be named.
#' @param table,query for a database: a table or a query.
#' @param files for files: the paths, one per shard.
#' @param by,unknown,chunk_size as for [prepare_patients()].
#' @return An object of class `mirvane_shard_source`, to pass as `patients`.
#' @examples
#' \dontrun{
#' connect <- function() DBI::dbConnect(RSQLite::SQLite(), "claims.sqlite")
#' source <- patient_shards(connect, row = "admission", code = "atc",
#'                          outcome_column = "outcome", table = "lines")
#' future::plan(future::multisession, workers = 4)
#' pair_score_distribution(source, atc_tree, shards = 4, permutations = 999, seed = 1)
#' }
#' @export
patient_shards <- function(data = NULL, row = NULL, code = NULL, outcome_column = "outcome",
                           id_column = NULL, node_column = "nodes", ..., table = NULL, query = NULL, files = NULL,
                           by = c("code", "name"), unknown = c("warn", "error"),
                           chunk_size = 1e5) {
  if (...length() > 0) {
    stop("Arguments after `node_column` must be named (table, query, files, by, unknown, chunk_size).",
         call. = FALSE)
  }
  by <- match.arg(by)
  unknown <- match.arg(unknown)
  chunk_size <- check_count(chunk_size, "chunk_size", min = 1)
  if (!is.character(outcome_column) || length(outcome_column) != 1 || is.na(outcome_column)) {
    stop("`outcome_column` must name one outcome column.", call. = FALSE)
  }
  described <- list(row = row, code = code, outcome = outcome_column, id = id_column,
               nodes = node_column, by = by,
               unknown = unknown, chunk_size = chunk_size)
  if (!is.null(files)) {
    if (!is.null(data) || !is.null(table) || !is.null(query)) {
      stop("Give either `files` or a connection function with `table` or `query`.", call. = FALSE)
    }
    if (!is.character(files) || length(files) == 0 || anyNA(files)) {
      stop("`files` must be the paths of the shards' files, one per shard.", call. = FALSE)
    }
    if (is.null(row) != is.null(code)) {
      stop("Long tables need both `row` and `code`; wide tables neither.", call. = FALSE)
    }
    missing <- files[!file.exists(files)]
    if (length(missing) > 0) {
      stop(sprintf("%d shard file%s not found: %s", length(missing),
                   if (length(missing) == 1) " is" else "s are", format_values(missing)),
           call. = FALSE)
    }
    described$kind <- "files"
    described$files <- normalizePath(files)
  } else {
    if (!is.function(data)) {
      stop(paste0("`data` must be a function returning a DBI connection (each worker opens its ",
                  "own), or give `files`."), call. = FALSE)
    }
    if (is.null(table) == is.null(query)) {
      stop("Give exactly one of `table` and `query`.", call. = FALSE)
    }
    if (!is.character(row) || length(row) != 1 || !is.character(code) || length(code) != 1) {
      stop("A database needs the `row` and `code` column names.", call. = FALSE)
    }
    described$kind <- "database"
    described$connect <- carry_globals(data)
    described$table <- table
    described$query <- query
  }
  structure(described, class = "mirvane_shard_source")
}

# A function defined at top level, with the global variables it reads (a
# file name, a password read earlier) copied into its own environment, so
# that it works in a worker process, which has none of them. A function made
# inside another keeps its enclosing environment, which travels with it.
carry_globals <- function(f) {
  env <- environment(f)
  if (!identical(env, globalenv())) return(f)
  found <- globals::cleanup(globals::globalsOf(f, envir = env, mustExist = FALSE))
  environment(f) <- list2env(as.list(found), parent = globalenv())
  f
}

#' @export
print.mirvane_shard_source <- function(x, ...) {
  cat(sprintf("Patient table in shards: %s\n", if (x$kind == "files") {
    sprintf("%d file%s", length(x$files), if (length(x$files) == 1) "" else "s")
  } else if (!is.null(x$table)) sprintf("database table \"%s\"", x$table) else "database query"))
  invisible(x)
}

check_shards <- function(shards) {
  if (!is.numeric(shards) || length(shards) != 1 || is.na(shards) || !is.finite(shards) ||
      shards != floor(shards) || shards < 1 || shards > 1e5) {
    stop("`shards` must be a positive whole number (at most 1e5).", call. = FALSE)
  }
  as.integer(shards)
}

# The shards' descriptions, each enough for a worker to read its rows: a
# range of row ids of a database, a file, or the rows of an in-memory table
# (which then travel with the description). `pat` is the checked table of an
# in-memory source.
plan_shards <- function(patients, pat, shards, info, tree) {
  job <- prepared_key()
  if (inherits(patients, "mirvane_shard_source")) {
    if (patients$kind == "files") {
      if (is.null(shards)) shards <- length(patients$files)
      if (shards != length(patients$files)) {
        stop(sprintf("`shards` (%d) must equal the number of shard files (%d).", shards,
                     length(patients$files)), call. = FALSE)
      }
      parts <- lapply(patients$files, function(f) list(file = f))
    } else {
      if (is.null(shards)) stop("A database source needs `shards`.", call. = FALSE)
      parts <- lapply(database_ranges(patients, shards), function(r) list(range = r))
    }
    source <- patients
    source$connect <- NULL
  } else {
    if (is.null(shards)) shards <- 1L
    n <- nrow(pat$data)
    if (shards > n) {
      stop(sprintf("`shards` (%d) is more than the table's %d rows.", shards, n), call. = FALSE)
    }
    cuts <- floor(n * (0:shards) / shards)
    parts <- lapply(seq_len(shards), function(i) {
      list(table = shard_rows(pat, cuts[i] + 1, cuts[i + 1]))
    })
    source <- list(kind = "memory", outcome = pat$outcome_column)
  }
  k <- length(parts)
  lapply(seq_len(k), function(i) {
    c(parts[[i]], list(job = job, index = i, shards = k, source = source, tree = tree,
                       connect = if (identical(source$kind, "database")) patients$connect))
  })
}

# Rows first .. last of a checked table, as a prepared table (built once here
# for a data frame, sliced for a prepared one).
shard_rows <- function(pat, first, last) {
  x <- pat$prepared
  if (is.null(x)) {
    frame <- pat$data[first:last, c(pat$node_column, pat$outcome_column), drop = FALSE]
    return(list(frame = frame, node_column = pat$node_column, outcome = pat$outcome_column))
  }
  offsets <- x$offsets[first:(last + 1)]
  x$values <- x$values[seq.int(offsets[1] + 1, length.out = offsets[length(offsets)] - offsets[1])]
  x$offsets <- offsets - offsets[1]
  x$frame <- x$frame[first:last, , drop = FALSE]
  x$key <- prepared_key()
  x$anchor <- NULL
  list(prepared = x, outcome = pat$outcome_column)
}

# Row-id ranges [lo, hi) splitting a database table's ids in `shards` equal
# ranges, from one query for the smallest and largest id and the row count.
database_ranges <- function(source, shards) {
  con <- open_shard_connection(source$connect)
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  r <- as.character(DBI::dbQuoteIdentifier(con, source$row))
  sql <- sprintf("SELECT MIN(%s) AS lo, MAX(%s) AS hi, COUNT(DISTINCT %s) AS n FROM %s", r, r, r,
                 shard_from(con, source))
  info <- tryCatch(DBI::dbGetQuery(con, sql), error = function(e) {
    stop(sprintf("The database query for the row ids failed: %s", conditionMessage(e)),
         call. = FALSE)
  })
  lo <- info$lo[1]
  hi <- info$hi[1]
  n <- as.numeric(info$n[1])
  if (is.na(n) || n == 0) stop("The database source has no row.", call. = FALSE)
  if (!is.numeric(lo) || !is.numeric(hi) || lo != floor(lo) || hi != floor(hi)) {
    stop(sprintf(paste0("Row shards of a database split the row ids by value: `%s` must hold ",
                        "whole numbers."), source$row), call. = FALSE)
  }
  if (shards > n) {
    stop(sprintf("`shards` (%d) is more than the table's %.0f rows.", shards, n), call. = FALSE)
  }
  lo <- as.numeric(lo)
  hi <- as.numeric(hi)
  cuts <- lo + floor((hi - lo + 1) * (0:shards) / shards)
  lapply(seq_len(shards), function(i) c(cuts[i], cuts[i + 1]))
}

open_shard_connection <- function(connect) {
  if (!requireNamespace("DBI", quietly = TRUE)) {
    stop("Reading from a database needs the DBI package.", call. = FALSE)
  }
  con <- tryCatch(connect(), error = function(e) {
    stop(sprintf("The connection function failed: %s", conditionMessage(e)), call. = FALSE)
  })
  if (!inherits(con, "DBIConnection")) {
    stop("The connection function must return a DBI connection.", call. = FALSE)
  }
  con
}

shard_from <- function(con, source) {
  if (!is.null(source$table)) {
    return(as.character(DBI::dbQuoteIdentifier(con, source$table)))
  }
  sprintf("(%s) mirvane_source", source$query)
}

# The query of one shard: its range of row ids, ordered by row.
shard_query <- function(con, source, range) {
  q <- function(x) as.character(DBI::dbQuoteIdentifier(con, x))
  columns <- if (is.null(source$table)) "*" else
    paste(vapply(unique(c(source$row, source$code, source$outcome, source$id)), q, ""),
          collapse = ", ")
  num <- function(x) format(x, scientific = FALSE, trim = TRUE)
  sprintf("SELECT %s FROM %s WHERE %s >= %s AND %s < %s ORDER BY %s", columns,
          shard_from(con, source), q(source$row), num(range[1]), q(source$row), num(range[2]),
          q(source$row))
}

# The prepared table of one shard, read where the shard runs; NULL for a
# database range holding no row.
read_shard <- function(part) {
  source <- part$source
  info <- tree_info(part$tree)
  x <- switch(source$kind,
    memory = if (!is.null(part$table$prepared)) part$table$prepared else {
      prepare_patients(part$table$frame, part$tree, outcome_column = part$table$outcome,
                       node_column = part$table$node_column)
    },
    files = {
      data <- tryCatch(readRDS(part$file), error = function(e) {
        stop(sprintf("cannot read %s: %s", part$file, conditionMessage(e)), call. = FALSE)
      })
      if (inherits(data, "mirvane_prepared")) {
        data
      } else if (is.data.frame(data)) {
        prepare_patients(data, part$tree, row = source$row, code = source$code,
                         outcome_column = source$outcome, id_column = source$id,
                         node_column = source$nodes,
                         by = source$by, unknown = source$unknown)
      } else {
        stop(sprintf("%s holds neither a data frame nor a prepared table.", part$file),
             call. = FALSE)
      }
    },
    database = {
      connect <- part$connect
      con <- open_shard_connection(connect)
      query <- tryCatch(shard_query(con, source, part$range),
                        finally = DBI::dbDisconnect(con))
      tryCatch(prepare_patients(connect, part$tree, row = source$row, code = source$code,
                                outcome_column = source$outcome, id_column = source$id, query = query,
                                by = source$by, unknown = source$unknown,
                                chunk_size = source$chunk_size),
               mirvane_no_lines = function(e) NULL)
    })
  if (!is.null(x)) check_prepared_tree(x, info, "the shard")
  x
}

# Worker-side cache of the current job's shards: the prepared table and its
# pair counts (and permutation draws) stay between rounds; a worker that lacks
# them (a new process, or another worker's shard) reads the shard again.
shard_cache <- new.env(parent = emptyenv())

# Runs `stage` on one shard where the future runs: "count" gives the shard's
# pairs and counts, "permute" its pairs' event counts in a run of
# permutations.
shard_task <- function(part, stage) {
  if (!identical(shard_cache$job, part$job)) {
    rm(list = ls(shard_cache, all.names = TRUE), envir = shard_cache)
    shard_cache$job <- part$job
  }
  key <- paste0("shard", part$index)
  entry <- shard_cache[[key]]
  if (is.null(entry)) {
    x <- read_shard(part)
    entry <- list(empty = is.null(x))
    if (!entry$empty) {
      outcome <- part$source$outcome
      pat <- check_patients(x, x$node_column, outcome, NULL, "the shard")
      pat <- check_outcome(pat, "fail", "auto", "the shard")
      if (pat$continuous) {
        stop(sprintf("the outcome `%s` is not 0/1: row shards count events of a 0/1 outcome.",
                     outcome), call. = FALSE)
      }
      entry$prepared <- x
      entry$pairs <- shard_pairs(prepared_handle(pat, tree_info(part$tree), FALSE))
    }
    assign(key, entry, envir = shard_cache)
  }
  if (identical(stage$name, "count")) {
    if (entry$empty) {
      return(list(first = integer(0), second = integer(0), takers = numeric(0),
                  events = numeric(0), rows = 0, events_total = 0, visits = 0))
    }
    return(shard_pair_counts(entry$pairs))
  }
  if (entry$empty) return(list(pair = integer(0), events = integer(0), ends = numeric(stage$count)))
  shard_permuted_counts(entry$pairs, stage$first, stage$count, stage$offsets[part$index],
                        stage$rows, stage$events, stage$seed)
}

# Applies one stage to every shard under the user's plan; stops naming the
# first shard that failed.
run_shards <- function(parts, stage) {
  k <- length(parts)
  labels <- sprintf("%d of %d", seq_len(k), k)
  out <- future_map(parts, function(part) shard_task(part, stage), "shard", labels)
  failed <- which(vapply(out, is_failure, logical(1)))
  if (length(failed) > 0) {
    stop(sprintf("shard %s: %s", labels[failed[1]], out[[failed[1]]]$message), call. = FALSE)
  }
  out
}

# Every shard's pairs added up: the pairs observed in any shard, ordered by
# first then second node, their summed counts, where each shard's pairs lie
# among them (`at`), and the shards' rows and events.
merge_shard_counts <- function(counts) {
  merged <- merge_shard_pairs(counts)
  merged$shard_rows <- vapply(counts, function(p) p$rows, numeric(1))
  merged$rows <- sum(merged$shard_rows)
  merged$events_total <- sum(vapply(counts, function(p) p$events_total, numeric(1)))
  merged$visits <- sum(vapply(counts, function(p) p$visits, numeric(1)))
  merged
}

# Permutations per round: the shards send the counts that are not zero, at
# most the pairs of the event rows (`visits` pairs over all rows, a share
# events / rows of them in a permutation); a round's stay within about 80 MB.
shard_round_size <- function(merged, permutations) {
  per_permutation <- merged$visits * merged$events_total / max(merged$rows, 1)
  max(1, min(permutations, floor(1e7 / max(per_permutation, 1))))
}

# The pair test from shards: rounds of permutations, each shard's event
# counts added into the counts of every pair.
sharded_pair_test <- function(parts, merged, score_type, permutations, seed) {
  test <- summed_pair_test(merged$first, merged$second, merged$takers, merged$events,
                           merged$rows, merged$events_total, score_type)
  offsets <- cumsum(c(0, merged$shard_rows))
  round <- shard_round_size(merged, permutations)
  progress <- progressr::progressor(steps = ceiling(permutations / round))
  for (first in seq(0, permutations - 1, by = round)) {
    count <- min(round, permutations - first)
    runs <- run_shards(parts, list(
      name = "permute", first = first, count = count, offsets = offsets, rows = merged$rows,
      events = merged$events_total, seed = seed))
    summed_pair_test_add(test, runs, merged$at, count)
    progress(sprintf("%.0f of %.0f permutations", first + count, permutations))
  }
  summed_pair_test_result(test)
}

# pair_score_distribution() over row shards.
sharded_pair_distribution <- function(patients, tree, info, score_type, node_column,
                                      outcome_column, beta, max_score, permutations, seed,
                                      na_action, shards) {
  source <- inherits(patients, "mirvane_shard_source")
  if (!is.null(shards)) shards <- check_shards(shards)
  pat <- NULL
  if (!source) {
    pat <- check_patients(patients, node_column, outcome_column, NULL)
    check_patient_nodes(pat, info)
    pat <- check_outcome(pat, na_action)
    if (!is.null(pat$prepared)) check_prepared_tree(pat$prepared, info)
  }
  test <- check_pair_test(permutations, seed, score_type)
  if (is.null(score_type)) score_type <- score_types_binary[1]
  if (!is.character(score_type) || length(score_type) != 1 ||
      !score_type %in% score_types_binary) {
    stop(sprintf(paste0("Row shards count pairs, which give the binary scores only: ",
                        "`score_type` must be one of %s."),
                 paste0("\"", score_types_binary, "\"", collapse = ", ")), call. = FALSE)
  }
  if (!is.null(pat)) {
    if (pat$continuous) {
      stop(sprintf("Row shards need a 0/1 outcome; `%s` is continuous.", pat$outcome_column),
           call. = FALSE)
    }
    check_score_fits(score_type, pat)
  }
  beta <- check_count(beta, "beta")
  max_score <- pair_cap(max_score)
  parts <- plan_shards(patients, pat, shards, info, tree)
  job <- parts[[1]]$job
  # Under plan(sequential) the shards are cached in this process: drop them.
  on.exit(if (identical(shard_cache$job, job)) {
    rm(list = ls(shard_cache, all.names = TRUE), envir = shard_cache)
  }, add = TRUE)
  merged <- merge_shard_counts(run_shards(parts, list(name = "count")))
  if (merged$rows < length(parts)) {
    stop(sprintf("`shards` (%d) is more than the table's %.0f rows.", length(parts),
                 merged$rows), call. = FALSE)
  }
  res <- summed_pair_distribution(merged$first, merged$second, merged$takers, merged$events,
                                  merged$rows, merged$events_total, info$n, beta, max_score,
                                  score_type)
  res <- new_mirvane_result(res, c("mirvane_pairs", "mirvane_mcmc"), info, pat, score_type)
  if (test$permutations > 0) {
    if (merged$events_total == 0) {
      stop("The outcome has no events: there is nothing to test.", call. = FALSE)
    }
    if (length(merged$first) == 0) {
      stop("No row takes two classes: there is no observed pair to test.", call. = FALSE)
    }
    shared_seed <- if (is.null(test$seed)) draw_base_seed() else test$seed
    tested <- sharded_pair_test(parts, merged, score_type, test$permutations, shared_seed)
    pairs <- tested$pairs
    res <- attach_pair_test(res, info, rbind(pairs$first, pairs$second), tested$nodes, pairs,
                            tested$null_max, test$permutations, test$seed)
  }
  res
}
