# The example analysis: an MCMC search and a genetic algorithm with fixed
# seeds on the data shipped with mirvane. Prints the best combinations by
# name and writes plots to demo-output/.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) > 0) args[[1]] else ".Rlib")
.libPaths(c(lib, .libPaths()))
library(mirvane)

planted <- "Opioids + Benzodiazepine derivatives"
cat(sprintf("Example data: %d patient rows, %d drug classes; planted pair: %s\n\n",
            nrow(drug_patients), nrow(drug_tree), planted))

fit <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2, epochs = 20000, temperature = 5,
                   burn_in = 2000, trace = TRUE, seed = 42)
print(fit)
top <- summary(fit, n = 10)
cat("\nTop pairs found by the MCMC search:\n")
shown <- top[, c("rank", "combination", "score", "takers", "reference_tail")]
shown$score <- round(shown$score, 2)
shown$reference_tail <- signif(shown$reference_tail, 2)
print(shown, row.names = FALSE)

ga <- ga_search(drug_patients, drug_tree, population_size = 100, epochs = 200, seed = 42)
cat("\n")
print(ga)
cat("\nTop combinations of the genetic algorithm's final population:\n")
shown <- summary(ga, n = 5)[, c("rank", "combination", "score", "takers")]
shown$score <- round(shown$score, 2)
print(shown, row.names = FALSE)

dir.create("demo-output", showWarnings = FALSE)
grDevices::png("demo-output/mcmc-scores.png", width = 900, height = 600)
plot(fit)
invisible(grDevices::dev.off())
grDevices::png("demo-output/ga-scores.png", width = 900, height = 600)
plot(ga)
invisible(grDevices::dev.off())

rank_mcmc <- match(planted, top$combination)
rank_ga <- match(planted, summary(ga, n = 10)$combination)
cat(sprintf("\nPlanted pair: rank %s in the MCMC search, rank %s in the genetic algorithm.\n",
            if (is.na(rank_mcmc)) "not in the top 10" else rank_mcmc,
            if (is.na(rank_ga)) "not in the top 10" else rank_ga))
cat("Plots written to demo-output/mcmc-scores.png and demo-output/ga-scores.png\n")
