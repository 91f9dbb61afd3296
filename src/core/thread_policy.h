// How many threads a parallel pass gets. One rule for every pass in the core:
// the host's limit when it sets one, otherwise the runtime's default trimmed
// to the processors other processes leave idle. Results never depend on it.
#pragma once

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

}  // namespace mirvane
