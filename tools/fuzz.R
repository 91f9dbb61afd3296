# The long fuzz plan (make fuzz): Rscript tools/fuzz.R LIB [CALLS] [SEED]
# Prints how the calls ended and every call that killed or hung its process;
# exits with status 1 if there was one.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) > 0) args[[1]] else ".Rlib")
calls <- if (length(args) > 1) as.integer(args[[2]]) else 3000L
seed <- if (length(args) > 2) as.integer(args[[3]]) else 1L
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mirvane))
for (helper in c("helper-sanitizer.R", "helper-fuzz.R")) source(file.path("tests", "testthat", helper))
started <- Sys.time()
found <- fuzz_run(fuzz_plan(calls, seed), batch = 250L)
cat(sprintf("fuzz: %d calls (seed %d) in %.0f s\n", calls, seed,
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
print(attr(found, "outcomes"))
for (i in seq_len(nrow(found))) {
  cat("\n", found$call[i], "\n  ", found$outcome[i], "\n", found$stderr[i], "\n", sep = "")
}
cat(sprintf("fuzz: %d calls killed or hung their process\n", nrow(found)))
quit(status = if (nrow(found) > 0) 1L else 0L)
