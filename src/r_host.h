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

// Whether a long native call draws a progress bar. The R option
// "mirvane.progress" decides when set to TRUE or FALSE; otherwise the bar is
// drawn when the call is `verbose` or the session is interactive, but never
// under testthat or R CMD check, whose logs a bar would only clutter.
bool progress_bar_wanted(bool verbose);

// A plain text bar, "  |=====      |  40%", redrawn in place (carriage
// return) only when the whole percentage changes, and closed with a newline
// when the work is done.
class TextProgressBar {
 public:
  // The text to print for this step; empty when nothing changed.
  std::string update(double done, double total);

 private:
  int shown_percent_ = -1;
};

// The R option "mirvane.threads": the most threads a parallel pass may use,
// 0 (or unset) for the runtime's default. Anything but one non-negative whole
// number is refused with an R error.
int r_thread_option();

// The host every entry point hands to the core. Progress goes to the
// progressr reporter of an R caller inside with_native_progress(), else to a
// text bar when progress_bar_wanted(). `verbose` is the call's own
// verbose flag; it only matters for the progress bar. A negative thread limit
// means the one the "mirvane.threads" option sets; 0 (there or here) leaves
// the team to the core's thread policy (core/thread_policy.h).
class RHost : public mirvane::Host {
 public:
  explicit RHost(int thread_limit = -1, bool verbose = false)
      : thread_limit_(thread_limit < 0 ? r_thread_option() : thread_limit), verbose_(verbose) {}
  void check_interrupt() override { poll_interrupt(); }
  void warning(const std::string& message) override { raise_r_warning(message); }
  void print(const std::string& text) override { Rcpp::Rcout << text; }
  void progress(double done, double total) override;
  int thread_limit() const override { return thread_limit_; }

 private:
  int thread_limit_;
  bool verbose_;
  // Decided at the first progress report, so calls that never report pay
  // nothing for reading the options.
  int bar_state_ = -1;  // -1 undecided, 0 off, 1 on
  TextProgressBar bar_;
  // The progressr reporter an R caller set (with_native_progress() in R),
  // looked up at the first report; it replaces the text bar. Each loop
  // reports its whole percents once.
  int reporter_state_ = -1;  // -1 undecided, 0 none, 1 set
  SEXP reporter_ = R_NilValue;
  int reported_percent_ = 0;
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
