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

LongTableProblem LongTableBuilder::add(const int* row, const int* node, std::size_t n,
                                       Host& host) {
  const std::size_t rows = seen_.size();
  line_row_.reserve(line_row_.size() + n);
  line_node_.reserve(line_node_.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    if ((i & 0xFFFFF) == 0) host.check_interrupt();
    const std::uint64_t line = lines_ + i;
    const int r = row[i];
    if (r < 0 || static_cast<std::size_t>(r) >= rows) return detail::row_problem(LongTableProblem::bad_row, line, r);
    const int v = node[i];
    if (v >= 0 && static_cast<std::size_t>(v) >= n_nodes_) {
      return detail::row_problem(LongTableProblem::bad_node, line, r, v);
    }
    seen_[static_cast<std::size_t>(r)] = 1;
    if (v >= 0) {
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
