# Replays of the sampler in plain R, from the documented order of random
# draws and the standard binary-heap algorithms: a fixed seed must give the
# same chain and the same top lists, ties included.

# libstdc++'s shuffle: after an optional first swap, positions two at a time
# from one draw.
replay_shuffle <- function(v, eng) {
  n <- length(v)
  if (n <= 1) return(v)
  swap <- function(v, i, j) { t <- v[i + 1]; v[i + 1] <- v[j + 1]; v[j + 1] <- t; v }
  i <- 1
  if (n %% 2 == 0) { v <- swap(v, 1, eng$int(0, 1)); i <- 2 }
  while (i < n) {
    x <- eng$int(0, (i + 1) * (i + 2) - 1)
    v <- swap(v, i, x %/% (i + 2))
    v <- swap(v, i + 1, x %% (i + 2))
    i <- i + 2
  }
  v
}

# `proposal = "data"`: type-1 combinations are k-subsets of a random eligible
# row's closure, accepted with the ratio of their proposal probabilities;
# `start`: the first state instead of the search.
replay_chain <- function(df, depths, epochs, temperature, k, prob_type1, max_score, seed,
                         burn_in, proposal = "uniform", start = NULL) {
  proposal_kind <- proposal
  eng <- mt19937(seed)
  n <- length(depths)
  upper <- upper_bounds(depths)
  father <- vapply(seq_len(n), function(i) {
    if (depths[i] == 1) return(-1L)
    j <- i - 1
    while (depths[j] != depths[i] - 1) j <- j - 1
    as.integer(j - 1)
  }, integer(1))
  in_population <- function(s) any(vapply(df$nodes, takes, logical(1), comb = s, upper = upper))
  score <- function(s) {
    ref <- hypergeometric_score(df, s, upper)
    list(score = min(ref$score, max_score), n = ref$n)
  }
  local_moves <- function(s) {
    moves <- list()
    for (u in s) {
      if (depths[u + 1] > 1) moves[[length(moves) + 1]] <- c(u, father[u + 1])
      if (upper[u + 1] > u) for (c in (u + 1):upper[u + 1]) {
        if (depths[c + 1] == depths[u + 1] + 1) moves[[length(moves) + 1]] <- c(u, c)
      }
    }
    Filter(function(m) !(m[2] %in% s), moves)
  }
  closures <- lapply(df$nodes, function(row) {
    closure <- integer(0)
    for (v in row) {
      a <- v
      while (a >= 0) { closure <- c(closure, a); a <- father[a + 1] }
    }
    sort(unique(closure))
  })
  eligible <- which(lengths(closures) >= k)
  # Proposal probability of a data proposal, times the number of eligible rows.
  q <- function(s) {
    sum(vapply(closures, function(cl) if (all(s %in% cl)) 1 / choose(length(cl), k) else 0, 0))
  }
  floyd <- function(n) {
    chosen <- integer(0)
    for (j in (n - k):(n - 1)) {
      t <- eng$int(0, j)
      chosen <- c(chosen, if (t %in% chosen) j else t)
    }
    sort(chosen)
  }
  current <- if (is.null(start)) NULL else sort(as.integer(start))
  if (is.null(start)) for (r in seq_along(df$nodes)) {
    if (length(df$nodes[[r]]) > 0 && length(closures[[r]]) >= k) {
      current <- sort(replay_shuffle(closures[[r]], eng)[seq_len(k)])
      break
    }
  }
  initial <- as.integer(current)
  sc <- score(current)
  cur_score <- sc$score
  cur_n <- sc$n
  count <- c(accepted_moves = 0, rejected_moves = 0, proposals_not_in_population = 0,
             type1_moves = 0, type2_moves = 0, type1_accepted = 0, type2_accepted = 0,
             type1_in_population = 0, type2_in_population = 0)
  add <- function(names) count[names] <<- count[names] + 1
  trace <- list(score = numeric(0), covered = numeric(0), solution = list())
  for (i in seq_len(epochs) - 1) {
    proposal <- NULL
    if (prob_type1 > eng$unit()) {
      if (proposal_kind == "data") {
        cl <- closures[[eligible[eng$int(0, length(eligible) - 1) + 1]]]
        proposal <- cl[floyd(length(cl)) + 1]
      } else {
        proposal <- floyd(n)
      }
      kind <- "type1"
      add("type1_moves")
    } else {
      moves <- local_moves(current)
      kind <- "type2"
      add("type2_moves")
      if (length(moves) == 0) {
        add("rejected_moves")
      } else {
        m <- moves[[eng$int(0, length(moves) - 1) + 1]]
        proposal <- sort(c(setdiff(current, m[1]), m[2]))
      }
    }
    if (!is.null(proposal)) {
      if (!in_population(proposal)) {
        add(c("rejected_moves", "proposals_not_in_population"))
      } else {
        add(paste0(kind, "_in_population"))
        ps <- score(proposal)
        ratio <- if (kind == "type2") {
          length(moves) / length(local_moves(proposal))
        } else if (proposal_kind == "data") q(current) / q(proposal) else 1
        if (ratio * exp((ps$score - cur_score) / temperature) > eng$unit()) {
          current <- proposal
          cur_score <- ps$score
          cur_n <- ps$n
          add(c("accepted_moves", paste0(kind, "_accepted")))
        } else {
          add("rejected_moves")
        }
      }
    }
    if (i >= burn_in) {
      trace$score <- c(trace$score, cur_score)
      trace$covered <- c(trace$covered, cur_n)
      trace$solution[[length(trace$solution) + 1]] <- as.integer(current)
    }
  }
  list(trace = trace, count = count, initial = initial, eligible = as.numeric(length(eligible)))
}

# std::push_heap / std::pop_heap with "a before b when a's score is greater":
# the smallest score sits on top.
heap_before <- function(a, b) a$score > b$score
heap_sift_up <- function(h, hole, value) {
  while (hole > 0) {
    parent <- (hole - 1) %/% 2
    if (!heap_before(h[[parent + 1]], value)) break
    h[[hole + 1]] <- h[[parent + 1]]
    hole <- parent
  }
  h[[hole + 1]] <- value
  h
}
heap_push <- function(h, item) heap_sift_up(h, length(h), item)
heap_pop <- function(h) {
  len <- length(h)
  if (len == 1) return(list())
  value <- h[[len]]
  n <- len - 1
  hole <- 0
  child <- 0
  while (child < (n - 1) %/% 2) {
    child <- 2 * (child + 1)
    if (heap_before(h[[child + 1]], h[[child]])) child <- child - 1
    h[[hole + 1]] <- h[[child + 1]]
    hole <- child
  }
  if (n %% 2 == 0 && child == (n - 2) %/% 2) {
    child <- 2 * (child + 1)
    h[[hole + 1]] <- h[[child]]
    hole <- child - 1
  }
  heap_sift_up(h[seq_len(n)], hole, value)
}
replay_top_lists <- function(scores, solutions, capacity) {
  h <- list()
  top_min <- 0
  for (i in seq_along(scores)) {
    item <- list(score = scores[i], nodes = solutions[[i]])
    if (length(h) < capacity) {
      h <- heap_push(h, item)
      top_min <- h[[1]]$score
    } else if (scores[i] > top_min) {
      h <- heap_push(heap_pop(h), item)
      top_min <- h[[1]]$score
    }
  }
  drained <- list()
  while (length(h) > 0) {
    drained[[length(drained) + 1]] <- h[[1]]
    h <- heap_pop(h)
  }
  drained <- rev(drained)
  list(scores = vapply(drained, `[[`, numeric(1), "score"),
       solutions = lapply(drained, `[[`, "nodes"))
}

test_that("a seeded chain follows the documented draws move by move", {
  df <- mcmc_fixture(60)
  cases <- list(
    list(k = 2, prob_type1 = 0.5, burn_in = 0, max_score = 100, temperature = 1, seed = 3L),
    list(k = 3, prob_type1 = 0.3, burn_in = 5, max_score = 2, temperature = 0.7, seed = 9L),
    list(k = 1, prob_type1 = 0.6, burn_in = 0, max_score = 100, temperature = 2, seed = 1L),
    list(k = 4, prob_type1 = 0.2, burn_in = 0, max_score = 100, temperature = 1, seed = 12L))
  for (cs in cases) {
    r <- run_mcmc_fixture(df, epochs = 150, temperature = cs$temperature,
                          cocktail_size = cs$k, prob_type1 = cs$prob_type1,
                          max_score = cs$max_score, seed = cs$seed, burn_in = cs$burn_in,
                          trace = TRUE)
    o <- replay_chain(df, mcmc_depths, 150, cs$temperature, cs$k, cs$prob_type1,
                      cs$max_score, cs$seed, cs$burn_in)
    expect_identical(r$trace$solution, o$trace$solution)
    expect_equal(r$trace$score, o$trace$score, tolerance = 1e-12)
    expect_identical(r$trace$covered_patients, o$trace$covered)
    expect_identical(unlist(r$statistics[names(o$count)]), o$count)
  }
})

test_that("data proposals and given starts follow the documented draws move by move", {
  df <- mcmc_fixture(60)
  guided <- function(cs, proposal, start) {
    run_mcmc_guided(df, "nodes", "y", data.frame(depth = mcmc_depths), "depth", NULL, NULL,
                    NULL, 150, cs$temperature, 5, cs$k, cs$prob_type1, 5, cs$max_score,
                    "hypergeometric", FALSE, cs$seed, cs$burn_in, TRUE, start, proposal)
  }
  cases <- list(
    list(k = 2, prob_type1 = 0.5, burn_in = 0, max_score = 100, temperature = 1, seed = 3L,
         proposal = "data", start = NULL),
    list(k = 3, prob_type1 = 0.7, burn_in = 5, max_score = 2, temperature = 0.7, seed = 9L,
         proposal = "data", start = c(8L, 0L, 2L)),
    list(k = 1, prob_type1 = 0.6, burn_in = 0, max_score = 100, temperature = 2, seed = 1L,
         proposal = "data", start = NULL),
    list(k = 2, prob_type1 = 0.4, burn_in = 0, max_score = 100, temperature = 1, seed = 5L,
         proposal = "uniform", start = c(9L, 5L)))
  for (cs in cases) {
    r <- guided(cs, cs$proposal, cs$start)
    o <- replay_chain(df, mcmc_depths, 150, cs$temperature, cs$k, cs$prob_type1,
                      cs$max_score, cs$seed, cs$burn_in, cs$proposal, cs$start)
    expect_identical(r$trace$solution, o$trace$solution)
    expect_equal(r$trace$score, o$trace$score, tolerance = 1e-12)
    expect_identical(unlist(r$statistics[names(o$count)]), o$count)
    expect_identical(r$sampler$initial_state, o$initial)
    expect_identical(r$sampler$start, if (is.null(cs$start)) "search" else "given")
    expect_identical(r$sampler$eligible_rows,
                     if (cs$proposal == "data") o$eligible else NA_real_)
    # The same seed gives the same run.
    expect_identical(guided(cs, cs$proposal, cs$start), r)
  }
  # No start, uniform proposal: the plain routine's run, draw for draw.
  cs <- cases[[1]]
  plain <- run_mcmc_fixture(df, epochs = 150, temperature = 1, cocktail_size = 2,
                            prob_type1 = 0.5, seed = 3L, trace = TRUE)
  expect_identical(guided(cs, "uniform", NULL)[names(plain)], plain)
})

test_that("top lists keep the heap's order among equal scores", {
  # A low cap makes many distinct states tie at max_score.
  df <- mcmc_fixture(150)
  for (n_results in c(1, 4, 7, 12)) {
    r <- run_mcmc_fixture(df, epochs = 400, n_results = n_results, max_score = 0.8, beta = 20,
                          trace = TRUE, seed = 5L)
    all <- replay_top_lists(r$trace$score, r$trace$solution, n_results)
    expect_identical(r$top_scores, all$scores)
    expect_identical(r$top_solutions, all$solutions)
    kept <- r$trace$covered_patients > 20
    filtered <- replay_top_lists(r$trace$score[kept], r$trace$solution[kept], n_results)
    expect_identical(r$top_scores_filtered, filtered$scores)
    expect_identical(r$top_solutions_filtered, filtered$solutions)
  }
})
