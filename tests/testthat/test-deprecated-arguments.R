# Old argument names keep working for one release: one deprecation warning a
# call, the same result as the new name, and an error when both are given.

# The value of `expr` and the messages of the deprecation warnings it raised
# (other warnings muffled too).
with_deprecations <- function(expr) {
  notes <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    if (inherits(w, "mirvane_deprecated")) notes <<- c(notes, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, notes = notes)
}

dep_long <- data.frame(admission = c(1, 1, 2, 3, 3, 4),
                       code = c("N02A", "N05B", "N02A", "C10", "N05B", "C10"),
                       y = c(1, 1, 0, 0, 0, 1), pid = c(1, 1, 2, 3, 3, 3))
dep_tree <- tree_from_codes(c("N", "N02", "N02A", "N05", "N05B", "C", "C10"))

test_that("an old name gives the new name's result with one warning a call, even over replicates", {
  quiet <- function(expr) suppressWarnings(expr)
  cases <- list(
    list(old = quote(mcmc_search(drug_patients, drug_tree, epochs = 300, seed = 1, n_results = 3)),
         new = quote(mcmc_search(drug_patients, drug_tree, epochs = 300, seed = 1, n = 3)),
         note = "`n_results` is deprecated; use `n`."),
    list(old = quote(mcmc_search(drug_patients, drug_tree, epochs = 300, seed = 1, chains = 2,
                                 n_results = 3)),
         new = quote(mcmc_search(drug_patients, drug_tree, epochs = 300, seed = 1, chains = 2, n = 3)),
         note = "`n_results` is deprecated; use `n`."),
    list(old = quote(ga_search(drug_patients, drug_tree, population_size = 10, elite_count = 2,
                               epochs = 3, seed = 2, runs = 2, prob_mutation_type1 = 0.8)),
         new = quote(ga_search(drug_patients, drug_tree, population_size = 10, elite_count = 2,
                               epochs = 3, seed = 2, runs = 2, prob_type1 = 0.8)),
         note = "`prob_mutation_type1` is deprecated; use `prob_type1`."),
    list(old = quote(ga_search(drug_patients, drug_tree, "relative_risk", population_size = 10,
                               elite_count = 2, epochs = 3, seed = 2)),
         new = quote(ga_search(drug_patients, drug_tree, score_type = "relative_risk",
                               population_size = 10, elite_count = 2, epochs = 3, seed = 2)),
         note = paste0("`score_type` given by position is deprecated: `cocktail_size` now comes ",
                       "in its place; name `score_type`.")),
    list(old = quote(patients_from_long(dep_long, "admission", "code", dep_tree, outcome = "y",
                                        id = "pid")),
         new = quote(patients_from_long(dep_long, "admission", "code", dep_tree,
                                        outcome_column = "y", id_column = "pid")),
         note = "`outcome` is deprecated; use `outcome_column`. `id` is deprecated; use `id_column`."),
    list(old = quote(as.data.frame(prepare_patients(dep_long, dep_tree, "admission", "code",
                                                    outcome = "y", id = "pid"))),
         new = quote(as.data.frame(prepare_patients(dep_long, dep_tree, "admission", "code",
                                                    outcome_column = "y", id_column = "pid"))),
         note = "`outcome` is deprecated; use `outcome_column`. `id` is deprecated; use `id_column`."))
  for (case in cases) {
    got <- with_deprecations(eval(case$old))
    expect_identical(got$notes, case$note, info = deparse(case$old)[1])
    expect_identical(got$value, quiet(eval(case$new)), info = deparse(case$old)[1])
  }
})

test_that("giving an old and a new name together is an error", {
  cases <- list(
    list(quote(mcmc_search(drug_patients, drug_tree, n = 3, n_results = 4)), "`n` alone"),
    list(quote(ga_search(drug_patients, drug_tree, prob_type1 = 0.3, prob_mutation_type1 = 0.4)),
         "`prob_type1` alone"),
    list(quote(patients_from_long(dep_long, "admission", "code", outcome = "y", outcome_column = "y")),
         "`outcome_column` alone"),
    list(quote(ga_search(drug_patients, drug_tree, "relative_risk", score_type = "hypergeometric")),
         "`cocktail_size` must be NULL or a whole number"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})
