// How many threads a parallel pass gets. One rule for every pass in the core:
// the host's limit when it sets one, otherwise the runtime's default trimmed
// to the processors other processes leave idle. Results never depend on it.
#pragma once

#include <cstddef>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "core/error.h"
#include "core/host.h"

namespace mirvane {

// Threads a parallel pass may use: host.thread_limit() when positive,
// otherwise default_team_size(), worked out once per host (at least 1).
int team_size(const Host& host);

// The runtime's default (omp_get_max_threads), but no more than one thread
// plus the processors that other processes leave idle right now, counted from
// the kernel's number of runnable threads where the system reports it. On
// cores kept busy by other work, extra threads only wait for one another at
// every block's barrier. 1 without OpenMP.
int default_team_size();

// The rule behind it: `max_threads` capped by 1 + `processors` - `runnable`
// (the caller's own thread being one of the runnable ones), at least 1.
// A `runnable` of 0 or less means unknown and leaves `max_threads`.
int team_for_load(int max_threads, int processors, int runnable);

// Calls body(i, t) for every i in [first, last) on `team` threads, handing
// the items out one at a time; t is the calling thread's number in the team
// (0 without OpenMP), for per-thread workspaces. No exception leaves the
// parallel region: when any call threw, fails with `message` after it.
template <typename Body>
void parallel_items(std::size_t first, std::size_t last, int team, const char* message,
                    Body&& body) {
  bool failed = false;
  const std::ptrdiff_t begin = static_cast<std::ptrdiff_t>(first);
  const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(last);
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
  for (std::ptrdiff_t i = begin; i < end; ++i) {
    int t = 0;
#ifdef _OPENMP
    t = omp_get_thread_num();
#endif
    try {
      body(static_cast<std::size_t>(i), t);
    } catch (...) {
#pragma omp atomic write
      failed = true;
    }
  }
  if (failed) fail(message);
}

}  // namespace mirvane
