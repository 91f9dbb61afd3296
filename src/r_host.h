// Glue: the R side of the core's host seam, and the translation of core
// errors into R conditions. The only code that lets the core reach R.
#pragma once

#include <Rcpp.h>

#include <string>

#include "core/error.h"
#include "core/host.h"

// Raises an R warning whose only text is `message`. The call goes through R's
// unwind protection, so a warning promoted to an error (options(warn = 2))
// unwinds the C++ stack instead of jumping over destructors.
void raise_r_warning(const std::string& message);

// Polls R for a user interrupt or an elapsed time limit. Either one unwinds
// the C++ frames and then reaches R as the condition R raised (an interrupt
// stays an interrupt; a time-limit error stays that error).
void poll_interrupt();

// The host every entry point hands to the core.
class RHost : public mirvane::Host {
 public:
  explicit RHost(int thread_limit = 0) : thread_limit_(thread_limit) {}
  void check_interrupt() override { poll_interrupt(); }
  void warning(const std::string& message) override { raise_r_warning(message); }
  void print(const std::string& text) override { Rcpp::Rcout << text; }
  int thread_limit() const override { return thread_limit_; }

 private:
  int thread_limit_;
};

// Runs `body` and turns the core's errors into the package's R error (the
// same condition as Rcpp::stop with that message).
template <typename F>
auto with_r_errors(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const mirvane::Error& e) {
    throw Rcpp::exception(e.what());
  }
}
