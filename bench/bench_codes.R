# Time codes_to_nodes() on 50,000 rows of comma-separated codes drawn from the
# example tree. Run by hand: Rscript bench/bench_codes.R [.Rlib]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(if (length(args) > 0) args[[1]] else ".Rlib", .libPaths()))
suppressPackageStartupMessages(library(mirvane))
set.seed(1)
codes <- drug_tree$code[drug_tree$depth == max(drug_tree$depth)]
rows <- vapply(seq_len(50000), function(i) {
  paste(sample(codes, 1 + rpois(1, 2)), collapse = ",")
}, character(1))
times <- replicate(3, system.time(nodes <- codes_to_nodes(rows, drug_tree))[["elapsed"]])
cat(sprintf("codes_to_nodes, 50000 rows: median %.3f s over 3 runs\n", median(times)))
