#include "r_host.h"

#include <R_ext/Utils.h>

void raise_r_warning(const std::string& message) {
  Rcpp::Function warning("warning");
  warning(message, Rcpp::Named("call.") = false);
}

void poll_interrupt() {
  // R_CheckUserInterrupt jumps on an interrupt or a time-limit error; under
  // unwind protection that jump becomes a C++ exception, the core's frames
  // unwind, and the frame resumes the jump so R sees its own condition.
  Rcpp::unwindProtect([]() -> SEXP {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}
