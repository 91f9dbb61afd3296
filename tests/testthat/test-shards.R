# Pair counts and interaction pairs split by rows: every source of shards
# (the table in memory, a SQLite database read per range of row ids, files)
# against the one-process call, under sequential, multisession and cluster
# plans; failing shards and bad input.

patients <- drug_patients[1:1500, ]
codes <- strsplit(patients$codes, ",")
# Row ids with a gap, so that a range of ids can hold no row.
admission <- c(seq_len(700), 5000 + seq_len(800)) * 3L
long <- data.frame(admission = rep(admission, lengths(codes)), atc = unlist(codes),
                   outcome = rep(patients$outcome, lengths(codes)))

one_process <- function(...) {
  pair_score_distribution(prepare_patients(long, drug_tree, row = "admission", code = "atc"),
                          drug_tree, ...)
}

# The SQLite file of the long table, its lines shuffled (the shards order them).
# The caller removes db$file.
sqlite_source <- function(...) {
  skip_if_not_installed("RSQLite")
  file <- tempfile(fileext = ".sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), file)
  set.seed(1)
  DBI::dbWriteTable(con, "lines", long[sample(nrow(long)), ])
  DBI::dbDisconnect(con)
  connect <- local({
    path <- file
    function() DBI::dbConnect(RSQLite::SQLite(), path)
  })
  list(connect = connect, file = file,
       source = patient_shards(connect, row = "admission", code = "atc", table = "lines", ...))
}

expect_same_pairs <- function(got, reference) {
  expect_identical(got$significance, reference$significance)
  fields <- setdiff(names(reference), "significance")
  expect_identical(unclass(got)[fields], unclass(reference)[fields])
}

test_that("shards of a table in memory give the one-process result, whatever their number", {
  for (permutations in c(0, 19)) {
    reference <- pair_score_distribution(patients, drug_tree, permutations = permutations,
                                         seed = 4)
    for (k in c(1, 2, 7)) {
      # A data frame: the whole result, inputs included, is the same.
      expect_identical(pair_score_distribution(patients, drug_tree, permutations = permutations,
                                               seed = 4, shards = k),
                       reference, label = sprintf("%d shards, %d permutations", k, permutations))
    }
  }
  # Without a seed the shards share one drawn from R's generator.
  set.seed(6)
  a <- pair_score_distribution(patients, drug_tree, permutations = 9, shards = 2)
  set.seed(6)
  b <- pair_score_distribution(patients, drug_tree, permutations = 9, shards = 3)
  expect_identical(a$significance, b$significance)
  expect_null(a$significance$seed)
  prepared <- prepare_patients(patients, drug_tree)
  expect_same_pairs(pair_score_distribution(prepared, drug_tree, score_type = "relative_risk",
                                            permutations = 19, seed = 2, shards = 3),
                    pair_score_distribution(prepared, drug_tree, score_type = "relative_risk",
                                            permutations = 19, seed = 2))
})

test_that("interaction pairs from shards in memory give the one-process result", {
  # A min_takers that keeps pairs with undefined measures (untested) too.
  for (permutations in c(0, 19)) {
    reference <- interaction_pairs(patients, drug_tree, min_takers = 1,
                                   permutations = permutations, seed = 4)
    for (k in c(1, 2, 7)) {
      expect_identical(interaction_pairs(patients, drug_tree, min_takers = 1,
                                         permutations = permutations, seed = 4, shards = k),
                       reference, label = sprintf("%d shards, %d permutations", k, permutations))
    }
  }
  expect_true(anyNA(reference$pairs$omega025) && !anyNA(reference$null_max))
  set.seed(6)
  a <- interaction_pairs(patients, drug_tree, permutations = 9, shards = 2)
  set.seed(6)
  b <- interaction_pairs(patients, drug_tree, permutations = 9, shards = 3)
  expect_identical(a$null_max, b$null_max)
  expect_null(a$seed)
  prepared <- prepare_patients(patients, drug_tree)
  expect_identical(interaction_pairs(prepared, drug_tree, permutations = 19, seed = 2,
                                     shards = 3),
                   interaction_pairs(prepared, drug_tree, permutations = 19, seed = 2))
})

test_that("the pair test from summed counts matches a brute-force max-T of the same draws", {
  # The sums the shards hand over, checked against the definition: each
  # permutation's best pair score and each pair's share of permutations
  # whose best score reaches it.
  res <- pair_score_distribution(patients, drug_tree, permutations = 9, seed = 8, shards = 2)
  sig <- res$significance
  pairs <- sig$pairs
  expect_equal(pairs$p_adjusted,
               vapply(pairs$score, function(s) (1 + sum(sig$null_max >= s)) / 10, numeric(1)))
  n <- nrow(patients)
  k <- sum(patients$outcome)
  expect_equal(pairs$score, -phyper(pairs$events - 1, k, n - k, pairs$takers, lower.tail = FALSE,
                                    log.p = TRUE))
  expect_true(all(diff(pairs$score) <= 0))
})

test_that("workers read their own rows from SQLite and from files", {
  db <- sqlite_source()
  on.exit(unlink(db$file), add = TRUE)
  reference <- one_process(permutations = 29, seed = 5)
  # Ranges cut by row count: 700 ids below the gap in the ids, 800 above.
  expect_equal(vapply(mirvane:::database_ranges(db$source, 4), function(range) {
    sum(admission >= range[1] & admission < range[2])
  }, 0), rep(375, 4))
  expect_same_pairs(pair_score_distribution(db$source, drug_tree, shards = 4, permutations = 29,
                                            seed = 5), reference)
  by_query <- patient_shards(db$connect, row = "admission", code = "atc",
                             query = "SELECT admission, atc, outcome FROM lines")
  expect_same_pairs(pair_score_distribution(by_query, drug_tree, shards = 3, permutations = 29,
                                            seed = 5), reference)
  # Files: a long data frame and a prepared table saved with saveRDS().
  files <- c(tempfile(fileext = ".rds"), tempfile(fileext = ".rds"))
  on.exit(unlink(files), add = TRUE)
  first <- long$admission <= 3000
  saveRDS(long[first, ], files[1])
  saveRDS(prepare_patients(long[!first, ], drug_tree, row = "admission", code = "atc"), files[2])
  from_files <- pair_score_distribution(patient_shards(files = files, row = "admission",
                                                       code = "atc"),
                                        drug_tree, permutations = 29, seed = 5)
  expect_same_pairs(from_files, reference)
  # No table here: summary() lists the tested pairs from their counts.
  top <- summary(from_files, n = 2)
  expect_identical(top$score, reference$significance$pairs$score[1:2])
  # Interaction pairs from the same sources: everything but the inputs (no
  # table in the main process) is the one-process result.
  inter <- interaction_pairs(prepare_patients(long, drug_tree, row = "admission", code = "atc"),
                             drug_tree, permutations = 29, seed = 5)
  expect_same_interactions <- function(got) {
    expect_identical(unclass(got)[names(inter)], unclass(inter)[names(inter)])
    expect_identical(summary(got, n = 3), summary(inter, n = 3))
  }
  expect_same_interactions(interaction_pairs(db$source, drug_tree, shards = 4,
                                             permutations = 29, seed = 5))
  expect_same_interactions(interaction_pairs(patient_shards(files = files, row = "admission",
                                                            code = "atc"),
                                             drug_tree, permutations = 29, seed = 5))
})

test_that("the result is the same under multisession and cluster plans, and a dead worker is named", {
  skip_process_tests_under_asan()
  db <- sqlite_source()
  on.exit(unlink(db$file), add = TRUE)
  reference <- one_process(permutations = 19, seed = 3)
  on.exit(future::plan(future::sequential), add = TRUE)
  future::plan(future::multisession, workers = 2)
  expect_same_pairs(pair_score_distribution(db$source, drug_tree, shards = 3,
                                            permutations = 19, seed = 3), reference)
  # The rows of a table in memory travel to the workers.
  expect_identical(pair_score_distribution(patients, drug_tree, shards = 2, permutations = 19,
                                           seed = 3),
                   pair_score_distribution(patients, drug_tree, permutations = 19, seed = 3))
  main <- Sys.getpid()
  dying <- patient_shards(local({
    connect <- db$connect
    function() {
      if (Sys.getpid() != main) tools::pskill(Sys.getpid())
      connect()
    }
  }), row = "admission", code = "atc", table = "lines")
  expect_error(suppressMessages(pair_score_distribution(dying, drug_tree, shards = 2)),
               "A worker failed while running the shards \\(shard [12] of 2\\)")
  future::plan(future::cluster, workers = 2, rscript_libs = .libPaths())
  expect_same_pairs(pair_score_distribution(db$source, drug_tree, shards = 2,
                                            permutations = 19, seed = 3), reference)
  # Interaction pairs, on the same workers: shards in memory under cluster,
  # then SQLite ranges under multisession.
  inter <- interaction_pairs(patients, drug_tree, permutations = 19, seed = 3)
  expect_identical(interaction_pairs(patients, drug_tree, shards = 3, permutations = 19,
                                     seed = 3), inter)
  future::plan(future::multisession, workers = 2)
  got <- interaction_pairs(db$source, drug_tree, shards = 2, permutations = 19, seed = 3)
  expect_identical(got$null_max, inter$null_max)
  expect_identical(as.data.frame(got), as.data.frame(inter))
})

test_that("a failing shard is named, and bad shards are refused before any work", {
  files <- c(tempfile(fileext = ".rds"), tempfile(fileext = ".rds"), tempfile(fileext = ".rds"))
  on.exit(unlink(files), add = TRUE)
  saveRDS(long[1:50, ], files[1])
  other_tree <- tree_from_codes(c("N", "N02", "N02A"))
  cases <- list(
    list(data = setNames(long[51:100, ], c("admission", "code", "outcome")),
         error = "shard 2 of 3: `code` names a column that `data` does not have: \"atc\""),
    list(data = prepare_patients(data.frame(admission = 1, atc = "N02A", outcome = 1),
                                 other_tree, row = "admission", code = "atc"),
         error = "shard 2 of 3: `the shard` was prepared on another tree"),
    list(data = transform(long[51:100, ], outcome = outcome + 0.5),
         error = "shard 2 of 3: the outcome `outcome` is not 0/1"),
    list(data = list(1), error = "shard 2 of 3: .* holds neither a data frame nor a prepared table"))
  # The pair distribution and the interaction pairs read shards alike.
  counts <- list(pairs = pair_score_distribution, interactions = interaction_pairs)
  for (case in cases) {
    saveRDS(case$data, files[2])
    saveRDS(long[101:150, ], files[3])
    for (f in names(counts)) {
      expect_error(counts[[f]](patient_shards(files = files, row = "admission", code = "atc"),
                               drug_tree),
                   case$error, label = f)
    }
  }
  for (f in names(counts)) {
    for (bad in list(0, -1, 1.5, NA, "2", c(2, 3), Inf)) {
      expect_error(counts[[f]](patients, drug_tree, shards = bad),
                   "`shards` must be a positive whole number", label = paste(f, format(bad)))
    }
    expect_error(counts[[f]](patients[1:5, ], drug_tree, shards = 6),
                 "`shards` \\(6\\) is more than the table's 5 rows", label = f)
    expect_error(counts[[f]](patient_shards(files = files[1:2], row = "admission", code = "atc"),
                             drug_tree, shards = 3),
                 "must equal the number of shard files \\(2\\)", label = f)
    expect_error(counts[[f]](transform(patients, outcome = qt_change), drug_tree, shards = 2),
                 "0/1 outcome", label = f)
  }
  elsewhere <- prepare_patients(data.frame(admission = 1:3, atc = "N02A", outcome = c(0, 1, 0)),
                                other_tree, row = "admission", code = "atc")
  expect_error(interaction_pairs(elsewhere, drug_tree, shards = 2), "prepared on another tree")
  expect_error(interaction_pairs(transform(patients, outcome = 0), drug_tree, shards = 2),
               "The outcome has no events")
  expect_error(interaction_pairs(patients, drug_tree, shards = 2, min_takers = 1e6),
               "No observed pair has at least 1e\\+06 takers")
  expect_error(pair_score_distribution(patients, drug_tree, score_type = "wilcoxon", shards = 2),
               "binary scores only")
  expect_error(patient_shards(files = c(files[1], "no/such/file.rds")), "1 shard file is not found")
  expect_error(patient_shards(DBI::dbConnect, row = "admission", code = "atc"),
               "exactly one of `table` and `query`")
  expect_error(patient_shards("db.sqlite", row = "a", code = "b", table = "t"),
               "function returning a DBI connection")
})

test_that("a database source needs whole row ids, enough rows and the right columns", {
  db <- sqlite_source()
  on.exit(unlink(db$file), add = TRUE)
  expect_error(pair_score_distribution(db$source, drug_tree, shards = 1501),
               "`shards` \\(1501\\) is more than the table's 1500 rows")
  expect_error(pair_score_distribution(db$source, drug_tree), "A database source needs `shards`")
  by_code <- patient_shards(db$connect, row = "atc", code = "admission", table = "lines")
  expect_error(pair_score_distribution(by_code, drug_tree, shards = 2), "must hold whole numbers")
  wrong <- patient_shards(db$connect, row = "admission", code = "atc", outcome_column = "death",
                          query = "SELECT admission, atc, outcome FROM lines")
  expect_error(pair_score_distribution(wrong, drug_tree, shards = 2),
               "shard 1 of 2: The database query lacks the column \"death\"")
  expect_error(interaction_pairs(wrong, drug_tree, shards = 2),
               "shard 1 of 2: The database query lacks the column \"death\"")
  expect_error(interaction_pairs(db$source, drug_tree, shards = 1501),
               "`shards` \\(1501\\) is more than the table's 1500 rows")
})
