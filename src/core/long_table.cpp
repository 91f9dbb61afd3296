#include "core/long_table.h"

#include <algorithm>

namespace mirvane {

namespace {

LongTableProblem problem(LongTableProblem::Kind kind, std::uint64_t line, std::int64_t row,
                         int node = -1) {
  LongTableProblem p;
  p.kind = kind;
  p.line = line;
  p.row = row;
  p.node = node;
  return p;
}

}  // namespace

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
    if (r < 0 || static_cast<std::size_t>(r) >= rows) return problem(LongTableProblem::bad_row, line, r);
    const int v = node[i];
    if (v >= 0 && static_cast<std::size_t>(v) >= n_nodes_) {
      return problem(LongTableProblem::bad_node, line, r, v);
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
  const std::size_t rows = seen_.size();
  for (std::size_t r = 0; r < rows; ++r) {
    if (!seen_[r]) return problem(LongTableProblem::empty_row, 0, static_cast<std::int64_t>(r));
  }
  // Counting sort of the lines by row, then each row's nodes sorted.
  out.row_offsets.assign(rows + 1, 0);
  for (int r : line_row_) ++out.row_offsets[static_cast<std::size_t>(r) + 1];
  for (std::size_t r = 0; r < rows; ++r) out.row_offsets[r + 1] += out.row_offsets[r];
  out.node_values.resize(line_node_.size());
  {
    std::vector<std::size_t> cursor(out.row_offsets.begin(), out.row_offsets.end() - 1);
    for (std::size_t i = 0; i < line_node_.size(); ++i) {
      out.node_values[cursor[static_cast<std::size_t>(line_row_[i])]++] = line_node_[i];
    }
  }
  std::vector<int>().swap(line_row_);
  std::vector<int>().swap(line_node_);
  for (std::size_t r = 0; r < rows; ++r) {
    if ((r & 0xFFFF) == 0) host.check_interrupt();
    int* first = out.node_values.data() + out.row_offsets[r];
    int* last = out.node_values.data() + out.row_offsets[r + 1];
    std::sort(first, last);
    int* twice = std::adjacent_find(first, last);
    if (twice != last) {
      return problem(LongTableProblem::duplicate_node, 0, static_cast<std::int64_t>(r), *twice);
    }
  }
  seen_.clear();
  return LongTableProblem();
}

}  // namespace mirvane
