# The searches and their permutation test on a prepared table: the same
# chains, populations, p-values and printed output as on the plain data frame,
# from one build of the table's index.

searched_table <- function() {
  wide <- drug_patients[seq_len(700), c("patient_id", "nodes", "outcome", "qt_change")]
  set.seed(11)
  wide$other <- rbinom(nrow(wide), 1, 0.2)
  wide$patient_id <- sprintf("p%04d", wide$patient_id)
  list(wide = wide, prepared = prepare_patients(wide, drug_tree, outcome_column = "outcome",
                                                id_column = "patient_id"))
}

# The result without the inputs it records (the prepared table holds its node
# lists in another form), and its printed summary.
same_result <- function(a, b) {
  strip <- function(x) {
    attr(x, "mirvane") <- NULL
    if (!is.null(x$chains)) x$chains <- lapply(x$chains, strip)
    if (!is.null(x$runs)) x$runs <- lapply(x$runs, strip)
    x
  }
  expect_identical(strip(a), strip(b))
  quietly <- function(x) suppressMessages(list(capture.output(print(x)), summary(x)))
  expect_identical(quietly(a), quietly(b))
}

test_that("mcmc_search() on a prepared table is the search on the data frame", {
  t <- searched_table()
  cases <- list(
    data_screen = list(cocktail_size = 2),
    uniform_given = list(cocktail_size = 2, proposal = "uniform", start = NULL),
    uniform_start = list(cocktail_size = 2, proposal = "uniform", start = list(c(104, 125))),
    triples = list(cocktail_size = 3, epochs = 200),
    other_outcome = list(cocktail_size = 2, outcome_column = "other", trace = TRUE),
    continuous = list(cocktail_size = 2, outcome_column = "qt_change", id_column = "patient_id"),
    auto_temperature = list(cocktail_size = 2, temperature = "auto", epochs = 200))
  for (name in names(cases)) {
    args <- utils::modifyList(list(tree = drug_tree, epochs = 300, seed = 5), cases[[name]])
    a <- do.call(mcmc_search, c(list(patients = t$prepared), args))
    b <- do.call(mcmc_search, c(list(patients = t$wide), args))
    same_result(a, b)
  }
})

test_that("mcmc_search() chains on a prepared table run through future workers", {
  skip_if_not_installed("future")
  t <- searched_table()
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential), add = TRUE)
  a <- mcmc_search(t$prepared, drug_tree, epochs = 200, chains = 2, seed = 3)
  b <- mcmc_search(t$wide, drug_tree, epochs = 200, chains = 2, seed = 3)
  same_result(a, b)
})

test_that("ga_search() on a prepared table is the search on the data frame", {
  t <- searched_table()
  cases <- list(
    screened = list(),
    pairs_reported = list(cocktail_size = 2, runs = 2),
    seeded = list(seed_population = list(c(104, 125), 8), screen = FALSE),
    continuous = list(outcome_column = "qt_change", id_column = "patient_id"))
  for (name in names(cases)) {
    args <- utils::modifyList(list(tree = drug_tree, population_size = 20, epochs = 15,
                                   seed = 7), cases[[name]])
    a <- do.call(ga_search, c(list(patients = t$prepared), args))
    b <- do.call(ga_search, c(list(patients = t$wide), args))
    same_result(a, b)
  }
})

test_that("signal_test() of a prepared fit builds the index once and matches the data frame", {
  t <- searched_table()
  fits <- list(
    pairs = function(p) mcmc_search(p, drug_tree, epochs = 200, seed = 2),
    triples = function(p) mcmc_search(p, drug_tree, cocktail_size = 3, epochs = 100, seed = 2),
    ga = function(p) ga_search(p, drug_tree, population_size = 10, elite_count = 2, epochs = 5, seed = 2),
    continuous_pairs = function(p) {
      mcmc_search(p, drug_tree, outcome_column = "qt_change", id_column = "patient_id",
                  epochs = 100, seed = 2)
    })
  for (name in names(fits)) {
    b <- signal_test(fits[[name]](t$wide), permutations = 4, seed = 9)
    # A fresh prepared table: its first use builds the index, nothing after.
    fresh <- prepare_patients(t$wide, drug_tree, outcome_column = "outcome",
                              id_column = "patient_id")
    builds <- mirvane:::row_index_builds()
    a <- signal_test(fits[[name]](fresh), permutations = 4, seed = 9)
    expect_identical(mirvane:::row_index_builds() - builds, 1, label = name)
    same_result(a, b)
    # No list column was made for the prepared table.
    expect_null(mirvane:::prepared_entry(fresh)$frame)
  }
})

test_that("rows dropped for a missing outcome leave the prepared rows for the data frame", {
  t <- searched_table()
  t$wide$other[c(3, 40)] <- NA
  p <- prepare_patients(t$wide, drug_tree, outcome_column = "outcome", id_column = "patient_id")
  args <- list(tree = drug_tree, outcome_column = "other", na_action = "omit", epochs = 200,
               seed = 1)
  expect_warning(a <- do.call(mcmc_search, c(list(patients = p), args)), "Dropped 2 rows")
  expect_warning(b <- do.call(mcmc_search, c(list(patients = t$wide), args)), "Dropped 2 rows")
  same_result(a, b)
})

test_that("a depth-vector tree and the PWP searches (on the data frame) give the frame's results", {
  t <- searched_table()
  depths <- drug_tree$depth
  p <- prepare_patients(t$wide, depths, outcome_column = "outcome")
  args <- list(tree = depths, proposal = "uniform", start = NULL, epochs = 200, seed = 1)
  same_result(do.call(mcmc_search, c(list(patients = p), args)),
              do.call(mcmc_search, c(list(patients = t$wide), args)))
  # The PWP context reads the time columns, which a prepared wide table keeps.
  pr <- prepare_patients(recurrent_events, drug_tree, outcome_column = "status",
                         id_column = "patient_id")
  for (context in list(recurrent_context, NULL)) {
    same_result(pwp_mcmc_search(pr, drug_tree, context, epochs = 200, seed = 3),
                pwp_mcmc_search(recurrent_events, drug_tree, context, epochs = 200, seed = 3))
  }
  same_result(pwp_ga_search(pr, drug_tree, recurrent_context, population_size = 10,
                            elite_count = 2, epochs = 5, seed = 3),
              pwp_ga_search(recurrent_events, drug_tree, recurrent_context, population_size = 10,
                            elite_count = 2, epochs = 5, seed = 3))
})
