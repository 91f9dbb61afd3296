# Every registered routine converts its arguments without letting an R warning
# jump over C++ frames: under options(warn = 2) a coercion warning must reach R
# as an error only after the frames (and the objects they hold) are gone.

# A value that passes each argument's own decoding, by argument name. `handles`
# holds the tree, solution and patient-table handles of the routines on them.
conversion_value <- function(routine, arg, handles) {
  on_handles <- grepl("^test_(solution|create_random|patient_data)", routine)
  switch(arg,
    patient_data = if (grepl("^test_patient_data_", routine)) {
      if (grepl("double$", routine)) handles$patients_double else handles$patients
    } else {
      data.frame(nodes = I(list(0L, 1L)), target = c(0L, 1L))
    },
    tree = if (on_handles) handles$tree else data.frame(depth = c(1L, 2L)),
    solution = , a = , b = , parent1 = , parent2 = handles$solution,
    cocktail_list = , bases = , combinations = list(0L),
    takers = , n_events = 1, events = 0, n_rows = 2,
    pwp_context = list(),
    stream = handles$stream, n_columns = 1, handle = handles$prepared, rows = handles$rows, values = 0L,
    offsets = c(0, 1), keys = 1L, codes = , strings = "a", columns = list(), hadm = 1L,
    outcome = 1L, ids = , names = NULL, node_matrix = matrix(0L), n_nodes = 2, n_rows = 1, group = , first = 1L,
    node_column = "nodes", target_column = "target", depth_column = "depth",
    score_type = "hypergeometric",
    upper_bound_column = , name_column = , id_column = , takers_column = , hadm_column = ,
    memory_limit = , event_rows = , seed_population = NULL,
    diversity = , verbose = , trace = , class_counts = FALSE,
    fixed_size = , guided = TRUE,
    proposal = "data", initial_state = 0L,
    population_size = 4, epochs = 1, mutation_rate = 0.1, prob_mutation_type1 = 0.5,
    crossover_rate = 0.5, elite_count = 1, tournament_size = 2, alpha = 1, temperature = 1,
    n_results = 1, cocktail_size = 1, prob_type1 = 0.5, beta = 1, max_score = 100, burn_in = 0,
    total = 1, value = 1, dense_divisor = 32, permutations = 1, min_takers = 1,
    named_alpha = 0.001,
    tree_depth = , depth = c(1L, 2L),
    combination = , nodes = , cocktail = 0L,
    row = , node = , size = , seed = , index_base = , threads = , steps = , first = , second = 1L,
    n11 = , e11 = , n10 = , e10 = , n01 = , e01 = , n00 = , e00 = 1,
    node_takers = , node_events = c(1, 1),
    shard = handles$shard, test = handles$summed, parts = , runs = , at = list(),
    from = , offset = 0, count = 1,
    stop("no test value for argument '", arg, "' of ", routine)
  )
}

integer_arguments <- c("tree_depth", "depth", "combination", "nodes", "cocktail", "row", "node",
                       "size", "seed", "index_base", "threads", "steps", "initial_state", "first",
                       "second")
double_arguments <- c("population_size", "epochs", "mutation_rate", "prob_mutation_type1",
                      "crossover_rate", "elite_count", "tournament_size", "alpha", "temperature",
                      "n_results", "cocktail_size", "prob_type1", "beta", "max_score", "burn_in",
                      "total", "value", "dense_divisor", "permutations", "min_takers", "takers",
                      "events", "n_rows", "n_events", "n11", "e11", "n10", "e10", "n01", "e01",
                      "n00", "e00", "n_nodes", "n_columns", "from", "offset", "count",
                      "named_alpha", "node_takers", "node_events")

conversion_handles <- function() {
  tree <- test_create_tree_constructor2(c(1L, 2L))
  patients <- data.frame(nodes = I(list(0L, 1L)), target = c(0L, 1L))
  rows <- prepared_rows_handle(0L, c(0, 1), data.frame(depth = c(1L, 2L)), "depth", NULL)
  list(tree = tree, solution = test_create_solution(c(0L, 1L)),
       stream = long_stream(2, 1),
       rows = rows,
       prepared = prepared_outcome_handle(rows, 1L, NULL),
       shard = shard_pairs(prepared_outcome_handle(
         prepared_rows_handle(c(0L, 1L), c(0, 2), data.frame(depth = c(1L, 2L)), "depth", NULL),
         1L, NULL)),
       summed = summed_pair_test(0L, 1L, 1, 1, 2, 1, "hypergeometric"),
       patients = test_create_patient_data_int(patients, "nodes", "target", tree),
       patients_double = test_create_patient_data_double(patients, "nodes", "target", tree))
}

# One case per routine and argument that R would coerce with a warning: an int
# argument given a double outside the int range or a complex value with an
# imaginary part, a double argument given such a complex value.
conversion_cases <- function(handles) {
  routines <- sub("^_mirvane_", "", names(getDLLRegisteredRoutines("mirvane")$.Call))
  cases <- list()
  for (routine in routines) {
    fn <- get(routine, envir = asNamespace("mirvane"))
    args <- lapply(setNames(nm = names(formals(fn))), function(a) conversion_value(routine, a, handles))
    for (arg in names(args)) {
      bad <- if (arg %in% integer_arguments) list(1e10, 1 + 2i)
             else if (arg %in% double_arguments) list(1 + 2i)
      for (value in bad) {
        call_args <- args
        call_args[arg] <- list(value)
        cases[[length(cases) + 1]] <- list(routine = routine, arg = arg, fn = fn, args = call_args)
      }
    }
  }
  cases
}

call_case <- function(case) {
  old <- options(warn = 2)
  on.exit(options(old))
  tryCatch({
    do.call(case$fn, case$args)
    NULL
  }, error = function(e) e)
}

test_that("under options(warn = 2) a coercion warning of any routine argument becomes an R error", {
  cases <- conversion_cases(conversion_handles())
  routines <- unique(vapply(cases, `[[`, "", "routine"))
  # The routines taking counts, seeds, rows, node vectors and settings are all in the table.
  expect_true(all(c("run_mcmc", "run_mcmc_pwp_cpp", "run_genetic_algorithm_pwp_cpp",
                    "test_patient_data_has_combination", "pwp_combination_flag_cpp",
                    "index_pair_counts", "host_progress_preview", "test_create_tree_constructor2",
                    "test_solution_crossover_single_point") %in% routines))
  for (case in cases) {
    err <- call_case(case)
    expect_s3_class(err, "error")
    label <- paste0(case$routine, "(", case$arg, " = ", format(case$args[[case$arg]]), ")")
    if (case$arg == "seed") next  # some seeds are judged whole, with their own message
    if (is.complex(case$args[[case$arg]])) {
      expect_match(conditionMessage(err), "imaginary parts discarded in coercion", fixed = TRUE,
                   info = label)
    } else {
      expect_match(conditionMessage(err), "NAs introduced by coercion to integer range",
                   fixed = TRUE, info = label)
    }
  }
  # R carries on, and so does the next call.
  expect_identical(test_tree_info(test_create_tree_constructor2(c(1L, 2L)))$depth, c(1L, 2L))
})

test_that("the promoted warning releases the data frames and lists already converted", {
  # A sentinel environment rides on each data frame or list argument; the
  # object is released (and the sentinel finalized) only when the frames that
  # converted it were unwound.
  handles <- conversion_handles()
  cases <- Filter(function(case) any(vapply(case$args, is.list, NA)), conversion_cases(handles))
  expect_gt(length(cases), 20)
  for (case in cases) {
    released <- new.env()
    released$count <- 0
    local({
      for (i in seq_along(case$args)) {
        a <- case$args[[i]]
        if (is.list(a)) {
          sentinel <- new.env()
          reg.finalizer(sentinel, function(e) released$count <- released$count + 1)
          attr(a, "sentinel") <- sentinel
          case$args[i] <- list(a)
        }
      }
      call_case(case)
    })
    invisible(gc())
    label <- paste0(case$routine, "(", case$arg, ")")
    n_frames <- sum(vapply(case$args, is.list, NA))
    expect_equal(released$count, n_frames, info = label)
  }
})

test_that("thousands of promoted conversion warnings leave the memory in use flat", {
  cases <- conversion_cases(conversion_handles())
  rounds <- ceiling(3000 / length(cases))
  run_rounds <- function(rounds, payload = 0) {
    for (round in seq_len(rounds)) {
      for (case in cases) {
        # A fresh payload on each call's data frames and lists shows any call
        # whose arguments stay referenced after its error.
        if (payload > 0) {
          for (k in seq_along(case$args)) {
            if (is.list(case$args[[k]])) attr(case$args[[k]], "payload") <- rep(round, payload)
          }
        }
        call_case(case)
      }
    }
  }
  live_mb <- function() sum(gc()[, "used"] * c(56, 8)) / 2^20
  run_rounds(1)  # R's heap grows to its working size first

  # The resident size of the process, over a few thousand calls.
  if (file.exists("/proc/self/status")) {
    rss_mb <- function() {
      invisible(gc())
      line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) / 1024
    }
    before <- rss_mb()
    run_rounds(rounds)
    expect_lt(rss_mb() - before, 50)
  }

  # R's own count of live objects, which the allocator's caching cannot blur.
  before <- live_mb()
  run_rounds(rounds, payload = 1e4)
  expect_lt(live_mb() - before, 4)
})
