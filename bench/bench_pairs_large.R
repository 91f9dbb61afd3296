# The exact size-2 distribution on large ATC-like tables against the Matrix
# peer (crossprod of the rows x nodes 0/1 matrix and of its event rows, phyper
# on the observed pairs). Each side runs in its own Rscript process, so peak
# memory (VmHWM) is measured per side; the sides must give the same pairs and
# scores. Needs the whole machine: at 10^6 rows the peer takes several GB.
# Run from the package root after `make install`:
#   Rscript bench/bench_pairs_large.R            # 10^6 rows on ~7,400 classes, then
#                                                # 20,000 rows on ~900 classes
#   BENCH_CASES="2e4:small 1e5:big" Rscript bench/bench_pairs_large.R
# A case is rows:tree, tree "big" (~7,400 classes) or "small" (~900).
# Internally the script calls itself as
#   Rscript bench/bench_pairs_large.R side <side> <data.rds> <out.rds>
# with side "distribution" (the whole exact-distribution call), "pairs"
# (mirvane's observed pairs with their scores, for the check) or "peer".
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(".Rlib", mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
source(file.path("bench", "atc_data.R"))
source(file.path("bench", "matrix_peer.R"))
# Distribution settings shared by both sides: bins of width 0.1 up to 1000.
max_score <- 1000
bins <- 10001

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(".*:", "", line)), " +")[[1]][1])
}

score_bins <- function(score) {
  tabulate(ifelse(score < max_score, pmin(floor(10 * score), bins - 1), bins - 1) + 1, bins)
}

run_side <- function(side, data_file, out_file) {
  suppressPackageStartupMessages({
    library(mirvane)
    library(Matrix)
  })
  input <- readRDS(data_file)
  df <- input$df
  tree_df <- data.frame(depth = input$tree$depths)
  invisible(gc())
  rss_before <- status_kb("VmRSS")
  # Reset the peak so VmHWM shows this side's work on top of the loaded data.
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
  value <- NULL
  # BENCH_REPS (default 1) runs the side again and keeps the median time.
  reps <- if (side == "pairs") 1L else as.integer(Sys.getenv("BENCH_REPS", "1"))
  seconds <- median(replicate(reps, system.time({
    if (side == "distribution") {
      res <- getFromNamespace("mcmc_size_2_true_score_distribution", "mirvane")(
        df, "nodes", "target", tree_df, "depth", NULL, NULL, NULL, 0, max_score,
        "hypergeometric")
      value <<- list(n_pairs = res$statistics$total_iterations,
                    distribution = res$score_distribution)
    } else if (side == "pairs") {
      p <- getFromNamespace("index_pair_counts", "mirvane")(df, "nodes", "target", tree_df,
                                                            "depth", NULL, NULL, NULL, 0L)
      p$score <- peer_hypergeometric(p$events, p$takers, sum(df$target != 0), nrow(df))
      value <<- p
    } else if (side == "peer") {
      p <- peer_pairs(df, input$tree)
      value <<- list(pairs = p, distribution = score_bins(p$score))
    } else {
      stop("unknown side ", side)
    }
  })[["elapsed"]]))
  saveRDS(list(seconds = seconds, rss_before_kb = rss_before, hwm_kb = status_kb("VmHWM"),
               value = value), out_file)
}

if (length(args) >= 1 && args[[1]] == "side") {
  run_side(args[[2]], args[[3]], args[[4]])
  quit(save = "no")
}

report <- function(...) cat(sprintf(...), "\n", sep = "")
side <- function(name, data_file) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("bench/bench_pairs_large.R", "side", name, data_file, out))
  if (status != 0 || !file.exists(out)) stop("the ", name, " side failed")
  on.exit(unlink(out))
  readRDS(out)
}
mb <- function(kb) kb / 1024

cases <- strsplit(strsplit(Sys.getenv("BENCH_CASES", "1e6:big 2e4:small"), " ")[[1]], ":")
shapes <- list(big = c(14, 94, 267, 889, 6135), small = c(10, 40, 120, 250, 480))
report("load: %s", system("uptime", intern = TRUE))
for (case in cases) {
  n_rows <- as.numeric(case[[1]])
  set.seed(1)
  tree <- atc_tree(shapes[[case[[2]]]])
  data_file <- tempfile(fileext = ".rds")
  saveRDS(list(df = atc_table(tree, n_rows), tree = tree), data_file)
  invisible(gc())
  report("\n== %.0f rows, %d classes", n_rows, length(tree$depths))
  dist <- side("distribution", data_file)
  mine <- side("pairs", data_file)
  peer <- side("peer", data_file)
  unlink(data_file)

  got <- mine$value
  ref <- peer$value$pairs
  stopifnot(nrow(got) == nrow(ref), all(got$first == ref$first), all(got$second == ref$second),
            all(got$takers == ref$takers), all(got$events == ref$events),
            isTRUE(all.equal(got$score, ref$score, tolerance = 1e-12)),
            dist$value$n_pairs == nrow(ref),
            all(dist$value$distribution == peer$value$distribution))
  report("%d observed pairs; the sides agree on pairs, counts, scores and the distribution",
         nrow(ref))
  line <- function(label, x) {
    report("%-38s %8.3f s, peak %8.1f MB (%8.1f MB above the loaded data)", label, x$seconds,
           mb(x$hwm_kb), mb(x$hwm_kb - x$rss_before_kb))
  }
  line("mirvane exact distribution (whole call)", dist)
  line("mirvane pairs + phyper in R", mine)
  line("Matrix peer: crossprod + phyper", peer)
  report("peer/mirvane: time %.1fx, memory above the data %.1fx",
         peer$seconds / dist$seconds,
         (peer$hwm_kb - peer$rss_before_kb) / max(1, dist$hwm_kb - dist$rss_before_kb))
}
report("load: %s", system("uptime", intern = TRUE))
