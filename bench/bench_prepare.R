# Prepared tables on ATC-like data: long table to prepared table against
# patients_from_long() (time and peak memory above the long table), the same
# from an SQLite file streamed in chunks (peak against the prepared table), and
# second calls on a prepared table against the same calls on the plain data
# frame. Run from the package root after `make install-package`:
# Rscript bench/bench_prepare.R (BENCH_ROWS=1e6).
lib <- normalizePath(".Rlib", mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))
source(file.path("bench", "atc_data.R"))
source(file.path("bench", "peak_memory.R"))
rows <- as.numeric(Sys.getenv("BENCH_ROWS", "1e6"))
report <- function(...) cat(sprintf(...), "\n", sep = "")

example <- atc_long_example(rows)
tree <- example$tree
tree_df <- example$tree_df
wide <- example$wide
long <- example$long
rm(example)
long_mb <- as.numeric(object.size(long)) / 2^20
report("load: %s", system("uptime", intern = TRUE))
report("%g admissions, %d long lines, %d classes; long table %.0f MB", rows, nrow(long),
       nrow(tree_df), long_mb)

old <- peak(from_long <- patients_from_long(long, "admission", "code", tree_df, outcome_column = "target"))
new <- peak(prepared <- prepare_patients(long, tree_df, row = "admission", code = "code",
                                         outcome_column = "target"))
prepared_mb <- as.numeric(object.size(prepared)) / 2^20
report(paste0("patients_from_long(): %.2f s (R heap %.0f MB above); prepare_patients(): %.2f s ",
              "(R heap %.0f MB above = %.2f x the long table; resident peak %s); ratio %.1f; ",
              "prepared table %.0f MB"),
       old[["time"]], old[["heap"]], new[["time"]], new[["heap"]], new[["heap"]] / long_mb,
       format_resident(new, long_mb), old[["time"]] / new[["time"]], prepared_mb)
rm(from_long)

if (requireNamespace("RSQLite", quietly = TRUE)) {
  path <- tempfile(fileext = ".sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  DBI::dbWriteTable(con, "drugs", long)
  DBI::dbExecute(con, "CREATE INDEX drugs_admission ON drugs (admission)")
  DBI::dbDisconnect(con)
  connect <- function() DBI::dbConnect(RSQLite::SQLite(), path)
  db <- peak(from_db <- prepare_patients(connect, tree_df, row = "admission", code = "code",
                                         outcome_column = "target", table = "drugs"))
  stopifnot(identical(from_db$values, prepared$values), identical(from_db$offsets, prepared$offsets))
  report("prepare_patients() from SQLite: %.2f s, R heap %.0f MB above = %.2f x the prepared table (resident peak %s)",
         db[["time"]], db[["heap"]], db[["heap"]] / prepared_mb, format_resident(db, prepared_mb))
  rm(from_db)
  unlink(path)
}

# Listed combinations: pairs drawn from rows' closures.
combos <- lapply(sample.int(rows, 200), function(r) {
  closure <- unique(unlist(tree$ancestors[wide$nodes[[r]] + 1L]))
  as.integer(sample(closure, min(2, length(closure))))
})
first <- elapsed(invisible(score_combinations(combos, prepared, tree_df, outcome_column = "target")))
t_plain <- elapsed(a <- score_combinations(combos, wide, tree_df, outcome_column = "target"))
t_prep <- elapsed(b <- score_combinations(combos, prepared, tree_df, outcome_column = "target"))
stopifnot(identical(a, b))
report("score_combinations(200 pairs): first call on the prepared table %.2f s; second call: data frame %.2f s, prepared %.3f s, ratio %.1f",
       first, t_plain, t_prep, t_plain / t_prep)
invisible(pair_score_distribution(prepared, tree_df, outcome_column = "target"))
t_plain <- elapsed(a <- pair_score_distribution(wide, tree_df, outcome_column = "target"))
t_prep <- elapsed(b <- pair_score_distribution(prepared, tree_df, outcome_column = "target"))
report("pair_score_distribution(), second call: data frame %.2f s, prepared %.2f s, ratio %.2f",
       t_plain, t_prep, t_plain / t_prep)
# Where a second call's time goes: the prepared path decodes nothing and
# builds no index; what is left is the pair count itself.
builds <- mirvane:::row_index_builds()
t_counts <- elapsed(pat_counts <- pair_score_distribution(prepared, tree_df, outcome_column = "target"))
report("pair_score_distribution() on the prepared table: %.2f s, index builds during the call: %g",
       t_counts, mirvane:::row_index_builds() - builds)
report("load: %s", system("uptime", intern = TRUE))
