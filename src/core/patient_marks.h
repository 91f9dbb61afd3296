// Counting distinct patients among rows without clearing a patient-sized
// array on every call: each call takes a fresh stamp, and a patient is counted
// the first time its mark differs from that stamp. Free of R so that the
// wrap-around can be exercised on its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace mirvane {

// Takes the next stamp. After the largest value every mark is cleared and the
// stamps restart at 1, so a mark left from an earlier cycle never equals a
// live stamp.
inline std::uint32_t advance_mark_stamp(std::vector<std::uint32_t>& marks,
                                        std::uint32_t& stamp) {
  if (stamp == std::numeric_limits<std::uint32_t>::max()) {
    std::fill(marks.begin(), marks.end(), 0u);
    stamp = 1;
  } else {
    ++stamp;
  }
  return stamp;
}

// Distinct patients (row_patient[r]) among `rows`; rows must be valid indices
// of row_patient and patients valid indices of marks.
inline std::uint64_t count_distinct_marked(const std::vector<int>& rows,
                                           const std::vector<std::size_t>& row_patient,
                                           std::vector<std::uint32_t>& marks,
                                           std::uint32_t& stamp) {
  const std::uint32_t current = advance_mark_stamp(marks, stamp);
  std::uint64_t count = 0;
  for (int r : rows) {
    std::uint32_t& mark = marks[row_patient[static_cast<std::size_t>(r)]];
    if (mark != current) {
      mark = current;
      ++count;
    }
  }
  return count;
}

}  // namespace mirvane
