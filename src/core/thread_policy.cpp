#include "core/thread_policy.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace mirvane {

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

int team_for_load(int max_threads, int processors, int runnable) {
  const int most = std::max(1, max_threads);
  if (runnable <= 0 || processors <= 0) return most;
  return std::max(1, std::min(most, 1 + processors - runnable));
}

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

int team_size(const Host& host) {
  const int limit = host.thread_limit();
  if (limit > 0) return limit;
  if (host.default_team_ == 0) host.default_team_ = default_team_size();
  return std::max(1, host.default_team_);
}

}  // namespace mirvane
