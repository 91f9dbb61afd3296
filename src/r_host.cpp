#include "r_host.h"

#include <R_ext/Print.h>
#include <R_ext/Utils.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "r_argument_decoding.h"

#ifdef _OPENMP
#include <omp.h>
#endif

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

int team_for_load(int max_threads, int processors, int runnable) {
  const int most = std::max(1, max_threads);
  if (runnable <= 0 || processors <= 0) return most;
  return std::max(1, std::min(most, 1 + processors - runnable));
}

namespace {

// Runnable threads of the whole system this instant (the fourth field of
// /proc/loadavg, "runnable/total"), or 0 where the system does not say.
int runnable_threads() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) return 0;
  double one = 0, five = 0, fifteen = 0;
  int runnable = 0, total = 0;
  const int read = std::fscanf(file, "%lf %lf %lf %d/%d", &one, &five, &fifteen, &runnable, &total);
  std::fclose(file);
  return read == 5 ? runnable : 0;
}

}  // namespace

int default_team_size() {
#ifdef _OPENMP
  // The count is system-wide: it says nothing about the processors of a
  // process confined to a subset of them.
  const int processors = omp_get_num_procs();
#ifdef _SC_NPROCESSORS_ONLN
  if (static_cast<long>(processors) != sysconf(_SC_NPROCESSORS_ONLN)) return omp_get_max_threads();
#endif
  // The fewest of a few looks a moment apart, so that a short-lived task
  // caught at one look does not cost a quiet machine its team.
  int runnable = runnable_threads();
  for (int look = 1; look < 3 && runnable > 1; ++look) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    runnable = std::min(runnable, runnable_threads());
  }
  return team_for_load(omp_get_max_threads(), processors, runnable);
#else
  return 1;
#endif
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

void RHost::progress(double done, double total) {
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
