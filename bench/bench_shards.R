# Pair counts and interaction pairs over row shards against one process, on
# a 10^5-row ATC-like table kept in a SQLite file: the one-process call on
# the prepared table against pair_score_distribution(shards = k) and
# interaction_pairs(shards = k) with each worker reading its range of rows
# from the file, without and with permutations, under
# plan(sequential) and plan(multisession, workers = 2). Checks that every
# result is identical() to the one-process one. Run from the package root
# after `make install-package`: Rscript bench/bench_shards.R
# (BENCH_ROWS=1e5, BENCH_PERMUTATIONS=99, BENCH_SHARDS=2).
lib <- normalizePath(".Rlib", mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))
source(file.path("bench", "atc_data.R"))
rows <- as.numeric(Sys.getenv("BENCH_ROWS", "1e5"))
permutations <- as.numeric(Sys.getenv("BENCH_PERMUTATIONS", "99"))
shards <- as.integer(Sys.getenv("BENCH_SHARDS", "2"))
elapsed <- function(expr) system.time(expr)[["elapsed"]]
report <- function(...) cat(sprintf(...), "\n", sep = "")

example <- atc_long_example(rows)
tree_df <- example$tree_df
long <- example$long
rm(example)
file <- tempfile(fileext = ".sqlite")
con <- DBI::dbConnect(RSQLite::SQLite(), file)
DBI::dbWriteTable(con, "lines", long)
DBI::dbExecute(con, "CREATE INDEX lines_admission ON lines (admission)")
DBI::dbDisconnect(con)
connect <- function() DBI::dbConnect(RSQLite::SQLite(), file)
source_db <- patient_shards(connect, row = "admission", code = "code", outcome_column = "target",
                            table = "lines")
report("load: %s", system("uptime", intern = TRUE))
report("%g admissions, %d long lines, %d classes; %d shards, %g permutations", rows, nrow(long),
       nrow(tree_df), shards, permutations)

# One process: the table read from the same file once, then the calls.
t_read <- elapsed(prepared <- prepare_patients(connect, tree_df, row = "admission", code = "code",
                                               outcome_column = "target", table = "lines"))
t_one <- elapsed(one <- pair_score_distribution(prepared, tree_df))
t_one_perm <- elapsed(one_perm <- pair_score_distribution(prepared, tree_df,
                                                          permutations = permutations, seed = 1))
report("one process: read %.2f s, pairs %.2f s, %g permutations %.2f s", t_read, t_one,
       permutations, t_one_perm)
t_int <- elapsed(int <- interaction_pairs(prepared, tree_df))
t_int_perm <- elapsed(int_perm <- interaction_pairs(prepared, tree_df, permutations = permutations,
                                                    seed = 1))
report("one process: interaction pairs %.2f s, %g permutations %.2f s", t_int, permutations,
       t_int_perm)

same <- function(a, b) {
  fields <- setdiff(names(b), "significance")
  identical(a$significance, b$significance) && identical(unclass(a)[fields], unclass(b)[fields])
}
for (plan in c("sequential", "multisession")) {
  if (plan == "sequential") future::plan(future::sequential) else
    future::plan(future::multisession, workers = 2)
  t_sh <- elapsed(sh <- pair_score_distribution(source_db, tree_df, shards = shards))
  t_sh_perm <- elapsed(sh_perm <- pair_score_distribution(source_db, tree_df, shards = shards,
                                                          permutations = permutations, seed = 1))
  report("%s, %d shards read by the workers: pairs %.2f s (%.2f x read + pairs), %g permutations %.2f s (%.2f x read + test); identical: %s, %s",
         plan, shards, t_sh, t_sh / (t_read + t_one), permutations, t_sh_perm,
         t_sh_perm / (t_read + t_one_perm), same(sh, one), same(sh_perm, one_perm))
  # The result of a source keeps no table: compare all but the inputs.
  same_int <- function(a, b) identical(unclass(a)[names(b)], unclass(b)[names(b)])
  t_si <- elapsed(si <- interaction_pairs(source_db, tree_df, shards = shards))
  t_si_perm <- elapsed(si_perm <- interaction_pairs(source_db, tree_df, shards = shards,
                                                    permutations = permutations, seed = 1))
  report("%s, %d shards read by the workers: interaction pairs %.2f s (%.2f x read + pairs), %g permutations %.2f s (%.2f x read + test); identical: %s, %s",
         plan, shards, t_si, t_si / (t_read + t_int), permutations, t_si_perm,
         t_si_perm / (t_read + t_int_perm), same_int(si, int), same_int(si_perm, int_perm))
}
future::plan(future::sequential)
unlink(file)
