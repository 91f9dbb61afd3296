# Builds the example drug-class tree shipped with mirvane and prints its structure.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) > 0) args[[1]] else ".Rlib")
.libPaths(c(lib, .libPaths()))
library(mirvane)

tree_file <- system.file("extdata", "example_tree.csv", package = "mirvane")
tree <- utils::read.csv(tree_file, stringsAsFactors = FALSE)
handle <- mirvane:::test_create_tree_constructor1(tree, "depth", NULL, "name")
info <- mirvane:::test_tree_info(handle)
cat(sprintf("Example tree: %d nodes, maximum depth %d\n", as.integer(info$n_nodes), info$max_depth))
indent <- strrep("  ", info$depth - 1L)
cat(sprintf("%3d %s%s (subtree ends at node %d)\n", seq_along(info$depth) - 1L, indent,
            info$name, info$upper_bound), sep = "")
