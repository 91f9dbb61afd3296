// Glue: every observed pair's takers and events, from a table's index, as the
// data frame index_pair_counts() returns.
#pragma once

#include <Rcpp.h>

#include <cstdint>
#include <vector>

#include "core/host.h"
#include "core/row_index.h"

// `recount_rows`: null, or 0-based rows counted as the only events in an
// extra column "recount". Raises core errors as exceptions: call it inside
// with_r_errors().
Rcpp::List pair_counts_result(const mirvane::RowIndex& index,
                              const std::vector<std::uint32_t>* recount_rows, mirvane::Host& host);
