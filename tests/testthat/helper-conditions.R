# The condition raised by `expr`, or NULL when it runs without error.
caught_error <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)
