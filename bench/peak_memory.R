# Timing and peak memory of one expression, shared by the benchmarks.
elapsed <- function(expr) system.time(expr)[["elapsed"]]

# A field of /proc/self/status in MB (NA off Linux).
status_mb <- function(field) {
  s <- tryCatch(readLines("/proc/self/status"), error = function(e) character(0))
  line <- s[startsWith(s, paste0(field, ":"))]
  if (length(line) == 0) return(NA_real_)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line)) / 1024
}

# Resets the resident high-water mark (Linux: /proc/self/clear_refs), TRUE when it could.
reset_resident_peak <- function() {
  isTRUE(tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE))
}

# Seconds, the R heap's peak above its level before ("max used" of gc()), and
# the process's resident peak above its resident size before (VmHWM after a
# reset; NA when it cannot be reset). Native memory shows only in the second.
peak <- function(expr) {
  gc(reset = TRUE, full = TRUE)
  before <- sum(gc()[, 2])
  resident <- if (reset_resident_peak()) status_mb("VmRSS") else NA_real_
  t <- elapsed(expr)
  used <- gc()
  c(time = t, heap = sum(used[, ncol(used)]) - before, resident = status_mb("VmHWM") - resident,
    resident_now = status_mb("VmRSS"))
}

format_resident <- function(p, reference_mb) {
  if (is.na(p[["resident"]])) return("not measured")
  sprintf("%.0f MB above = %.2f x", p[["resident"]], p[["resident"]] / reference_mb)
}
