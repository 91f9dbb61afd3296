# Progress of native loops through progressr. The host of a native call
# reports each long loop (pair counts, permutations) as it goes; inside
# with_native_progress() those reports become steps of a progressr
# progressor, shown only when the user has progressr handlers
# (progressr::with_progress(), or progressr::handlers(global = TRUE)).

# The reporter the native host calls, set for the duration of one call.
native_progress <- new.env(parent = emptyenv())

# Evaluates `expr` with the native loops it runs reporting to a progressor of
# `loops` x 100 steps (each loop counts for 100, in whole percents), with
# `message` beside the bar.
with_native_progress <- function(loops, message, expr) {
  progress <- progressr::progressor(steps = 100 * loops)
  old <- native_progress$report
  native_progress$report <- function(amount) progress(amount = amount, message = message)
  on.exit(native_progress$report <- old, add = TRUE)
  expr
}
