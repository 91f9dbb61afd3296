# Long engine runs stop on a time limit (as that R error) and on a user's
# interrupt (as an interrupt), and leave R ready for the next call.

skip_process_tests_under_asan()

# Many observed pairs, each scored by the Wilcoxon score. An infinite value
# makes the score rank each pair's takers among every patient (a pass over
# all patients per pair, where finite values count from the takers alone):
# the exact enumeration runs for minutes. (Count-based scores finish it in
# well under a second.)
wide_pairs_input <- function() {
  set.seed(19)
  n_nodes <- 1500L
  patients <- data.frame(outcome = c(Inf, rnorm(2999)), id = seq_len(3000))
  patients$nodes <- lapply(seq_len(nrow(patients)), function(i) sort(sample.int(n_nodes, 20) - 1L))
  list(patients = patients, tree = data.frame(depth = rep(1L, n_nodes)))
}

# The searches below would each run far longer than any test.
long_searches <- list(
  mcmc = quote(mcmc_search(drug_patients, drug_tree, cocktail_size = 2,
                           epochs = .Machine$integer.max, seed = 1)),
  ga = quote(ga_search(drug_patients, drug_tree, population_size = 10, elite_count = 2,
                       epochs = 1e9, seed = 1)),
  pairs = quote(pair_score_distribution(wide$patients, wide$tree, score_type = "wilcoxon",
                                        id_column = "id"))
)

test_that("an elapsed time limit ends each engine with its own error, and the next call works", {
  wide <- wide_pairs_input()
  for (name in names(long_searches)) {
    outcome <- local({
      on.exit(setTimeLimit(elapsed = Inf))
      tryCatch({
        setTimeLimit(elapsed = 1, transient = TRUE)
        eval(long_searches[[name]])
        "finished"
      }, error = function(e) conditionMessage(e),
         interrupt = function(i) "interrupt")
    })
    expect_match(outcome, "reached elapsed time limit", info = name)
    again <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 200, seed = 1)
    expect_equal(again$statistics$total_iterations, 200, info = name)
  }
})

test_that("a user's interrupt reaches each engine as an interrupt and R carries on", {
  skip_on_os("windows")
  dir <- tempfile("interrupts")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  marker <- function(what) file.path(dir, what)
  script <- file.path(dir, "child.R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(mirvane))",
    sprintf("dir <- %s", deparse(dir)),
    sprintf("wide_pairs_input <- %s", paste(deparse(wide_pairs_input), collapse = "\n")),
    "wide <- wide_pairs_input()",
    sprintf("long_searches <- %s", paste(deparse(lapply(long_searches, deparse1)), collapse = "")),
    "writeLines(as.character(Sys.getpid()), file.path(dir, 'pid'))",
    "for (name in names(long_searches)) {",
    "  writeLines('', file.path(dir, paste0('start_', name)))",
    "  got <- tryCatch({ eval(str2lang(long_searches[[name]])); 'finished' },",
    "                  interrupt = function(i) 'interrupt', error = function(e) 'error')",
    "  fit <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 100, seed = 1)",
    "  writeLines(paste(got, fit$statistics$total_iterations), file.path(dir, paste0('done_', name)))",
    "}"), script)
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE,
          stdout = marker("out"), stderr = marker("err"))

  wait_for <- function(path, seconds = 60) {
    deadline <- Sys.time() + seconds
    while (!file.exists(path) && Sys.time() < deadline) Sys.sleep(0.05)
    file.exists(path)
  }
  expect_true(wait_for(marker("pid")), info = paste(readLines(marker("err")), collapse = "\n"))
  pid <- as.integer(readLines(marker("pid")))
  on.exit(if (!file.exists(marker("done_pairs"))) tools::pskill(pid, tools::SIGKILL),
          add = TRUE, after = FALSE)
  for (name in names(long_searches)) {
    expect_true(wait_for(marker(paste0("start_", name))), info = name)
    Sys.sleep(0.5)  # well inside the native loop
    tools::pskill(pid, tools::SIGINT)
    expect_true(wait_for(marker(paste0("done_", name)), 20), info = name)
    expect_identical(readLines(marker(paste0("done_", name))), "interrupt 100", info = name)
  }
})

test_that("a short sampler run survives gctorture and keeps its seed", {
  pd <- data.frame(y = c(1L, 0L, 1L))
  pd$nodes <- list(c(0L, 2L), 1L, c(1L, 2L))
  gctorture(TRUE)
  fit <- mirvane:::run_mcmc(pd, "nodes", "y", c(1L, 2L, 1L), 3, 1, 2, 2, 0.5, 0, 10,
                            "hypergeometric", FALSE, 7L, 0, TRUE, NULL)
  gctorture(FALSE)
  expect_identical(fit$statistics$seed, 7L)
  expect_equal(fit$statistics$total_iterations, 3)
  expect_equal(nrow(fit$trace), 3)
})
