#include "r_host.h"

#include <R_ext/Print.h>
#include <R_ext/Utils.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "r_argument_decoding.h"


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

int r_thread_option() {
  SEXP option = Rf_GetOption1(Rf_install("mirvane.threads"));
  if (Rf_isNull(option)) return 0;
  if ((TYPEOF(option) == INTSXP || TYPEOF(option) == REALSXP) && Rf_length(option) == 1) {
    const double v = Rf_asReal(option);
    if (std::isfinite(v) && v >= 0 && v <= 4096 && v == std::floor(v)) return static_cast<int>(v);
  }
  Rcpp::stop("Option mirvane.threads must be one whole number between 0 (the runtime's default) "
             "and 4096.");
}

bool progress_bar_wanted(bool verbose) {
  SEXP option = Rf_GetOption1(Rf_install("mirvane.progress"));
  if (TYPEOF(option) == LGLSXP && Rf_length(option) == 1 && LOGICAL(option)[0] != NA_LOGICAL) {
    return LOGICAL(option)[0] != 0;
  }
  const char* testthat = std::getenv("TESTTHAT");
  const char* check = std::getenv("_R_CHECK_PACKAGE_NAME_");
  if ((testthat != nullptr && std::string(testthat) == "true") ||
      (check != nullptr && *check != '\0')) {
    return false;
  }
  if (verbose) return true;
  Rcpp::Function interactive("interactive");
  return Rcpp::as<bool>(interactive());
}

std::string TextProgressBar::update(double done, double total) {
  if (!(total > 0) || !std::isfinite(total) || std::isnan(done)) return std::string();
  double fraction = std::min(1.0, std::max(0.0, done / total));
  int percent = static_cast<int>(std::floor(fraction * 100.0));
  if (percent == shown_percent_) return std::string();
  shown_percent_ = percent;
  const int width = 40;
  int filled = static_cast<int>(std::floor(fraction * width));
  std::string text = "\r  |" + std::string(filled, '=') + std::string(width - filled, ' ') + "| ";
  text += std::string(percent < 10 ? 2 : (percent < 100 ? 1 : 0), ' ') + std::to_string(percent) + "%";
  if (percent == 100) {
    text += "\n";
    shown_percent_ = -1;  // a later loop on the same host starts a new bar
  }
  return text;
}

namespace {

// The reporter with_native_progress() set in the package's namespace, or
// R_NilValue.
SEXP native_progress_reporter() {
  SEXP name = PROTECT(Rf_mkString("mirvane"));
  SEXP ns = R_FindNamespace(name);
  UNPROTECT(1);
  // Evaluated, not looked up: a lazy-loaded namespace holds it as a promise.
  SEXP holder = Rf_eval(Rf_install("native_progress"), ns);
  if (TYPEOF(holder) != ENVSXP) return R_NilValue;
  SEXP report = Rf_findVarInFrame(holder, Rf_install("report"));
  return Rf_isFunction(report) ? report : R_NilValue;
}

}  // namespace

void RHost::progress(double done, double total) {
  if (!(total > 0) || !std::isfinite(total) || std::isnan(done)) return;
  if (reporter_state_ < 0) {
    reporter_ = native_progress_reporter();
    reporter_state_ = reporter_ == R_NilValue ? 0 : 1;
  }
  if (reporter_state_ == 1) {
    // The reporter lives in the namespace until the R caller returns.
    const int percent = static_cast<int>(std::floor(std::min(1.0, std::max(0.0, done / total)) * 100.0));
    if (percent > reported_percent_) {
      Rcpp::Function report(reporter_);
      report(percent - reported_percent_);
      reported_percent_ = percent;
    }
    if (percent >= 100) reported_percent_ = 0;  // the next loop starts afresh
    return;
  }
  if (bar_state_ < 0) bar_state_ = progress_bar_wanted(verbose_) ? 1 : 0;
  if (bar_state_ == 0) return;
  std::string text = bar_.update(done, total);
  if (text.empty()) return;
  Rcpp::Rcout << text;
  R_FlushConsole();
}

// Drives an RHost's progress report through `steps` equal steps of `total`,
// as a long engine loop would; lets R code see the bar (and its switch)
// without a long search.
// [[Rcpp::export]]
void host_progress_preview(SEXP total, SEXP steps, SEXP verbose) {
  const double amount = read_single_double(total);
  const int n_steps = read_single_int(steps);
  const bool verbose_bar = read_single_bool(verbose);
  with_r_errors([&]() {
    if (!(amount > 0) || !std::isfinite(amount)) mirvane::fail("total must be a positive number");
    if (n_steps < 1) mirvane::fail("steps must be at least 1");
    RHost host(0, verbose_bar);
    for (int i = 1; i <= n_steps; ++i) {
      host.check_interrupt();
      host.progress(amount * i / n_steps, amount);
    }
  });
}
