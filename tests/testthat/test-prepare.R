# Prepared patient tables: built from wide, long and database tables, they give
# the same results as the plain data frame, survive saving, and refuse bad input.

prepare_fixture <- function() {
  tree <- tree_from_codes(c("N", "N02", "N02A", "N05", "N05B", "C", "C10", "C10A"))
  set.seed(3)
  rows <- 60
  k <- sample(1:3, rows, replace = TRUE)
  leaves <- c("N02A", "N05B", "C10", "C10A", "N02")
  codes <- unlist(lapply(k, function(n) sample(leaves, n)))
  long <- data.frame(admission = rep(sprintf("a%03d", rows:1), k), code = codes,
                     stringsAsFactors = FALSE)
  y <- rbinom(rows, 1, 0.4)
  long$outcome <- rep(y, k)
  long$other <- rep(rbinom(rows, 1, 0.5), k)
  long$patient <- rep(sprintf("p%02d", (seq_len(rows) - 1) %/% 2), k)
  list(tree = tree, long = long)
}

test_that("a long table prepares to the wide table patients_from_long() builds", {
  f <- prepare_fixture()
  p <- prepare_patients(f$long, f$tree, row = "admission", code = "code",
                        outcome_column = c("outcome", "other"), id_column = "patient")
  wide <- patients_from_long(f$long, "admission", "code", f$tree, outcome_column = "outcome",
                             id_column = "patient")
  frame <- as.data.frame(p)
  expect_equal(nrow(p), nrow(wide))
  expect_identical(frame$admission, wide$admission)
  expect_identical(lapply(frame$nodes, sort), lapply(wide$nodes, function(v) sort(as.integer(v))))
  expect_identical(frame$outcome, wide$outcome)
  expect_identical(frame$patient, wide$patient)
  # Every function gives what it gives on the wide table; the outcome is picked per call.
  combos <- list(c("N02A", "N05B"), "C10", c("N", "C"))
  for (outcome in c("outcome", "other")) {
    wide$other <- as.data.frame(p)$other
    expect_identical(score_combinations(combos, p, f$tree, outcome_column = outcome),
                     score_combinations(combos, wide, f$tree, outcome_column = outcome))
    a <- pair_score_distribution(p, f$tree, outcome_column = outcome, permutations = 19, seed = 2)
    b <- pair_score_distribution(wide, f$tree, outcome_column = outcome, permutations = 19, seed = 2)
    expect_identical(unclass(a)[names(a)], unclass(b)[names(b)])
  }
  expect_identical(combination_takers(combos, p, f$tree), combination_takers(combos, wide, f$tree))
  m1 <- mcmc_search(p, f$tree, cocktail_size = 2, epochs = 300, seed = 4)
  m2 <- mcmc_search(wide, f$tree, cocktail_size = 2, epochs = 300, seed = 4)
  expect_identical(summary(m1), summary(m2))
})

test_that("long tables group rows by any key type and read codes of any type", {
  f <- prepare_fixture()
  info <- mirvane:::tree_info(f$tree)
  node <- match(f$long$code, f$tree$code) - 1L
  # Rows in the order their key first appears, each row's nodes ascending.
  oracle <- function(keys) {
    u <- unique(keys)
    list(keys = u, nodes = lapply(u, function(k) sort(node[keys == k])))
  }
  numeric_key <- match(f$long$admission, unique(f$long$admission)) * 2.5 - 40
  key_cases <- list(character = f$long$admission, factor = factor(f$long$admission),
                    integer = match(f$long$admission, rev(unique(f$long$admission))),
                    double = numeric_key,
                    date = as.Date("2020-01-01") + match(f$long$admission, unique(f$long$admission)))
  code_cases <- list(character = f$long$code,
                     factor = factor(f$long$code, levels = c("C", rev(unique(f$long$code)))),
                     integer = node, double = as.numeric(node))
  for (k in names(key_cases)) for (cd in names(code_cases)) {
    long <- f$long
    long$admission <- key_cases[[k]]
    long$code <- code_cases[[cd]]
    frame <- as.data.frame(prepare_patients(long, f$tree, row = "admission", code = "code"))
    want <- oracle(key_cases[[k]])
    expected_keys <- if (is.factor(want$keys)) as.character(want$keys) else want$keys
    expect_identical(frame$admission, expected_keys, info = paste(k, cd))
    expect_identical(unclass(frame$nodes), want$nodes, info = paste(k, cd))
    expect_identical(frame$outcome, long$outcome[match(want$keys, key_cases[[k]])])
  }
  # A row whose every code is unknown keeps its place with no node.
  long <- f$long
  long$code[long$admission == long$admission[1]] <- "ZZZ"
  expect_warning(frame <- as.data.frame(prepare_patients(long, f$tree, row = "admission",
                                                         code = "code")), "1 code not found")
  expect_identical(frame$nodes[[1]], integer(0))
  long <- f$long
  long$code <- node
  long$code[c(4, 9)] <- c(99L, -1L)
  expect_error(prepare_patients(long, f$tree, row = "admission", code = "code"),
               "node indices outside the tree \\(0 to 7\\) at line 4: 99, -1")
})

test_that("outcomes of a prepared table share one index: each costs only its events", {
  f <- prepare_fixture()
  p <- prepare_patients(f$long, f$tree, row = "admission", code = "code",
                        outcome_column = c("outcome", "other"), id_column = "patient")
  wide <- patients_from_long(f$long, "admission", "code", f$tree, outcome_column = c("outcome", "other"),
                             id_column = "patient")
  combos <- list(c("N02A", "N05B"), "C10", c("N", "C"))
  calls <- function(table, outcome) {
    pairs <- pair_score_distribution(table, f$tree, outcome_column = outcome, permutations = 19,
                                     seed = 2)
    list(score = score_combinations(combos, table, f$tree, outcome_column = outcome),
         pairs = unclass(pairs)[names(pairs)])
  }
  expected <- lapply(c("outcome", "other"), function(o) calls(wide, o))
  scan_wide <- scan_outcomes(wide, f$tree, c("outcome", "other"), n = 3, permutations = 0)
  builds <- mirvane:::row_index_builds()
  expect_identical(lapply(c("outcome", "other"), function(o) calls(p, o)), expected)
  expect_identical(scan_outcomes(p, f$tree, n = 3, permutations = 0), scan_wide)
  # One build for the rows; the second outcome and the scan only add event flags.
  expect_identical(mirvane:::row_index_builds() - builds, 1)
})

test_that("prepared tables reuse their native table, survive saving and reach future workers", {
  pp <- prepare_patients(drug_patients, drug_tree)
  combos <- list(c(104, 125), 3, c(8, 39))
  expected <- score_combinations(combos, drug_patients, drug_tree)
  expect_identical(score_combinations(combos, pp, drug_tree), expected)
  file <- tempfile(fileext = ".rds")
  saveRDS(pp, file)
  restored <- readRDS(file)
  # A handle emptied by serialization is never used: the table is rebuilt.
  entry <- mirvane:::prepared_entry(restored)
  entry$handles <- lapply(entry$handles, function(h) unserialize(serialize(h, NULL)))
  expect_identical(score_combinations(combos, restored, drug_tree), expected)
  expect_error(mirvane:::prepared_compute_score(unserialize(serialize(entry$handles[[1]], NULL)),
                                                list(2L), "hypergeometric"), "saved and restored")
  skip_if_not_installed("future")
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential), add = TRUE)
  f <- future::future(nrow(mirvane::score_combinations(combos, pp, drug_tree)), seed = TRUE)
  expect_identical(future::value(f), 3L)
})

test_that("bad long tables are refused with a clear error and nothing built", {
  f <- prepare_fixture()
  long <- f$long
  prep <- function(data, ...) prepare_patients(data, f$tree, row = "admission", code = "code", ...)
  dup <- rbind(long, long[1, ])
  expect_error(prep(dup), "lists code .* twice for row a060")
  na_code <- long
  na_code$code[5] <- NA
  expect_error(prep(na_code), "missing or empty code.*line 5")
  na_row <- long
  na_row$admission[7] <- NA
  expect_error(prep(na_row), "missing row ids \\(first at line 7\\)")
  key <- names(which(table(long$admission) > 1))[1]
  at <- which(long$admission == key)[2]
  varies <- long
  varies$outcome[at] <- 1 - varies$outcome[at]
  expect_error(prep(varies), sprintf("`outcome` varies within row %s", key))
  expect_error(prep(long, outcome_column = "nope"), "`outcome_column/id_column` names a column")
  unknown <- long
  unknown$code[1] <- "ZZZ"
  expect_warning(prep(unknown), "1 code not found")
  expect_error(prep(unknown, unknown = "error"), "1 code not found")
  p <- prep(long)
  expect_error(score_combinations(list(1), p, drug_tree), "prepared on another tree")
  expect_error(score_combinations(list(1), p, f$tree, outcome_column = "nope"),
               "names no outcome of the prepared table")
})

test_that("a database query streams into the same prepared table", {
  skip_if_not_installed("RSQLite")
  f <- prepare_fixture()
  path <- tempfile(fileext = ".sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  DBI::dbWriteTable(con, "drugs", f$long)
  DBI::dbDisconnect(con)
  connect <- function() DBI::dbConnect(RSQLite::SQLite(), path)
  from_frame <- prepare_patients(f$long[order(f$long$admission), ], f$tree, row = "admission",
                                 code = "code", id_column = "patient")
  # Chunks of 7 lines split rows across chunks.
  from_db <- prepare_patients(connect, f$tree, row = "admission", code = "code", id_column = "patient",
                              table = "drugs", chunk_size = 7)
  expect_identical(as.data.frame(from_db), as.data.frame(from_frame))
  # Each chunk reports the lines read so far through progressr.
  old <- options(progressr.enable = TRUE)
  messages <- character(0)
  withCallingHandlers(
    prepare_patients(connect, f$tree, row = "admission", code = "code", table = "drugs",
                     chunk_size = 50),
    progression = function(p) messages <<- c(messages, p$message))
  options(old)
  expect_true(any(grepl("^50 lines, [0-9]+ rows read$", messages)))
  expect_true("node lists laid out" %in% messages)
  con <- connect()
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  by_query <- prepare_patients(con, f$tree, row = "admission", code = "code", id_column = "patient",
                               query = "SELECT * FROM drugs ORDER BY admission", chunk_size = 50)
  expect_identical(as.data.frame(by_query), as.data.frame(from_frame))
  expect_error(prepare_patients(con, f$tree, row = "admission", code = "code",
                                query = "SELECT admission, outcome FROM drugs"),
               "lacks the column \"code\"")
  expect_error(prepare_patients(con, f$tree, row = "admission", code = "code",
                                query = "SELECT * FROM drugs ORDER BY code", chunk_size = 10),
               "not return the lines grouped by `admission`")
  expect_error(prepare_patients(con, f$tree, row = "admission", code = "code",
                                query = "SELECT * FROM nowhere"), "The database query failed")
  # A code looked up once for the whole stream: unknown in two chunks, one warning.
  odd <- f$long
  odd$code[c(1, nrow(odd))] <- "ZZZ"
  DBI::dbWriteTable(con, "odd", odd)
  expect_warning(from_odd <- prepare_patients(con, f$tree, row = "admission", code = "code",
                                              table = "odd", chunk_size = 10),
                 "^1 code not found in `tree`: ZZZ; they were left out\\.$")
  expect_identical(lengths(as.data.frame(from_odd)$nodes),
                   lengths(as.data.frame(from_frame)$nodes) -
                     as.integer(as.data.frame(from_frame)$admission %in%
                                  odd$admission[c(1, nrow(odd))]))
  failing <- function() stop("server gone")
  expect_error(prepare_patients(failing, f$tree, row = "admission", code = "code", table = "drugs"),
               "connection function failed: server gone")
})

test_that("a database stream lays out the same table wherever its chunks cut the rows", {
  skip_if_not_installed("RSQLite")
  f <- prepare_fixture()
  set.seed(5)
  # Number ids, a continuous outcome, string patient ids; enough rows that the
  # native blocks and string vectors grow several times.
  rows <- 3000
  k <- sample(1:4, rows, replace = TRUE)
  leaves <- c("N02A", "N05B", "C10", "C10A", "N02")
  big <- data.frame(admission = rep(seq_len(rows) * 2.5, k),
                    code = unlist(lapply(k, function(n) sample(leaves, n))),
                    outcome = rep(round(rnorm(rows), 3), k),
                    patient = rep(sprintf("p%04d", sample.int(900, rows, replace = TRUE)), k))
  path <- tempfile(fileext = ".sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  DBI::dbWriteTable(con, "small", f$long)
  DBI::dbWriteTable(con, "big", big)
  from_frame <- function(long) {
    prepare_patients(long, f$tree, row = "admission", code = "code", id_column = "patient")
  }
  from_db <- function(query, chunk) {
    prepare_patients(con, f$tree, row = "admission", code = "code", id_column = "patient",
                     query = query, chunk_size = chunk)
  }
  small <- f$long[order(f$long$admission), ]
  cases <- list(
    list("SELECT * FROM small ORDER BY admission", 1, small),
    list("SELECT * FROM small ORDER BY admission DESC", 4, small[rev(seq_len(nrow(small))), ]),
    list("SELECT * FROM big ORDER BY admission", 333, big),
    list("SELECT * FROM big ORDER BY admission", 1e5, big),
    # Ids falling row after row: the stream checks that no row comes back.
    list("SELECT * FROM big ORDER BY admission DESC", 1000, big[rev(seq_len(nrow(big))), ]))
  for (case in cases) {
    expected <- from_frame(case[[3]])
    got <- from_db(case[[1]], case[[2]])
    expect_identical(got[c("values", "offsets", "frame")], expected[c("values", "offsets", "frame")],
                     info = paste(case[[1]], case[[2]]))
  }
})

test_that("a database stream names bad lines on either side of a chunk boundary, and fails cleanly", {
  skip_if_not_installed("RSQLite")
  tree <- prepare_fixture()$tree
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  lines <- function(admission, code, outcome) {
    data.frame(admission = admission, code = code, outcome = outcome)
  }
  cases <- list(
    list(lines(c(1, 1, 2, 2), c("N02A", "N05B", "C10", "N02"), c(0, 0, 1, 0)),
         "`outcome` varies within row 2"),
    list(lines(c(1, 1, 2, 2), c("N02A", "N05B", "C10", "C10"), c(0, 0, 1, 1)),
         "lists code C10 twice for row 2"),
    list(lines(c(1, 1, NA, 2), c("N02A", "N05B", "C10", "N02"), c(0, 0, 1, 1)),
         "missing row id \\(`admission`\\) at line 3"),
    list(lines(c(1, 2, 1, 3), c("N02A", "N05B", "C10", "N02"), c(0, 1, 0, 1)),
         "row 1 comes back after other rows"))
  for (case in cases) {
    DBI::dbWriteTable(con, "t", case[[1]], overwrite = TRUE)
    for (chunk in c(2, 3, 10)) {
      expect_error(prepare_patients(con, tree, row = "admission", code = "code",
                                    query = "SELECT * FROM t", chunk_size = chunk),
                   case[[2]], info = paste(case[[2]], chunk))
    }
  }
  # A query failing after some lines: the error says so, and the connection
  # the function opened is closed again.
  path <- tempfile(fileext = ".sqlite")
  setup <- DBI::dbConnect(RSQLite::SQLite(), path)
  DBI::dbWriteTable(setup, "drugs", prepare_fixture()$long)
  DBI::dbDisconnect(setup)
  opened <- new.env()
  connect <- function() opened$con <- DBI::dbConnect(RSQLite::SQLite(), path)
  query <- paste0("SELECT admission, code, outcome, CASE WHEN rowid > 45 ",
                  "THEN abs(-9223372036854775807 - 1) ELSE 0 END AS boom FROM drugs")
  expect_error(prepare_patients(connect, tree, row = "admission", code = "code", query = query,
                                chunk_size = 10),
               "Reading from the database failed after 40 lines: .*integer overflow")
  expect_false(DBI::dbIsValid(opened$con))
})
