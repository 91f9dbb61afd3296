# The example analysis: an MCMC search, the exact pair test with
# permutation p-values and a genetic algorithm with fixed seeds on the data
# shipped with mirvane. Prints the best signals by name and writes plots to
# demo-output/.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) > 0) args[[1]] else ".Rlib")
.libPaths(c(lib, .libPaths()))
library(mirvane)
options(width = 160)

planted <- "Opioids + Benzodiazepine derivatives"
cat(sprintf("Example data: %d patient rows, %d drug classes; planted pair: %s\n\n",
            nrow(drug_patients), nrow(drug_tree), planted))

fit <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 20000, temperature = 5,
                   burn_in = 2000, trace = TRUE, seed = 42)
print(fit)
top <- summary(fit, n = 5)
# The relative risk with its 95% confidence interval, as one column.
risk <- function(t) {
  sprintf("%.2f (%.2f-%.2f)", t$relative_risk, t$rr_lower, t$rr_upper)
}
cat("\nTop signals found by the MCMC search (relatives: the same signal at other tree levels):\n")
shown <- top[, c("rank", "combination", "codes", "score", "takers", "relatives")]
shown$score <- round(shown$score, 2)
shown$relative_risk <- risk(top)
print(shown, row.names = FALSE, right = FALSE)

# Family-wise p-values: every observed pair scored again on 99 permutations
# of the outcome (counted in native code, a second or so).
tested <- pair_score_distribution(drug_patients, drug_tree, permutations = 99, seed = 42)
cat("\nExact pair test, 99 permutations of the outcome:\n")
pairs <- summary(tested, n = 5)
shown <- pairs[, c("rank", "combination", "score", "takers", "p_adjusted", "p_stepdown")]
shown$score <- round(shown$score, 2)
shown$relative_risk <- risk(pairs)
print(shown, row.names = FALSE, right = FALSE)

ga <- ga_search(drug_patients, drug_tree, population_size = 100, epochs = 200, seed = 42)
cat("\n")
print(ga)
cat("\nTop signals of the genetic algorithm's final population:\n")
shown <- summary(ga, n = 5)[, c("rank", "combination", "codes", "score", "takers", "relatives")]
shown$score <- round(shown$score, 2)
print(shown, row.names = FALSE, right = FALSE)

dir.create("demo-output", showWarnings = FALSE)
grDevices::png("demo-output/mcmc-scores.png", width = 900, height = 600)
plot(fit)
invisible(grDevices::dev.off())
grDevices::png("demo-output/ga-scores.png", width = 900, height = 600)
plot(ga)
invisible(grDevices::dev.off())

rank_mcmc <- match(planted, top$combination)
grDevices::png("demo-output/pair-test.png", width = 900, height = 600)
plot(tested)
invisible(grDevices::dev.off())
rank_ga <- match(planted, summary(ga, n = 10)$combination)
cat(sprintf("\nPlanted pair: rank %s in the MCMC search, rank %s in the genetic algorithm.\n",
            if (is.na(rank_mcmc)) "not in the top 5" else rank_mcmc,
            if (is.na(rank_ga)) "not in the top 10" else rank_ga))
cat(paste0("Plots written to demo-output/mcmc-scores.png, demo-output/pair-test.png and ",
           "demo-output/ga-scores.png\n"))
