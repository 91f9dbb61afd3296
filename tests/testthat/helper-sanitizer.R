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
