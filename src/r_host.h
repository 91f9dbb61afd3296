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

// The team a parallel pass gets when no limit is set: the runtime's default
// (omp_get_max_threads), but no more than one thread plus the processors that
// other processes leave idle right now, counted from the kernel's number of
// runnable threads where the system reports it. On cores kept busy by other
// work, extra threads only wait for one another at every block's barrier.
int default_team_size();
// The rule behind it: `max_threads` capped by 1 + `processors` - `runnable`
// (the caller's own thread being one of the runnable ones), at least 1.
// A `runnable` of 0 or less means unknown and leaves `max_threads`.
int team_for_load(int max_threads, int processors, int runnable);

// The host every entry point hands to the core. `verbose` is the call's own
// verbose flag; it only matters for the progress bar. A negative thread limit
// means the one the "mirvane.threads" option sets; 0 (there or here) means
// default_team_size(), read when a pass first asks.
class RHost : public mirvane::Host {
 public:
  explicit RHost(int thread_limit = -1, bool verbose = false)
      : thread_limit_(thread_limit < 0 ? r_thread_option() : thread_limit), verbose_(verbose) {}
  void check_interrupt() override { poll_interrupt(); }
  void warning(const std::string& message) override { raise_r_warning(message); }
  void print(const std::string& text) override { Rcpp::Rcout << text; }
  void progress(double done, double total) override;
  int thread_limit() const override {
    if (thread_limit_ > 0) return thread_limit_;
    if (default_team_ == 0) default_team_ = default_team_size();
    return default_team_;
  }

 private:
  int thread_limit_;
  mutable int default_team_ = 0;  // 0 until first asked
  bool verbose_;
  // Decided at the first progress report, so calls that never report pay
  // nothing for reading the options.
  int bar_state_ = -1;  // -1 undecided, 0 off, 1 on
  TextProgressBar bar_;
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
