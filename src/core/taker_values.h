// The rows taking each listed combination and the distinct values that two
// integer columns of the table hold on those rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/host.h"
#include "core/row_index.h"

namespace mirvane {

struct TakerValues {
  std::vector<std::uint32_t> rows;  // 0-based, ascending
  std::vector<int> first;           // distinct values of the first column, ascending
  std::vector<int> second;          // distinct values of the second column, ascending
};

// For each combination (0-based nodes of the index's tree), in list order, its
// takers and their values in `first_column` and `second_column` (one value per
// row of the table, at least index.n_rows() each), handed to `take(k, values)`
// on the calling thread. Polls the host about every 2^20 taker rows (and at
// least once per 1024 combinations).
void collect_taker_values(const RowIndex& index, const std::vector<std::vector<int>>& combinations,
                          const std::vector<int>& first_column,
                          const std::vector<int>& second_column, Host& host,
                          const std::function<void(std::size_t, const TakerValues&)>& take);

}  // namespace mirvane
