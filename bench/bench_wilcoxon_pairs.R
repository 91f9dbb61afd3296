# Exact pair distribution of a continuous outcome ("wilcoxon") on a long
# table: ATC-like five-level tree, BENCH_ROWS rows (default 5e4) of patients
# with several rows each, a QT-like outcome. Prints the number of observed
# pairs and the wall time. Run from the package root after `make install`:
#   Rscript bench/bench_wilcoxon_pairs.R
# BENCH_LIB names another library to load mirvane from (to time an older
# build on the same table); BENCH_OUT saves the result (RDS) for comparison.
lib <- Sys.getenv("BENCH_LIB", normalizePath(".Rlib", mustWork = FALSE))
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))
source("bench/atc_data.R")

n_rows <- as.numeric(Sys.getenv("BENCH_ROWS", "5e4"))
set.seed(27)
tree <- atc_tree(c(14, 90, 300, 900, 2000))
patients <- atc_table(tree, n_rows)
patients$patient_id <- sample.int(round(n_rows / 2.5), n_rows, replace = TRUE)
patients$qt <- round(rnorm(n_rows, 0, 15), 1)
depths <- tree$depths
cat(sprintf("%d rows, %d patients, %d classes; load %s\n", n_rows,
            length(unique(patients$patient_id)), length(depths),
            paste(round(unname(parallel::detectCores()), 0), "cores,",
                  trimws(sub(".*load average:", "", system("uptime", intern = TRUE))))))
time <- system.time(res <- pair_score_distribution(patients, depths, score_type = "wilcoxon",
                                                   outcome_column = "qt",
                                                   id_column = "patient_id"))
cat(sprintf("observed pairs %.0f, elapsed %.2f s\n", res$statistics$total_iterations,
            time[["elapsed"]]))
out <- Sys.getenv("BENCH_OUT")
if (nzchar(out)) saveRDS(res, out)
