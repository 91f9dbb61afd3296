/*
 * Collects (row, node) lines chunk by chunk and hands them back grouped by row. While rows arrive
 * in nondecreasing order, only the nodes and each row's start are stored; the first step back to
 * an earlier row converts all of that into explicit pairs. Calls go grow(), then add() per chunk,
 * then finish(), because add() rejects rows that grow() has not made room for. The finish() here
 * sizes the output vectors and leaves the layout to the template in the header.
 */
#include "core/long_table.h"

#include <algorithm>

namespace mirvane {

LongTableProblem detail::row_problem(LongTableProblem::Kind kind, std::uint64_t line,
                                     std::int64_t row, int node) {
  LongTableProblem p;
  p.kind = kind;
  p.line = line;
  p.row = row;
  p.node = node;
  return p;
}

void LongTableBuilder::grow(std::size_t n_rows) {
  if (n_rows <= seen_.size()) return;
  seen_.resize(n_rows, 0);
}

namespace {

// Room for `more` values: a quarter more than needed when the vector grows,
// so that appends stay linear without doubling the memory.
template <typename V>
void make_room(V& values, std::size_t more) {
  const std::size_t need = values.size() + more;
  if (need > values.capacity()) values.reserve(std::max(need, values.size() + values.size() / 4));
}

}  // namespace

// Rebuilds the full starts from their stored 32-bit remainders, then walks values and starts
// together. With starts 0, 2, 2, value 2 moves r from 0 past 1 to 2, so row 1 gets no value.
void LongTableBuilder::leave_row_order() {
  const std::size_t n = ordered_values_.size();
  line_row_.reserve(n);
  line_node_.reserve(n);
  std::vector<std::size_t> starts;
  starts.reserve(row_start_.size());
  drain_row_starts([&starts](std::size_t start) { starts.push_back(start); });
  std::size_t r = 0;
  std::size_t j = 0;
  // Value j belongs to the last row starting at or before it (rows without
  // values are passed over).
  ordered_values_.for_each([&](int v) {
    while (r + 1 < starts.size() && j >= starts[r + 1]) ++r;
    line_row_.push_back(static_cast<int>(r));
    line_node_.push_back(v);
    ++j;
  });
  ordered_values_.clear();
  last_row_start_ = 0;
  in_row_order_ = false;
}

LongTableProblem LongTableBuilder::add(const int* row, const int* node, std::size_t n,
                                       Host& host) {
  const std::size_t rows = seen_.size();
  for (std::size_t i = 0; i < n; ++i) {
    if ((i & 0xFFFFF) == 0) host.check_interrupt();
    const std::uint64_t line = lines_ + i;
    const int r = row[i];
    if (r < 0 || static_cast<std::size_t>(r) >= rows) return detail::row_problem(LongTableProblem::bad_row, line, r);
    const int v = node[i];
    if (v >= 0 && static_cast<std::size_t>(v) >= n_nodes_) {
      return detail::row_problem(LongTableProblem::bad_node, line, r, v);
    }
    const std::size_t at = static_cast<std::size_t>(r);
    seen_[at] = 1;
    // row_start_ has an entry for every row up to the latest one reached, so at + 1 below its size
    // means an earlier row; a repeat of the latest row stays in order.
    if (in_row_order_ && at + 1 < row_start_.size()) leave_row_order();
    if (in_row_order_) {
      // Rows seen for the first time start where the values end.
      while (at >= row_start_.size()) {
        last_row_start_ = ordered_values_.size();
        row_start_.push_back(static_cast<std::uint32_t>(last_row_start_));
      }
      if (v >= 0) {
        if (ordered_values_.size() - last_row_start_ >= 0xFFFFFFFFu) {
          fail("A row of a long table may hold at most 2^32 - 1 lines.");
        }
        ordered_values_.push_back(v);
      }
    } else if (v >= 0) {
      // Asks for the rest of the chunk, n - i values, which is an upper bound because lines
      // without a node add none.
      make_room(line_row_, n - i);
      make_room(line_node_, n - i);
      line_row_.push_back(r);
      line_node_.push_back(v);
    }
  }
  lines_ += n;
  return LongTableProblem();
}

LongTableProblem LongTableBuilder::finish(LongTableRows& out, Host& host) {
  out.row_offsets.assign(seen_.size() + 1, 0);
  return finish(out.row_offsets.data(), [&out](std::size_t total) {
    out.node_values.resize(total);
    return out.node_values.data();
  }, host);
}

}  // namespace mirvane
