# Fuzzing the registered routines: a seeded plan of calls, each with one to
# three arguments replaced by a hostile value, run in child R processes.
# A call may fail with an R error; it must never kill or hang its process.
# Used by test-fuzz.R (a short plan) and tools/fuzz.R (`make fuzz`, a long one).

# A small valid fixture: the tree 0 -> 1 -> {2, 3}; 0 -> 4; 5 -> {6, 7},
# recurrent-event rows of six patients.
fuzz_fixture <- function() {
  tree <- data.frame(depth = c(1L, 2L, 3L, 3L, 2L, 1L, 2L, 2L), name = letters[1:8])
  d <- data.frame(id = rep(1:6, each = 2), stratum = rep(1:2, 6),
                  target = c(1L, 0L, 1L, 1L, 0L, 0L, 1L, 0L, 0L, 1L, 1L, 0L),
                  time = c(1.2, 0.5, 0.7, 2.1, 1.5, 0.3, 0.9, 1.1, 2.5, 0.4, 0.6, 1.8),
                  who = 101:112, hadm = seq(10, 120, by = 10))
  d$nodes <- list(c(2L, 6L), 3L, c(1L, 7L), 5L, 2L, c(3L, 6L), 7L, c(0L, 6L), 4L, c(2L, 7L),
                  c(3L, 5L), 6L)
  d$value <- d$time * 3
  ctx <- list(time = d$time, status = d$target, strata = d$stratum, risk = rep(1, nrow(d)),
              x = matrix(d$time - 1, ncol = 1), nuisance_variance = matrix(0.05, 1, 1))
  list(tree = tree, depth = tree$depth, d = d, ctx = ctx)
}

# Valid arguments for every routine, built in the process that makes the call
# (handles live only there).
fuzz_baseline <- function(fx = fuzz_fixture()) {
  tree <- fx$tree; depth <- fx$depth; d <- fx$d; ctx <- fx$ctx
  th <- mirvane:::test_create_tree_constructor2(depth)
  ph <- mirvane:::test_create_patient_data_int(d, "nodes", "target", th)
  sol <- function() mirvane:::test_create_solution(c(2L, 6L))
  scored <- function(score) {
    s <- sol()
    mirvane:::test_solution_set_score(s, score)
    s
  }
  list(
    get_dissimilarity_of_list = list(list(c(3L, 7L), c(2L, 8L), 5L), d, "nodes", "target", tree,
                                     "depth", NULL, "name", "hypergeometric"),
    run_genetic_algorithm = list(d, "nodes", "target", depth, NULL, 8L, 3L, 0.3, 0.5, 0.8, 2L, 3L,
                                 1, "hypergeometric", FALSE, FALSE, 1L),
    run_genetic_algorithm_df_tree = list(d, "nodes", "target", tree, "depth", NULL, "name", "id",
                                         list(c(3L, 7L)), 8L, 3L, 0.3, 0.5, 0.8, 2L, 3L, 1,
                                         "relative_risk", TRUE, FALSE, 2L),
    run_genetic_algorithm_pwp_cpp = list(d, "nodes", "target", "id", tree, "depth", NULL, NULL,
                                         ctx, NULL, 8L, 3L, 0.3, 0.5, 0.8, 2L, 3L, 1, FALSE, 3L,
                                         FALSE),
    compute_score = list(list(c(3L, 7L), 2L), d, "nodes", "target", tree, "depth", "id", NULL,
                         NULL, "hypergeometric"),
    run_mcmc = list(d, "nodes", "target", depth, 200L, 1, 5L, 2L, 0.5, 5, 100, "hypergeometric",
                    FALSE, 1L, 10L, TRUE, NULL),
    run_mcmc_df_tree = list(d, "nodes", "value", tree, "depth", NULL, "name", "id", 200L, 1, 5L,
                            2L, 0.5, 5, 100, "wilcoxon", FALSE, 2L, 0L, FALSE),
    run_mcmc_pwp_cpp = list(d, "nodes", "target", "id", tree, "depth", NULL, NULL, ctx, 200L, 1,
                            5L, 2L, 0.5, 2, 100, 4L, FALSE, 0L, TRUE),
    mcmc_size_2_true_score_distribution = list(d, "nodes", "target", tree, "depth", NULL, NULL,
                                               NULL, 5, 100, "hypergeometric"),
    test_create_patient_data_int = list(d, "nodes", "target", th),
    test_create_patient_data_double = list(d, "nodes", "value", th),
    test_patient_data_size = list(ph),
    test_patient_data_get_nodes = list(ph, 1L),
    test_patient_data_get_target = list(ph, 1L),
    test_patient_data_get_target_double = list(
      mirvane:::test_create_patient_data_double(d, "nodes", "value", th), 1L),
    test_patient_data_has_combination = list(ph, 0L, c(1L, 6L)),
    score_pwp_combinations_cpp = list(list(c(2L, 6L), 7L), 0L, d, "nodes", "target", "id", tree,
                                      "depth", NULL, NULL, ctx),
    pwp_combination_flag_cpp = list(c(3L, 7L), 1L, d, "nodes", "target", "id", tree, "depth",
                                    NULL, NULL),
    test_create_solution = list(c(5L, 1L)),
    test_solution_get_nodes = list(sol()),
    test_solution_size = list(sol()),
    test_solution_empty = list(sol()),
    test_solution_set_score = list(sol(), 2.5),
    test_solution_get_score = list(scored(1.5)),
    test_solution_is_score_computed = list(sol()),
    test_solution_invalidate_score = list(sol()),
    test_solution_get_hash = list(sol()),
    test_solution_invalidate_hash = list(sol()),
    test_solution_invalidate = list(sol()),
    test_solution_is_valid = list(sol(), th),
    test_solution_contains = list(sol(), 6L),
    test_solution_print = list(sol()),
    test_solution_less_than = list(scored(1), scored(2)),
    test_solution_greater_than = list(scored(1), scored(2)),
    test_solution_equals = list(sol(), sol()),
    test_create_random_valid_solution = list(th, 2L, 5L, TRUE),
    test_solution_mutate_swap_type2 = list(sol(), th, 1L),
    test_solution_mutate_add_remove_type1 = list(sol(), th, 1, 2L),
    test_solution_mutate_genetic_algorithm = list(sol(), th, 1, 0.5, 3L),
    test_solution_mutate_replace_type1 = list(sol(), th, 4L),
    test_solution_crossover_single_point = list(sol(), mirvane:::test_create_solution(c(1L, 3L, 7L)),
                                                th, 5L),
    get_taker = list(list(c(0L, 6L), 3L), d, "nodes", "target", "who", "hadm", tree, "depth",
                     NULL, "name"),
    test_create_tree_constructor1 = list(tree, "depth", NULL, "name"),
    test_create_tree_constructor2 = list(depth),
    test_tree_info = list(th)
  )
}

# Hostile values by name, built in the calling process (handles included).
fuzz_hostile <- function(fx = fuzz_fixture()) {
  th <- mirvane:::test_create_tree_constructor2(fx$depth)
  ph <- mirvane:::test_create_patient_data_int(fx$d, "nodes", "target", th)
  stale <- tempfile(fileext = ".rds")
  saveRDS(mirvane:::test_create_solution(1L), stale)
  stale_handle <- readRDS(stale)
  unlink(stale)
  list(
    null = NULL, na = NA, na_integer = NA_integer_, na_real = NA_real_,
    na_character = NA_character_, na_complex = NA_complex_, nan = NaN, inf = Inf, minus_inf = -Inf,
    huge = 1e300, minus_huge = -1e300, int_max = .Machine$integer.max,
    int_min = -.Machine$integer.max, beyond_int = 2^31, big = 1e10, minus_one = -1L,
    minus_half = -0.5, zero = 0L, one = 1L, fraction = 2.5, tiny = 1e-300,
    large_count = 123456789L,
    empty_integer = integer(0), empty_double = numeric(0), empty_character = character(0),
    empty_logical = logical(0), empty_list = list(), string = "zzz", strings = c("a", "b"),
    true = TRUE, triple = 1:3, long_nodes = c(1L, 999L, -5L), all_na = rep(NA_integer_, 3),
    list_mixed = list(1, "a", NULL), list_nested = list(list(1L)), list_null = list(NULL),
    list_strings = list("x", "y"), list_negative = list(-3L, c(2L, -1L)),
    list_huge = list(c(1e12, 3)),
    data_frame_empty = data.frame(), data_frame_no_rows = fx$d[0, ],
    data_frame_other = data.frame(depth = c("a", "b")), matrix = matrix(1:6, 2),
    factor = factor(c("a", "b", "a")), factor_depth = factor(c(1L, 2L, 1L)),
    closure = function(x) x, builtin = sum, environment = new.env(), raw = as.raw(1:3),
    complex = complex(real = 1, imaginary = 2), symbol = as.name("x"),
    formula = y ~ x, tree_handle = th, patient_handle = ph, stale_handle = stale_handle,
    null_pointer = new("externalptr"),
    context_missing = fx$ctx[c("time", "status")],
    context_short = lapply(fx$ctx, function(v) if (is.matrix(v)) v else v[1:2]),
    context_bad_matrix = modifyList(fx$ctx, list(x = matrix(1, 3, 5),
                                                 nuisance_variance = matrix(NA_real_, 2, 2)))
  )
}

# The seeded plan: every routine in turn (in a shuffled order), with one to
# three distinct argument positions replaced by hostile values, half of the
# calls under options(warn = 2) (a coercion warning becomes an error).
fuzz_plan <- function(n_calls, seed, routines = names(fuzz_baseline_shapes()),
                      hostile = fuzz_hostile_names()) {
  shapes <- fuzz_baseline_shapes()
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  order <- sample(routines)
  lapply(seq_len(n_calls), function(i) {
    routine <- order[(i - 1L) %% length(order) + 1L]
    arity <- shapes[[routine]]
    k <- min(arity, sample.int(3L, 1L))
    list(id = i, routine = routine, positions = sort(sample.int(arity, k)),
         values = sample(hostile, k, replace = TRUE), warn = sample(c(0L, 2L), 1L))
  })
}

# The registered routines with their argument counts, and the names of the
# hostile values: the plan is drawn in the parent, which builds no handles.
fuzz_baseline_shapes <- function() {
  exports <- getNamespace("mirvane")
  routines <- c("get_dissimilarity_of_list", "run_genetic_algorithm",
                "run_genetic_algorithm_df_tree", "run_genetic_algorithm_pwp_cpp", "compute_score",
                "run_mcmc", "run_mcmc_df_tree", "run_mcmc_pwp_cpp",
                "mcmc_size_2_true_score_distribution", "test_create_patient_data_int",
                "test_create_patient_data_double", "test_patient_data_size",
                "test_patient_data_get_nodes", "test_patient_data_get_target",
                "test_patient_data_get_target_double", "test_patient_data_has_combination",
                "score_pwp_combinations_cpp", "pwp_combination_flag_cpp", "test_create_solution",
                "test_solution_get_nodes", "test_solution_size", "test_solution_empty",
                "test_solution_set_score", "test_solution_get_score",
                "test_solution_is_score_computed", "test_solution_invalidate_score",
                "test_solution_get_hash", "test_solution_invalidate_hash",
                "test_solution_invalidate", "test_solution_is_valid", "test_solution_contains",
                "test_solution_print", "test_solution_less_than", "test_solution_greater_than",
                "test_solution_equals", "test_create_random_valid_solution",
                "test_solution_mutate_swap_type2", "test_solution_mutate_add_remove_type1",
                "test_solution_mutate_genetic_algorithm", "test_solution_mutate_replace_type1",
                "test_solution_crossover_single_point", "get_taker",
                "test_create_tree_constructor1", "test_create_tree_constructor2",
                "test_tree_info")
  vapply(routines, function(r) length(formals(get(r, exports))), 1L, USE.NAMES = TRUE)
}

fuzz_hostile_names <- function() {
  c("null", "na", "na_integer", "na_real", "na_character", "na_complex", "nan", "inf",
    "minus_inf", "huge", "minus_huge", "int_max", "int_min", "beyond_int", "big", "minus_one",
    "minus_half", "zero", "one", "fraction", "tiny", "large_count", "empty_integer",
    "empty_double", "empty_character", "empty_logical", "empty_list", "string", "strings", "true", "triple", "long_nodes",
    "all_na", "list_mixed", "list_nested", "list_null", "list_strings", "list_negative",
    "list_huge", "data_frame_empty", "data_frame_no_rows", "data_frame_other", "matrix",
    "factor", "factor_depth", "closure", "builtin", "environment", "raw", "complex", "symbol",
    "formula", "tree_handle", "patient_handle", "stale_handle", "null_pointer",
    "context_missing", "context_short", "context_bad_matrix")
}

fuzz_describe <- function(call) {
  sprintf("#%d %s(%s)%s", call$id, call$routine,
          paste(sprintf("arg %d = %s", call$positions, call$values), collapse = ", "),
          if (identical(call$warn, 2L)) " with warn = 2" else "")
}

# Runs one batch in the current process, writing "CALL i" before and
# "DONE i" after each call to `log` (flushed, so a killed process names its
# call). Each call is limited to `seconds` of elapsed time: the long loops
# poll for interrupts, so a limit reached inside one ends the call with an R
# error instead of a hang.
fuzz_run_batch <- function(plan, log, seconds) {
  con <- file(log, open = "a")
  on.exit(close(con))
  say <- function(...) { writeLines(paste0(...), con); flush(con) }
  say("PID ", Sys.getpid())
  baseline <- fuzz_baseline()
  hostile <- fuzz_hostile()
  for (call in plan) {
    args <- baseline[[call$routine]]
    for (j in seq_along(call$positions)) {
      value <- hostile[call$values[[j]]]  # a one-element list keeps NULL in place
      args[call$positions[[j]]] <- value
    }
    say("CALL ", call$id)
    strict <- identical(call$warn, 2L)
    run <- function() utils::capture.output(
      do.call(get(call$routine, getNamespace("mirvane")), args), file = nullfile())
    outcome <- tryCatch({
      options(warn = if (strict) 2L else 0L)
      setTimeLimit(elapsed = seconds, transient = TRUE)
      if (strict) run()
      else withCallingHandlers(run(), warning = function(w) invokeRestart("muffleWarning"))
      "ok"
    }, error = function(e) {
      if (grepl("time limit", conditionMessage(e))) "time limit" else "error"
    }, interrupt = function(e) "interrupt", finally = {
      setTimeLimit()
      options(warn = 0L)
    })
    say("DONE ", call$id, " ", outcome)
  }
  say("END")
  invisible(NULL)
}

# Runs `plan` in child R processes of `batch` calls each, with mirvane from
# the first library of .libPaths(). A child whose log stops growing for
# `hang` seconds (two minutes at least to start R) is killed. Returns one row per call that killed or hung its
# process (the plan goes on after it in a new child); `setup` is R code the
# children run before their calls. The attribute
# "outcomes" counts the calls that returned, failed or reached the time limit.
fuzz_run <- function(plan, batch = 100L, seconds = 2, hang = 60, memory_mb = 4096,
                     helper = fuzz_helper_path(), setup = character(0)) {
  work <- tempfile("fuzz")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE))
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  limit <- ""
  if (under_asan()) {
    env <- c(env, ASAN_OPTIONS = paste0(Sys.getenv("ASAN_OPTIONS"), ":allocator_may_return_null=1",
                                        ":hard_rss_limit_mb=", memory_mb))
  } else {
    limit <- sprintf("ulimit -v %d && ", as.integer(memory_mb * 1024))
  }
  findings <- data.frame(call = character(0), outcome = character(0), stderr = character(0))
  remaining <- plan
  outcomes <- character(0)
  child <- 0L
  while (length(remaining) > 0) {
    child <- child + 1L
    chunk <- remaining[seq_len(min(batch, length(remaining)))]
    plan_file <- file.path(work, sprintf("plan-%d.rds", child))
    log <- file.path(work, sprintf("log-%d.txt", child))
    err <- file.path(work, sprintf("stderr-%d.txt", child))
    saveRDS(chunk, plan_file)
    script <- file.path(work, sprintf("child-%d.R", child))
    writeLines(c(
      sprintf("source(%s)", deparse(helper)),
      "suppressPackageStartupMessages(library(mirvane))",
      setup,
      sprintf("fuzz_run_batch(readRDS(%s), %s, %s)", deparse(plan_file), deparse(log),
              deparse(seconds))), script)
    p <- processx::process$new("sh", c("-c", sprintf("%sexec %s --vanilla %s", limit,
                                                     shQuote(rscript), shQuote(script))),
                               env = env, stdout = file.path(work, "stdout.txt"), stderr = err)
    size <- -1
    changed <- Sys.time()
    hung <- FALSE
    while (p$is_alive()) {
      now <- if (file.exists(log)) file.size(log) else 0
      if (now != size) {
        size <- now
        changed <- Sys.time()
      } else if (difftime(Sys.time(), changed, units = "secs") > if (size > 0) hang else max(hang, 120)) {
        p$kill()
        hung <- TRUE
        break
      }
      Sys.sleep(0.05)
    }
    p$wait()
    lines <- if (file.exists(log)) readLines(log) else character(0)
    done <- grep("^DONE ", lines, value = TRUE)
    outcomes <- c(outcomes, sub("^DONE [0-9]+ ", "", done))
    if ("END" %in% lines) {
      remaining <- remaining[-seq_along(chunk)]
      next
    }
    started <- as.integer(sub("^CALL ", "", grep("^CALL ", lines, value = TRUE)))
    if (length(started) == 0) {
      stop("a fuzz child failed before its first call:\n",
           paste(utils::tail(readLines(err), 20), collapse = "\n"))
    }
    culprit <- utils::tail(started, 1)
    call <- Filter(function(x) x$id == culprit, chunk)[[1]]
    outcome <- if (hung) sprintf("hung (no progress for %g s)", hang)
               else sprintf("killed the process (exit status %s)", p$get_exit_status())
    findings[nrow(findings) + 1L, ] <- list(fuzz_describe(call), outcome,
                                            paste(utils::tail(readLines(err), 15), collapse = "\n"))
    remaining <- Filter(function(x) x$id > culprit, remaining)
  }
  attr(findings, "outcomes") <- table(outcomes)
  findings
}

fuzz_helper_path <- function() {
  candidates <- c("helper-fuzz.R", file.path("tests", "testthat", "helper-fuzz.R"))
  found <- candidates[file.exists(candidates)]
  if (length(found) == 0) stop("helper-fuzz.R not found from ", getwd())
  normalizePath(found[[1]])
}
