# Per-generation best and mean scores of the genetic algorithm.

history_args <- function(pd, seed = 5, epochs = 12, diversity = FALSE, score_type = "hypergeometric",
                         target = "target", seeds = NULL) {
  list(pd, "nodes", target, data.frame(depth = c(1L, 2L, 3L, 3L, 2L, 1L, 2L, 2L, 1L, 2L)),
       "depth", NULL, NULL, "id", seeds, 20, epochs, 0.3, 0.5, 0.8, 2, 3, 1, score_type,
       diversity, FALSE, seed)
}

history_patients <- local({
  set.seed(7)
  n <- 120
  pd <- data.frame(target = rbinom(n, 1, 0.3), y = rnorm(n), id = seq_len(n))
  pd$nodes <- lapply(seq_len(n), function(i) sort(sample(0:9, sample(1:3, 1))))
  pd
})

test_that("the history run is the df-tree run plus one best and one mean per population", {
  for (case in list(list(diversity = FALSE, score_type = "hypergeometric", target = "target"),
                    list(diversity = TRUE, score_type = "hypergeometric", target = "target"),
                    list(diversity = FALSE, score_type = "wilcoxon", target = "y"))) {
    args <- history_args(history_patients, diversity = case$diversity,
                         score_type = case$score_type, target = case$target)
    plain <- do.call(mirvane:::run_genetic_algorithm_df_tree, args)
    full <- do.call(mirvane:::run_genetic_algorithm_history, args)
    info <- paste(case, collapse = " ")
    expect_identical(full[names(plain)], plain, info = info)
    expect_identical(names(full), c(names(plain), "generation_best", "generation_mean"))
    # Generation 0 (the initial population) up to the final population.
    expect_length(full$generation_best, 12 + 1)
    expect_length(full$generation_mean, 12 + 1)
    expect_true(all(full$generation_mean <= full$generation_best + 1e-12), info = info)
    # The last entry describes the final population, whose raw scores are returned.
    if (!case$diversity) {
      expect_equal(tail(full$generation_best, 1), max(full$final_scores), info = info)
      expect_equal(tail(full$generation_mean, 1), mean(full$final_scores), info = info)
    }
  }
})

test_that("the history run reads its seeds as 0-based nodes, the df-tree run as 1-based rows", {
  # A pair, a single class, and seeds outside the tree in each base (skipped).
  nodes <- list(c(0L, 5L), 8L, 10L, -1L)
  rows <- lapply(nodes, function(v) v + 1L)
  capture.output(
    plain <- do.call(mirvane:::run_genetic_algorithm_df_tree, history_args(history_patients, seeds = rows)))
  out <- capture.output(
    full <- do.call(mirvane:::run_genetic_algorithm_history, history_args(history_patients, seeds = nodes)))
  expect_identical(full[names(plain)], plain)
  expect_match(out, "Seed individual at index 2 is invalid", all = FALSE)
  expect_match(out, "Seed individual at index 3 is invalid", all = FALSE)
})

test_that("with elites kept, the best raw score never drops between generations", {
  full <- do.call(mirvane:::run_genetic_algorithm_history, history_args(history_patients, epochs = 25))
  expect_true(all(diff(full$generation_best) >= 0))
})

test_that("the history run refuses bad arguments like the df-tree run", {
  args <- history_args(history_patients)
  args[[12]] <- 1.5  # mutation_rate
  expect_error(do.call(mirvane:::run_genetic_algorithm_history, args),
               "mutation_rate must be between 0 and 1", class = "Rcpp::exception")
  args <- history_args(history_patients, seeds = rep(list(1), 21))
  expect_error(do.call(mirvane:::run_genetic_algorithm_history, args),
               "Seed population size (21) exceeds the total population size (20).", fixed = TRUE)
})
