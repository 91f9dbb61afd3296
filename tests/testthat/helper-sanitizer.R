# TRUE when this R runs with AddressSanitizer's runtime preloaded (make
# sanitize): its shadow memory reserves terabytes of address space, so a
# child process cannot be started under `ulimit -v`.
under_asan <- function() {
  nzchar(Sys.getenv("MIRVANE_SANITIZER")) || grepl("libasan", Sys.getenv("LD_PRELOAD"))
}

# For tests that limit a child's address space with `ulimit -v`.
skip_under_asan <- function() {
  if (under_asan()) {
    testthat::skip("needs `ulimit -v`, which AddressSanitizer's shadow memory rules out")
  }
}

# For files whose tests start R worker or child processes and wait on them
# (future plans, interrupts sent to a child): under the sanitizer each child
# pays the instrumented start-up, and these tests exercise R-level machinery
# that the plain suite covers; the native code they reach is covered there too.
skip_process_tests_under_asan <- function() {
  if (under_asan()) {
    testthat::skip("starts R worker processes; run by the plain suite, not under the sanitizer")
  }
}
