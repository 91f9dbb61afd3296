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
};
