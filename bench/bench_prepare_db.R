# Peak memory of prepare_patients() reading a long table from an SQLite file
# in chunks, against the size of the prepared table it returns, measured in a
# process that holds nothing else (so that the resident peak is the build's
# own, DBI and RSQLite used once before): R heap ("max used" of gc() above the start) and resident high-water
# mark above the start. ATC-like data, 10^6 admissions by default. Run from the
# package root after `make install-package`:
# Rscript bench/bench_prepare_db.R (BENCH_ROWS=1e6, BENCH_CHUNK=1e5;
# BENCH_LIBS=lib1:lib2 measures each build's library in turn on the same file).
libs <- strsplit(Sys.getenv("BENCH_LIBS", ".Rlib"), ":", fixed = TRUE)[[1]]
lib <- normalizePath(libs[1], mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))
source(file.path("bench", "atc_data.R"))
source(file.path("bench", "peak_memory.R"))
rows <- as.numeric(Sys.getenv("BENCH_ROWS", "1e6"))
chunk <- as.numeric(Sys.getenv("BENCH_CHUNK", "1e5"))
report <- function(...) cat(sprintf(...), "\n", sep = "")
stopifnot(requireNamespace("RSQLite", quietly = TRUE))

path <- Sys.getenv("BENCH_SQLITE")
if (!nzchar(path)) {
  # The parent: writes the file, then measures in a fresh process.
  path <- tempfile(fileext = ".sqlite")
  example <- atc_long_example(rows)
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  DBI::dbWriteTable(con, "drugs", example$long)
  DBI::dbExecute(con, "CREATE INDEX drugs_admission ON drugs (admission)")
  DBI::dbDisconnect(con)
  saveRDS(example$tree_df, tree_path <- tempfile(fileext = ".rds"))
  expected <- prepare_patients(example$long, example$tree_df, row = "admission", code = "code",
                               outcome_column = "target")
  saveRDS(expected[c("values", "offsets", "frame")], expected_path <- tempfile(fileext = ".rds"))
  report("load: %s", system("uptime", intern = TRUE))
  report("%g admissions, %d long lines, %d classes, chunks of %g lines", rows,
         nrow(example$long), nrow(example$tree_df), chunk)
  rm(example, expected)
  for (l in libs) {
    out <- system2(file.path(R.home("bin"), "Rscript"), "bench/bench_prepare_db.R", stdout = TRUE,
                   env = c(paste0("BENCH_SQLITE=", path), paste0("BENCH_TREE=", tree_path),
                           paste0("BENCH_EXPECTED=", expected_path), paste0("BENCH_CHUNK=", chunk),
                           paste0("BENCH_LIBS=", l)))
    cat(sprintf("[%s] %s", l, out), sep = "\n")
  }
  report("load: %s", system("uptime", intern = TRUE))
  unlink(c(path, tree_path, expected_path))
} else {
  tree_df <- readRDS(Sys.getenv("BENCH_TREE"))
  connect <- function() DBI::dbConnect(RSQLite::SQLite(), path)
  # DBI and RSQLite loaded and used once before the measure (as in a session
  # that uses them): their first use loads namespaces and compiles methods,
  # about 15 MB of R heap whatever the table.
  warm <- connect()
  invisible(DBI::dbGetQuery(warm, "SELECT * FROM drugs LIMIT 10"))
  DBI::dbDisconnect(warm)
  db <- peak(from_db <- prepare_patients(connect, tree_df, row = "admission", code = "code",
                                         outcome_column = "target", table = "drugs",
                                         chunk_size = chunk))
  prepared_mb <- as.numeric(object.size(from_db)) / 2^20
  expected <- readRDS(Sys.getenv("BENCH_EXPECTED"))
  stopifnot(identical(from_db$values, expected$values),
            identical(from_db$offsets, expected$offsets),
            identical(from_db$frame, expected$frame))
  report(paste0("prepare_patients() from SQLite: %.2f s; prepared table %.1f MB; R heap %.1f MB ",
                "above the start = %.2f x; resident peak %s"),
         db[["time"]], prepared_mb, db[["heap"]], db[["heap"]] / prepared_mb,
         format_resident(db, prepared_mb))
}
