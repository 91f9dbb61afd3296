# Progress: the native text bar behind the host seam, and progressr steps of
# the R-level loops.

test_that("the native progress bar is drawn only when switched on", {
  # capture.output() splits at newlines only, so each bar is one line whose
  # redraws are separated by carriage returns.
  bar <- function(option, verbose, total = 10, steps = 4) {
    old <- options(mirvane.progress = option)
    on.exit(options(old))
    utils::capture.output(mirvane:::host_progress_preview(total, steps, verbose))
  }
  shown <- bar(TRUE, FALSE)
  expect_length(shown, 1)
  expect_equal(strsplit(shown, "\r")[[1]][-1],
               sprintf("  |%s%s| %s", strrep("=", c(10, 20, 30, 40)),
                       strrep(" ", c(30, 20, 10, 0)), c(" 25%", " 50%", " 75%", "100%")))
  expect_length(bar(FALSE, TRUE), 0)
  # Without the option, tests stay quiet even for a verbose call.
  expect_length(bar(NULL, TRUE), 0)
  # Many small steps redraw only when the whole percentage changes: 0% to 100%.
  many <- bar(TRUE, FALSE, total = 1, steps = 1000)
  expect_equal(lengths(regmatches(many, gregexpr("\r", many))), 101)
  expect_error(mirvane:::host_progress_preview(0, 4, FALSE), "total must be a positive number")
})

test_that("chains, runs and outcomes report one progressr step each", {
  # (Their native loops report too, under messages of their own, left out here.)
  # progressr signals nothing in a non-interactive session unless enabled.
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  steps <- character(0)
  count <- function(expr) {
    steps <<- character(0)
    withCallingHandlers(expr, progression = function(p) {
      if (identical(p$type, "update") && length(p$message) > 0 &&
          !grepl("pairs counted", p$message, fixed = TRUE)) {
        steps <<- c(steps, p$message)
      }
    })
    steps
  }
  expect_setequal(count(mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 50,
                                    chains = 2, seed = 1)), c("chain 1", "chain 2"))
  patients <- drug_patients
  patients$other <- rev(patients$outcome)
  expect_setequal(count(scan_outcomes(patients, drug_tree, c("outcome", "other"), n = 1)),
                  c("outcome outcome", "outcome other"))
})

test_that("native pair counts and permutations report whole loops to progressr", {
  old <- options(progressr.enable = TRUE, mirvane.progress = TRUE)
  on.exit(options(old))
  # Each native loop reports up to 100 steps, and the text bar stays off
  # while progressr takes the reports.
  steps <- function(expr) {
    amounts <- list()
    printed <- utils::capture.output(invisible(withCallingHandlers(expr, progression = function(p) {
      if (identical(p$type, "update")) {
        amounts[[p$message]] <<- c(amounts[[p$message]], p$amount)
      }
    })))
    expect_length(printed, 0)
    vapply(amounts, sum, numeric(1))
  }
  prepared <- prepare_patients(drug_patients, drug_tree)
  cases <- list(
    list(call = quote(pair_score_distribution(drug_patients, drug_tree)),
         want = c("pairs counted" = 100)),
    list(call = quote(pair_score_distribution(prepared, drug_tree, permutations = 9, seed = 1)),
         want = c("pairs counted, then permuted" = 200)),
    list(call = quote(interaction_pairs(drug_patients, drug_tree, permutations = 9, seed = 1)),
         want = c("interaction pairs counted, then permuted" = 200)))
  for (case in cases) {
    got <- steps(eval(case$call))
    expect_equal(got[order(names(got))], case$want[order(names(case$want))],
                 info = deparse(case$call))
  }
})
