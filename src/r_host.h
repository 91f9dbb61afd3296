// Small bridge to the R host for the algorithmic core: warnings and interrupts.
// Only the main thread may call these; never call them inside a parallel region.
#pragma once

#include <string>

// Raises an R warning whose only text is `message`. The call goes through R's
// unwind protection, so a warning promoted to an error (options(warn = 2))
// unwinds the C++ stack instead of jumping over destructors.
void raise_r_warning(const std::string& message);

// Throws Rcpp's interrupt exception when the user asked R to interrupt.
void poll_interrupt();
