/*
 * Asks the row index for each combination's taker rows, copies two columns' values at those rows,
 * and sorts and dedupes them for the callback. One buffer is reused across the loop, so a callback
 * must copy what it keeps.
 */
#include "core/taker_values.h"

#include <algorithm>

#include "core/error.h"
#include "core/interrupt_pacer.h"

namespace mirvane {

namespace {

void sort_distinct(std::vector<int>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

}  // namespace

void collect_taker_values(const RowIndex& index, const std::vector<std::vector<int>>& combinations,
                          const std::vector<int>& first_column,
                          const std::vector<int>& second_column, Host& host,
                          const std::function<void(std::size_t, const TakerValues&)>& take) {
  // Rows index both columns unchecked below, so a shorter column would be read past its end.
  if (first_column.size() < index.n_rows() || second_column.size() < index.n_rows()) {
    fail("A value column has fewer values than the patient table has rows.");
  }
  InterruptPacer pacer(host, std::uint64_t{1} << 20);
  TakerValues values;
  for (std::size_t k = 0; k < combinations.size(); ++k) {
    const std::vector<int>& combination = combinations[k];
    index.takers(combination.data(), combination.size(), values.rows);
    values.first.clear();
    values.second.clear();
    for (std::uint32_t r : values.rows) {
      values.first.push_back(first_column[r]);
      values.second.push_back(second_column[r]);
    }
    sort_distinct(values.first);
    sort_distinct(values.second);
    take(k, values);
    // The flat 1024 makes combinations without takers count towards the next poll too.
    pacer.add(values.rows.size() + 1024);
  }
}

}  // namespace mirvane
