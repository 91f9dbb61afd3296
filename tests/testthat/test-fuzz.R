# Hostile arguments to every registered routine, in child processes.

fuzz_report <- function(found) {
  paste(sprintf("%s\n  %s\n%s", found$call, found$outcome, found$stderr), collapse = "\n\n")
}

test_that("the fuzz runner names a call that kills or hangs its process and goes on", {
  skip_if_not_installed("processx")
  plan <- list(list(id = 1L, routine = "test_tree_info", positions = 1L, values = "null"),
               list(id = 2L, routine = "test_solution_size", positions = 1L, values = "zero"),
               list(id = 3L, routine = "test_tree_info", positions = 1L, values = "tree_handle"))
  # test_tree_info kills its process; test_solution_size hangs once the time
  # limit is lifted (an R loop is the stand-in for native code that never polls).
  setup <- c(
    'utils::assignInNamespace("test_tree_info", function(tree) tools::pskill(Sys.getpid(), tools::SIGKILL), "mirvane")',
    'utils::assignInNamespace("test_solution_size", function(solution) { setTimeLimit(); repeat {} }, "mirvane")')
  found <- fuzz_run(plan, batch = 3L, hang = 3, setup = setup)
  expect_identical(found$call, c("#1 test_tree_info(arg 1 = null)",
                                 "#2 test_solution_size(arg 1 = zero)",
                                 "#3 test_tree_info(arg 1 = tree_handle)"))
  expect_identical(found$outcome, c("killed the process (exit status -9)",
                                    "hung (no progress for 3 s)",
                                    "killed the process (exit status -9)"))
})

test_that("hostile arguments to every routine give R errors, never a crash or a hang", {
  skip_if_not_installed("processx")
  shapes <- fuzz_baseline_shapes()
  expect_length(shapes, 45L)
  # The baseline calls are valid, so a failure in the plan comes from its hostile values.
  baseline <- fuzz_baseline()
  for (routine in names(shapes)) {
    expect_length(baseline[[routine]], shapes[[routine]])
    expect_no_error(utils::capture.output(do.call(get(routine, getNamespace("mirvane")),
                                                  baseline[[routine]])))
  }
  # Every routine three times; `make fuzz` runs a long plan.
  found <- fuzz_run(fuzz_plan(3L * length(shapes), seed = 20261216L), batch = 200L)
  expect(nrow(found) == 0L, fuzz_report(found))
  expect_gt(sum(attr(found, "outcomes")), 100)
})

test_that("a long genetic algorithm run ends at a time limit instead of hanging", {
  skip_if_not_installed("processx")
  # Found by the fuzz plan: 123456789 generations could not be stopped.
  plan <- list(list(id = 1L, routine = "run_genetic_algorithm", positions = 7L,
                    values = "large_count", warn = 0L))
  found <- fuzz_run(plan, seconds = 1, hang = 30)
  expect(nrow(found) == 0L, fuzz_report(found))
  expect_identical(names(attr(found, "outcomes")), "time limit")
})
