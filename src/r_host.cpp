#include "r_host.h"

#include <Rcpp.h>

void raise_r_warning(const std::string& message) {
  Rcpp::Function warning("warning");
  warning(message, Rcpp::Named("call.") = false);
}

void poll_interrupt() { Rcpp::checkUserInterrupt(); }
