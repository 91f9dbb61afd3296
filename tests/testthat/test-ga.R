# Tree: depths 1, 2, 3, 3, 2, 1, 2, 2, 1, 2 (nodes 0 .. 9).
ga_depth <- c(1L, 2L, 3L, 3L, 2L, 1L, 2L, 2L, 1L, 2L)
ga_upper <- sapply(seq_along(ga_depth), function(i) {
  j <- i
  while (j < length(ga_depth) && ga_depth[j + 1] > ga_depth[i]) j <- j + 1
  j - 1L
})
ga_tree_df <- data.frame(depth = ga_depth)

ga_patients <- local({
  set.seed(20240601)
  n <- 150
  nodes <- lapply(seq_len(n), function(i) sort(sample(0:9, sample(1:3, 1))))
  # Rows holding something under node 1 have events more often.
  risky <- vapply(nodes, function(x) any(x >= 1 & x <= 3), logical(1))
  pd <- data.frame(target = as.integer(runif(n) < ifelse(risky, 0.7, 0.25)),
                   id = seq_len(n), y = round(rnorm(n), 3))
  pd$nodes <- nodes
  pd
})

ga_takers <- function(combo, pd = ga_patients) {
  vapply(pd$nodes, function(row) {
    all(vapply(combo, function(c) any(row >= c & row <= ga_upper[c + 1]), logical(1)))
  }, logical(1))
}

hyper_oracle <- function(combo, pd = ga_patients) {
  takers <- ga_takers(combo, pd)
  events <- pd$target != 0
  n <- sum(takers)
  if (n == 0) return(0)
  k <- sum(events & takers)
  K <- sum(events)
  -phyper(k - 1, K, nrow(pd) - K, n, lower.tail = FALSE, log.p = TRUE)
}

rr_oracle <- function(combo, pd = ga_patients) {
  takers <- ga_takers(combo, pd)
  events <- pd$target != 0
  n <- sum(takers)
  m <- sum(!takers)
  if (n == 0 || m == 0) return(0)
  r1 <- sum(events & takers) / n
  r0 <- sum(events & !takers) / m
  if (r0 != 0) r1 / r0 else if (r1 > 0) Inf else 1
}

valid_combo <- function(x) {
  length(x) > 0 && all(x >= 0 & x < length(ga_depth)) && !anyDuplicated(x) &&
    !any(outer(x, x, function(a, b) a < b & b <= ga_upper[a + 1]))
}

run_ga <- function(seed_population = NULL, population_size = 20, epochs = 15,
                   mutation_rate = 0.3, prob_mutation_type1 = 0.5, crossover_rate = 0.8,
                   elite_count = 2, tournament_size = 3, alpha = 1,
                   score_type = "hypergeometric", diversity = FALSE, verbose = FALSE,
                   seed = 7, pd = ga_patients, depth = ga_depth, target = "target") {
  run_genetic_algorithm(pd, "nodes", target, depth, seed_population, population_size, epochs,
                        mutation_rate, prob_mutation_type1, crossover_rate, elite_count,
                        tournament_size, alpha, score_type, diversity, verbose, seed)
}

run_ga_df <- function(seed_population = NULL, population_size = 20, epochs = 15,
                      mutation_rate = 0.3, prob_mutation_type1 = 0.5, crossover_rate = 0.8,
                      elite_count = 2, tournament_size = 3, alpha = 1,
                      score_type = "hypergeometric", diversity = FALSE, verbose = FALSE,
                      seed = 7, pd = ga_patients, tree = ga_tree_df, id_column = NULL,
                      target = "target") {
  run_genetic_algorithm_df_tree(pd, "nodes", target, tree, "depth", NULL, NULL, id_column,
                                seed_population, population_size, epochs, mutation_rate,
                                prob_mutation_type1, crossover_rate, elite_count,
                                tournament_size, alpha, score_type, diversity, verbose, seed)
}

test_that("final scores are the scores of the final members, with and without the penalty", {
  for (diversity in c(FALSE, TRUE)) {
    r <- run_ga(diversity = diversity)
    expect_named(r, c("final_population", "final_scores", "parameters", "statistics"))
    expect_length(r$final_population, 20)
    for (member in r$final_population) {
      expect_type(member, "integer")
      expect_false(is.unsorted(member))
      expect_true(valid_combo(member))
    }
    expect_equal(r$final_scores, vapply(r$final_population, hyper_oracle, numeric(1)))
    expect_equal(r$statistics$total_generations, 15)
  }
  r <- run_ga(score_type = "rr", epochs = 10)
  expect_equal(r$final_scores, vapply(r$final_population, rr_oracle, numeric(1)))
})

test_that("a fixed seed reproduces the whole list; both tree forms agree", {
  r1 <- run_ga(seed = 7, diversity = TRUE)
  expect_identical(run_ga(seed = 7, diversity = TRUE), r1)
  expect_identical(run_ga_df(seed = 7, diversity = TRUE), r1)
  expect_false(identical(run_ga(seed = 8, diversity = TRUE)$final_population,
                         r1$final_population))
  p <- r1$parameters
  expect_identical(p, list(population_size = 20, epochs = 15, mutation_rate = 0.3,
                           prob_mutation_type1 = 0.5, crossover_rate = 0.8, elite_count = 2,
                           tournament_size = 3, alpha = 1, score_type = "hypergeometric",
                           diversity = TRUE, seed = 7L))
  # Unseeded, a large random size may hit the single-node fallback and its warning.
  unseeded <- suppressWarnings(run_ga(seed = NULL, epochs = 2, score_type = "RR"))
  expect_true("seed" %in% names(unseeded$parameters))
  expect_null(unseeded$parameters$seed)
  expect_identical(unseeded$parameters$score_type, "RR")
  # Counts are truncated like R doubles converted to integers.
  expect_identical(run_ga(population_size = 5.9, epochs = 1.5, elite_count = 0)$parameters$epochs, 1)
})

test_that("progress and closing lines", {
  out <- capture.output(r <- run_ga(epochs = 25, verbose = TRUE))
  gens <- c(0, 10, 20, 24)
  expect_length(out, 8)
  for (i in 1:4) {
    expect_match(out[i], paste0("^Generation ", gens[i], "/25 - Best score: [-0-9.e+]+",
                                " - Cache size: [0-9]+ - Cache hits: [0-9]+$"))
  }
  expect_equal(out[5:8], c("", "=== GA Run Complete ===", "Total generations: 25",
                           paste0("Cache hits: ", r$statistics$cache_hits)))
  expect_silent(run_ga(epochs = 3, verbose = FALSE))
})

test_that("a fully seeded population: cache, exact lines, penalised best score", {
  seeds <- list(c(2, 7), c(2, 7), c(6), c(4, 9))   # 1-based rows
  combos <- lapply(seeds, function(x) x - 1)
  raw <- vapply(combos, hyper_oracle, numeric(1))
  run_seeded <- function(diversity) {
    capture.output(r <- run_ga(seed_population = seeds, population_size = 4, epochs = 1,
                               mutation_rate = 0, crossover_rate = 0, elite_count = 1,
                               tournament_size = 2, diversity = diversity, verbose = TRUE))
  }
  out <- run_seeded(FALSE)
  # Generation 0 scores 3 distinct seeds (one repeat is a hit); the next
  # generation only holds seeds, all found in the cache.
  expect_equal(out, c(sprintf("Generation 0/1 - Best score: %g - Cache size: 3 - Cache hits: 1",
                              max(0, raw)),
                      "", "=== GA Run Complete ===", "Total generations: 1", "Cache hits: 5"))
  d <- get_dissimilarity_of_list(seeds, ga_patients, "nodes", "target", ga_tree_df, "depth",
                                 NULL, NULL, "hypergeometric")
  penalised <- raw / (rowSums(1 - d) - 1)
  out <- run_seeded(TRUE)
  expect_equal(out[1], sprintf("Generation 0/1 - Best score: %g - Cache size: 3 - Cache hits: 1",
                               max(0, penalised)))
})

test_that("seeds enter first; without variation the population keeps only seeds", {
  seeds <- list(c(2, 7), c(6), c(4, 9), c(10))
  r <- run_ga(seed_population = seeds, population_size = 4, epochs = 5, mutation_rate = 0,
              crossover_rate = 0, elite_count = 1, tournament_size = 2)
  combos <- lapply(seeds, function(x) x - 1)
  key <- function(x) paste(x, collapse = ",")
  final_keys <- vapply(r$final_population, key, "")
  expect_true(all(final_keys %in% vapply(combos, key, "")))
  best <- combos[[which.max(vapply(combos, hyper_oracle, numeric(1)))]]
  expect_true(key(best) %in% final_keys)
  # Same seeds and settings, elites off and the largest tournament.
  r0 <- run_ga(seed_population = seeds, population_size = 4, epochs = 3, elite_count = 0,
               tournament_size = 4)
  expect_length(r0$final_population, 4)
})

test_that("seed population failures and skipped seeds", {
  expect_error(run_ga(seed_population = rep(list(1), 6), population_size = 5),
               "Seed population size (6) exceeds the total population size (5).", fixed = TRUE)
  expect_error(run_ga(seed_population = list(3, integer(0))),
               "Cannot create a solution from an empty vector", fixed = TRUE)
  expect_error(run_ga(seed_population = list("1")),
               "Not compatible with requested type: [type=character; target=integer].",
               fixed = TRUE)
  out <- capture.output(r <- run_ga(seed_population = list(c(0, 2), c(1, 2), NA, 3),
                                    epochs = 2))
  expect_equal(out, paste0("Warning: Seed individual at index ", 0:2,
                           " is invalid and was skipped."))
  expect_length(r$final_population, 20)
  expect_silent(run_ga(seed_population = rep(list(3), 5), population_size = 5, epochs = 1))
})

test_that("seed values are coerced like R does, and its warnings unwind cleanly", {
  # Doubles truncate, zero imaginary parts pass silently, others warn and are dropped.
  expect_warning(r <- run_ga(seed_population = list(3.9, 3 + 1i), population_size = 2,
                             epochs = 1, mutation_rate = 0, crossover_rate = 0,
                             elite_count = 1, tournament_size = 1),
                 "imaginary parts discarded in coercion", fixed = TRUE)
  expect_identical(r$final_population, list(2L, 2L))
  # Under options(warn = 2) the promoted warning must unwind the call: the seed
  # list it was reading is released (the finalizer of its environment runs).
  for (bad in list(3e9, 3 + 1i)) {
    released <- new.env()
    released$done <- FALSE
    local({
      e <- new.env()
      reg.finalizer(e, function(x) released$done <- TRUE)
      old <- options(warn = 2)
      on.exit(options(old))
      expect_error(run_ga(seed_population = list(bad, e)), "coercion")
    })
    invisible(gc())
    expect_true(released$done, info = format(bad))
  }
})

test_that("argument checks run in order before the tree is built", {
  bad_depth <- c(2L, 1L)
  cases <- list(
    list(list(pd = ga_patients[0, ]), "patient_data cannot be empty"),
    list(list(depth = integer(0)), "tree_depth cannot be empty"),
    list(list(population_size = 1, depth = bad_depth), "population_size must be at least 2"),
    list(list(epochs = 0, depth = bad_depth), "epochs must be positive"),
    list(list(mutation_rate = 1.5, depth = bad_depth), "mutation_rate must be between 0 and 1"),
    list(list(mutation_rate = -0.1), "mutation_rate must be between 0 and 1"),
    list(list(prob_mutation_type1 = NaN),
         "prob_mutation_type1 must be finite and between 0 and 1"),
    list(list(prob_mutation_type1 = Inf),
         "prob_mutation_type1 must be finite and between 0 and 1"),
    list(list(crossover_rate = 2), "crossover_rate must be between 0 and 1"),
    list(list(elite_count = 20), "elite_count must be positive and less than population_size"),
    list(list(tournament_size = 0), "tournament_size must be between 1 and population_size"),
    list(list(tournament_size = 21), "tournament_size must be between 1 and population_size"),
    list(list(depth = bad_depth, score_type = "Hypergeometric"),
         "The son of a node must be in the next depth of the tree."),
    list(list(score_type = "Hypergeometric"),
         "Unknown score type: 'Hypergeometric'. Use one of 'hypergeometric', 'relative_risk', 'wilcoxon'."),
    list(list(seed = -1), "seed must be NULL or one non-negative integer."),
    list(list(score_type = "bootstrap"), "Unknown score type")
  )
  for (case in cases) {
    expect_error(do.call(run_ga, case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  }
  expect_error(run_ga_df(tree = ga_tree_df[0, , drop = FALSE]), "tree cannot be empty",
               fixed = TRUE)
  expect_error(run_ga_df(pd = ga_patients[0, ], tree = ga_tree_df[0, , drop = FALSE]),
               "patient_data cannot be empty", fixed = TRUE)
  # NaN rates pass the checks and simply never fire.
  expect_length(run_ga(mutation_rate = NaN, crossover_rate = NaN, epochs = 2)$final_scores, 20)
  expect_length(run_ga(tournament_size = 20, epochs = 2)$final_scores, 20)
})

test_that("count arguments outside the unsigned range are refused up front", {
  bad <- list(-1, 1e18, NaN, NA_real_, Inf, -Inf, 2^31)
  for (name in c("population_size", "epochs", "elite_count", "tournament_size")) {
    for (value in bad) {
      args <- setNames(list(value), name)
      expect_error(do.call(run_ga, args),
                   paste0(name, " must be a finite non-negative number no greater than .Machine$integer.max."),
                   fixed = TRUE, info = paste(name, value))
    }
  }
  expect_error(run_ga_df(population_size = -1),
               "population_size must be a finite non-negative", fixed = TRUE)
  # Accepted counts whose population (or penalty matrix) cannot fit are refused
  # before the population is filled.
  for (case in list(list(population_size = 2147483647, tournament_size = 1),
                    list(population_size = 1e6, diversity = TRUE))) {
    expect_error(do.call(run_ga, case), "population_size is too large: a population of ",
                 fixed = TRUE)
  }
})

test_that("continuous targets need an id column for the rank scores", {
  expect_error(run_ga(target = "y", score_type = "wilcoxon", epochs = 2),
               "An id_column is required by this score.", fixed = TRUE)
  r <- run_ga_df(target = "y", score_type = "wilcoxon", id_column = "id", epochs = 3)
  expect_length(r$final_scores, 20)
  expect_true(all(is.finite(r$final_scores)))
})

pwp_context_list <- function(pd = ga_patients) {
  n <- nrow(pd)
  set.seed(5)
  list(time = seq_len(n) / 10, status = pd$target, strata = rep(1L, n), risk = rep(1, n),
       x = matrix(rnorm(n), n, 1), nuisance_variance = matrix(0.01, 1, 1))
}

run_pwp <- function(population_size = 12, epochs = 6, mutation_rate = 0.3,
                    prob_mutation_type1 = 0.5, crossover_rate = 0.8, elite_count = 2,
                    tournament_size = 3, seed = 3L, pd = ga_patients, tree = ga_tree_df,
                    context = pwp_context_list(), seed_population = NULL, verbose = FALSE) {
  run_genetic_algorithm_pwp_cpp(pd, "nodes", "target", "id", tree, "depth", NULL, NULL,
                                context, seed_population, population_size, epochs,
                                mutation_rate, prob_mutation_type1, crossover_rate, elite_count,
                                tournament_size, 1, FALSE, seed, verbose)
}

test_that("the PWP form returns its five elements and is reproducible", {
  r <- run_pwp()
  expect_named(r, c("final_population", "final_scores", "parameters", "statistics",
                    "pwp_context_statistics"))
  expect_identical(r$parameters, list(population_size = 12, epochs = 6, score_type = "pwp_rao"))
  expect_identical(r$pwp_context_statistics$nuisance_covariates, 1)
  expect_type(r$pwp_context_statistics$event_time_groups, "double")
  expect_equal(r$statistics$total_generations, 6)
  expect_identical(run_pwp(), r)
  scored <- score_pwp_combinations_cpp(r$final_population, 0L, ga_patients, "nodes", "target",
                                       "id", ga_tree_df, "depth", NULL, NULL, pwp_context_list())
  expect_equal(r$final_scores, scored$fitness)
  expect_true(any(r$final_scores != 0))
  cases <- list(
    list(list(pd = ga_patients[0, ]), "patient_data and tree must be non-empty."),
    list(list(tree = ga_tree_df[0, , drop = FALSE]), "patient_data and tree must be non-empty."),
    list(list(population_size = 1), "Invalid genetic-algorithm size parameter."),
    list(list(epochs = 0), "Invalid genetic-algorithm size parameter."),
    list(list(elite_count = 12), "Invalid genetic-algorithm size parameter."),
    list(list(tournament_size = 13), "Invalid genetic-algorithm size parameter."),
    list(list(crossover_rate = -1), "Genetic-algorithm probabilities must lie in [0, 1]."),
    list(list(prob_mutation_type1 = NaN),
         "prob_mutation_type1 must be finite and between 0 and 1."),
    list(list(epochs = -3),
         "epochs must be a finite non-negative number no greater than .Machine$integer.max.")
  )
  for (case in cases) {
    expect_error(do.call(run_pwp, case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  }
})

# The whole draw stream of a run without variation, predicted with the R
# MT19937 of helper-mt19937.R: Poisson sizes and random valid members in
# `initialize`, then per generation the elite (the first best member), the
# tournaments, one mutation test per non-elite slot and one crossover test per pair.
test_that("initialisation, elites and tournaments follow the engine's draws", {
  n_nodes <- length(ga_depth)
  mu <- mean(lengths(ga_patients$nodes))
  predict_run <- function(seed, population_size, epochs, tournament_size) {
    g <- mt19937(seed)
    pop <- list()
    while (length(pop) < population_size) {
      prod <- 1
      draws <- 0
      repeat {
        prod <- prod * g$unit()
        draws <- draws + 1
        if (!(prod > exp(-mu))) break
      }
      k <- max(draws - 1, 1)
      member <- NULL
      for (attempt in 1:1000) {
        nodes <- numeric(k)
        for (i in seq_len(k)) nodes[i] <- g$int(0, n_nodes - 1)
        nodes <- sort(nodes)
        if (valid_combo(nodes)) {
          member <- nodes
          break
        }
      }
      if (is.null(member)) member <- g$int(0, n_nodes - 1)
      pop[[length(pop) + 1]] <- member
    }
    for (gen in seq_len(epochs)) {
      scores <- vapply(pop, hyper_oracle, numeric(1))
      nxt <- pop[which.max(scores)]
      for (slot in 2:population_size) {
        w <- g$int(0, population_size - 1)
        for (c in seq_len(tournament_size - 1)) {
          challenger <- g$int(0, population_size - 1)
          if (scores[challenger + 1] > scores[w + 1]) w <- challenger
        }
        nxt[[slot]] <- pop[[w + 1]]
      }
      for (slot in 2:population_size) g$unit()
      for (pair in seq_len((population_size - 1) %/% 2)) g$unit()
      pop <- nxt
    }
    lapply(pop, as.integer)
  }
  for (case in list(c(seed = 1, size = 9, epochs = 3, t = 3),
                    c(seed = 99, size = 8, epochs = 2, t = 1))) {
    r <- suppressWarnings(run_ga(seed = case[["seed"]], population_size = case[["size"]],
                                 epochs = case[["epochs"]], mutation_rate = 0,
                                 crossover_rate = 0, elite_count = 1,
                                 tournament_size = case[["t"]]))
    expect_identical(r$final_population,
                     predict_run(case[["seed"]], case[["size"]], case[["epochs"]], case[["t"]]))
  }
})
