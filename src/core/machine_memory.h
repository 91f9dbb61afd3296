// Physical memory of the machine, for refusing sizes that could never fit
// before an allocation takes the R session down.
#pragma once

#include <limits>

#include <unistd.h>

namespace mirvane {

// Physical memory in bytes, or infinity when unknown.
inline double physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) return static_cast<double>(pages) * page_size;
#endif
  return std::numeric_limits<double>::infinity();
}

}  // namespace mirvane
