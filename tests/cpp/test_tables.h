// A patient table as the node-to-rows index reads it, for the core tests:
// each node's subtree bound, the rows' node lists back to back, 0/1 events.
#pragma once

#include <cstddef>
#include <vector>

#include "core/row_index.h"

struct TestTable {
  std::vector<int> upper;
  std::vector<int> values;
  std::vector<std::size_t> offsets;
  std::vector<unsigned char> events;
  mirvane::RowNodeLists lists() const {
    return {values.data(), offsets.data(), offsets.size() - 1};
  }
  // Rows first .. last - 1, on the same tree.
  TestTable rows(std::size_t first, std::size_t last) const {
    TestTable part;
    part.upper = upper;
    part.offsets.push_back(0);
    for (std::size_t r = first; r < last; ++r) {
      part.values.insert(part.values.end(), values.begin() + static_cast<std::ptrdiff_t>(offsets[r]),
                         values.begin() + static_cast<std::ptrdiff_t>(offsets[r + 1]));
      part.offsets.push_back(part.values.size());
      part.events.push_back(events[r]);
    }
    return part;
  }
};
