# Type-1 proposals drawn from the rows against uniform ones, on the planted
# pair and triple tables of bench_planted.R (its table builders are reused,
# not copied): whether mcmc_search ranks the planted combination first, how
# many type-1 proposals some row takes, and the wall time. Run from the
# package root after `make install`:
#   Rscript bench/bench_proposal.R
# BENCH_ROWS (default 1e5), BENCH_SEEDS (default 5), BENCH_SIZES ("2 3") and
# BENCH_EPOCHS (default 10000) choose the runs.
lib <- normalizePath(".Rlib", mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))

# The function definitions of bench_planted.R (table builders, env_numbers),
# without running its loop.
for (e in parse("bench/bench_planted.R")) {
  if (is.call(e) && identical(e[[1]], as.name("<-")) && is.call(e[[3]]) &&
      identical(e[[3]][[1]], as.name("function"))) eval(e)
}

n_rows <- env_numbers("BENCH_ROWS", "1e5")
seeds <- seq_len(env_numbers("BENCH_SEEDS", "5"))
sizes <- env_numbers("BENCH_SIZES", "2 3")
epochs <- env_numbers("BENCH_EPOCHS", "10000")

results <- list()
for (rows in n_rows) for (size in sizes) for (seed in seeds) {
  set.seed(1000 * size + seed)
  tree <- planted_tree()
  combo <- level4(tree, size)
  df <- planted_table(tree, rows, list(combo))
  for (proposal in c("uniform", "data")) {
    t <- system.time(fit <- suppressWarnings(suppressMessages(
      mcmc_search(df, tree, cocktail_size = size, epochs = epochs, seed = seed,
                  temperature = "auto", proposal = proposal))))[["elapsed"]]
    top <- summary(fit, n = 1)
    hit <- nrow(top) > 0 && setequal(top$nodes[[1]], combo)
    s <- fit$statistics
    results[[length(results) + 1L]] <- data.frame(
      rows = rows, size = size, seed = seed, proposal = proposal, recovered = hit,
      best_score = top$score[1], type1_taken = s$type1_in_population / s$type1_moves,
      seconds = t)
    cat(sprintf("rows %g size %d seed %d %-7s recovered %-5s score %8.2f type-1 taken %6.4f %6.1f s\n",
                rows, size, seed, proposal, hit, top$score[1],
                s$type1_in_population / s$type1_moves, t))
  }
}
res <- do.call(rbind, results)
cat("\nRecall (planted combination ranked first), share of type-1 proposals taken, seconds:\n")
print(aggregate(cbind(recovered, type1_taken, seconds) ~ rows + size + proposal, res, mean))
cat("\nload:", system("uptime", intern = TRUE), "\n")
