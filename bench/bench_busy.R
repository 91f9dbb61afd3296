# The default team against one thread while other processes keep every core
# busy: the sampler, the exact pair distribution and listed-combination
# scoring, each timed with options(mirvane.threads = 1) and with the default
# (0) on the same data. The rule: the default is at most 1.5 times slower.
# Run from the package root after `make install`: Rscript bench/bench_busy.R
# BENCH_HOGS (default: the number of cores) busy loops are started first and
# killed at the end, also on error or interrupt. BENCH_ROWS sets the table of
# the sampler and of the listed combinations (default 1e5), BENCH_PAIR_ROWS
# that of the pair distribution (default 5e5, where the pair count runs in
# parallel), BENCH_REPS the repetitions per timing (default 3; the median is
# reported). The listed combinations are also timed on a 20,000-row table,
# where each parallel block is short and waiting at its barrier costs most.
lib <- normalizePath(".Rlib", mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))
ns <- function(name) getFromNamespace(name, "mirvane")
compute_score <- ns("compute_score")
run_mcmc <- ns("run_mcmc")
size2 <- ns("mcmc_size_2_true_score_distribution")
source(file.path("bench", "atc_data.R"))

env_number <- function(name, default) as.numeric(Sys.getenv(name, as.character(default)))
n_hogs <- env_number("BENCH_HOGS", parallel::detectCores())
n_rows <- env_number("BENCH_ROWS", 1e5)
pair_rows <- env_number("BENCH_PAIR_ROWS", 5e5)
reps <- env_number("BENCH_REPS", 3)
report <- function(...) cat(sprintf(...), "\n", sep = "")
load_now <- function() system("cat /proc/loadavg", intern = TRUE)

# Each hog is a separate R process spinning in a loop; its pid is kept so that
# exactly these processes are killed.
start_hog <- function() {
  cmd <- sprintf("%s -e 'repeat {}' > /dev/null 2>&1 & echo $!",
                 shQuote(file.path(R.home("bin"), "Rscript")))
  as.integer(system(cmd, intern = TRUE))
}
hogs <- integer(0)
stop_hogs <- function() {
  for (pid in hogs) tools::pskill(pid)
  hogs <<- integer(0)
}

# Median elapsed seconds of `reps` calls with one thread and with the default
# team, taken in turn so that a change in the other load hits both alike; the
# results of the two teams must be identical.
timed_call <- function(threads, call) {
  old <- options(mirvane.threads = threads)
  on.exit(options(old))
  seconds <- system.time(value <- call())[["elapsed"]]
  list(seconds = seconds, value = value)
}

compare <- function(label, call) {
  times <- matrix(0, reps, 2)
  for (i in seq_len(reps)) {
    one <- timed_call(1L, call)
    default <- timed_call(0L, call)
    if (!identical(one$value, default$value)) stop(label, ": the result depends on the team.")
    times[i, ] <- c(one$seconds, default$seconds)
  }
  t_one <- stats::median(times[, 1])
  t_default <- stats::median(times[, 2])
  ratio <- t_default / t_one
  report("%-34s one thread %6.2f s, default %6.2f s, default/one %.2f%s", label, t_one,
         t_default, ratio, if (ratio > 1.5) "  ** above 1.5" else "")
  ratio
}

set.seed(1)
big <- atc_tree(c(14, 94, 267, 889, 6135))
small <- atc_tree(c(10, 40, 120, 250, 480))
df <- atc_table(big, n_rows)
small_df <- atc_table(big, 2e4)
pair_df <- atc_table(small, pair_rows)
big_tree <- data.frame(depth = big$depths)
small_tree <- data.frame(depth = small$depths)
closure_sizes <- vapply(pair_df$nodes, function(v) length(unique(unlist(small$ancestors[v + 1L]))), 1L)
listed_combos <- function(df) {
  lapply(sample.int(nrow(df), 2000, replace = TRUE), function(r) {
    closure <- unique(unlist(big$ancestors[df$nodes[[r]] + 1L]))
    as.integer(sample(closure, min(length(closure), sample(2:3, 1))) + 1L)  # 1-based
  })
}
combos <- listed_combos(df)
small_combos <- listed_combos(small_df)

report("cores %d, hogs %d; load before the hogs: %s", parallel::detectCores(), n_hogs, load_now())
report("sampler and listed combinations: %.0f rows; pairs: %.0f rows (%.2g pair visits)",
       n_rows, pair_rows, sum(closure_sizes * (closure_sizes - 1) / 2))
ratios <- tryCatch({
  hogs <- vapply(seq_len(n_hogs), function(i) start_hog(), 1L)
  Sys.sleep(2)
  report("load with the hogs: %s", load_now())
  r <- c(
    sampler = compare("sampler (run_mcmc, 20000 it)", function() {
      run_mcmc(df, "nodes", "target", big$depths, 20000, 1, 10, 2, 0.5, 5, 100,
               "hypergeometric", FALSE, 11L, 0, FALSE, NULL)
    }),
    pairs = compare("pair distribution", function() {
      size2(pair_df, "nodes", "target", small_tree, "depth", NULL, NULL, NULL, 5, 100,
            "hypergeometric")
    }),
    listed = compare(sprintf("listed combinations (%d)", length(combos)), function() {
      compute_score(combos, df, "nodes", "target", big_tree, "depth", NULL, NULL, NULL,
                    "hypergeometric")
    }),
    listed_small = compare("  the same on 20,000 rows", function() {
      compute_score(small_combos, small_df, "nodes", "target", big_tree, "depth", NULL, NULL,
                    NULL, "hypergeometric")
    }))
  report("load at the end: %s", load_now())
  r
}, finally = stop_hogs())
report("worst default/one ratio %.2f (%s)", max(ratios), names(which.max(ratios)))
