// A long table (one line per row and node: an admission and one of its drug
// classes) gathered into a patient table's node lists without any per-row
// object: lines arrive in chunks, in any order, and are laid out back to back
// by a counting sort.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/block_array.h"
#include "core/error.h"
#include "core/host.h"

namespace mirvane {

// What is wrong with the lines, if anything: the first bad line (0-based,
// counted over every chunk added) and the row it names.
struct LongTableProblem {
  enum Kind { none, bad_row, bad_node, duplicate_node, empty_row };
  Kind kind = none;
  std::uint64_t line = 0;
  std::int64_t row = -1;
  int node = -1;
};

// The node lists, each row ascending.
struct LongTableRows {
  std::vector<int> node_values;
  std::vector<std::size_t> row_offsets;  // n_rows + 1
};

// Groups lines by a 64-bit key (equal keys, equal rows): row_of_line[i] is
// the 0-based row of line i (unless row_of_line is null), rows numbered in
// the order their key first appears; first_line[r] is the first line of row r. One open-addressing
// table of row numbers, at most half full, is the only memory besides the
// outputs. Fails when there are more than 2^31 - 2 lines.
template <typename Key>
void group_lines(std::size_t n_lines, Key key, int* row_of_line, std::vector<int>& first_line,
                 Host& host);

// Lays out the nodes of lines by row, each row ascending. Lines are given by
// their 0-based row (below n_rows) and node_of(i) (negative: a line that
// names its row but no node; n_nodes or more: a problem). `offsets` (n_rows + 1
// entries, written here) gets each row's first value; allocate_values(total)
// returns room for every node. A row listing a node twice is a problem.
template <typename Offset, typename NodeOf, typename AllocateValues>
LongTableProblem lay_out_rows(std::size_t n_lines, const int* row_of_line, std::size_t n_rows,
                              std::size_t n_nodes, NodeOf node_of, Offset* offsets,
                              AllocateValues allocate_values, Host& host);

// Nodes kept in row order: two bytes each when the tree has at most 2^16
// nodes (as claims classifications do), four otherwise.
class NodeBlocks {
 public:
  explicit NodeBlocks(std::size_t n_nodes) : narrow_(n_nodes <= 65536) {}
  std::size_t size() const { return narrow_ ? narrow_values_.size() : wide_values_.size(); }
  // A node of the tree (0 .. n_nodes - 1).
  void push_back(int v) {
    if (narrow_) {
      narrow_values_.push_back(static_cast<std::uint16_t>(v));
    } else {
      wide_values_.push_back(v);
    }
  }
  template <typename F>
  void for_each(F f) const {
    if (narrow_) {
      narrow_values_.for_each([&f](std::uint16_t v) { f(static_cast<int>(v)); });
    } else {
      wide_values_.for_each(f);
    }
  }
  // As BlockArray::move_to().
  void move_to(int* out) {
    if (narrow_) {
      narrow_values_.drain([&out](std::uint16_t v) { *out++ = static_cast<int>(v); });
    } else {
      wide_values_.move_to(out);
    }
  }
  void clear() {
    narrow_values_.clear();
    wide_values_.clear();
  }

 private:
  bool narrow_;
  BlockArray<std::uint16_t> narrow_values_;
  BlockArray<int> wide_values_;
};

class LongTableBuilder {
 public:
  // `n_nodes`: nodes of the tree.
  explicit LongTableBuilder(std::size_t n_nodes) : n_nodes_(n_nodes), ordered_values_(n_nodes) {}

  // Lets rows up to n_rows - 1 appear in later lines.
  void grow(std::size_t n_rows);
  std::size_t n_rows() const { return seen_.size(); }

  // Appends n lines: row[i] (0-based, below n_rows()) and node[i] (0-based;
  // negative for a line that names its row but no node, e.g. an unknown
  // code). Returns the first problem; after one the builder must be dropped.
  LongTableProblem add(const int* row, const int* node, std::size_t n, Host& host);

  // The rows' node lists, each ascending. A row listing a node twice, or a
  // row without any line, is a problem. Leaves the builder empty.
  LongTableProblem finish(LongTableRows& out, Host& host);
  // The same into the caller's memory (see lay_out_rows()): offsets has
  // n_rows() + 1 entries.
  template <typename Offset, typename AllocateValues>
  LongTableProblem finish(Offset* offsets, AllocateValues allocate_values, Host& host);

 private:
  // Turns the lines kept in row order into (row, node) lines.
  void leave_row_order();

  std::size_t n_nodes_;
  std::uint64_t lines_ = 0;
  // While lines arrive in row order (a database sorted by row), each row's
  // nodes are kept back to back: row r's start in the values is
  // row_start_[r]. The first line of an earlier row turns them into (row,
  // node) lines, which finish() sorts by row.
  bool in_row_order_ = true;
  NodeBlocks ordered_values_;
  // Each row's start modulo 2^32: starts never decrease and a row holds
  // fewer than 2^32 values (add() makes sure), so that the differences give
  // them back (drain_row_starts()).
  BlockArray<std::uint32_t> row_start_;
  std::size_t last_row_start_ = 0;
  template <typename F>
  void drain_row_starts(F f);
  std::vector<int> line_row_;
  std::vector<int> line_node_;
  std::vector<unsigned char> seen_;
};

// Lines sorted by row, in chunks: a line begins a row when its row id differs
// from the line before it. For a chunk of n lines, starts[i] is set to 1 where
// line i begins a row and 0 elsewhere; same_as_before(i) compares line i's id
// with line i - 1's, and same_as_kept() line 0's with the last row's id of
// the chunks before (`any_rows`: there was one).
template <typename SameAsBefore, typename SameAsKept>
void mark_row_starts(std::size_t n, bool any_rows, SameAsBefore same_as_before,
                     SameAsKept same_as_kept, unsigned char* starts) {
  for (std::size_t i = 0; i < n; ++i) {
    starts[i] = i == 0 ? !(any_rows && same_as_kept()) : !same_as_before(i);
  }
}

// A per-row column of such a chunk: append(i) keeps the value of each line
// beginning a row; every other line must repeat the line before it (line 0,
// the value kept for its row: same_as_kept()). Returns the first line that
// does not, or n.
template <typename SameAsBefore, typename SameAsKept, typename Append>
std::size_t keep_row_values(std::size_t n, const unsigned char* starts,
                            SameAsBefore same_as_before, SameAsKept same_as_kept, Append append) {
  for (std::size_t i = 0; i < n; ++i) {
    if (starts[i]) {
      append(i);
    } else if (i == 0 ? !same_as_kept() : !same_as_before(i)) {
      return i;
    }
  }
  return n;
}

namespace detail {

inline std::uint64_t mix_key(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Sorts each row's nodes and reports the first row listing a node twice.
template <typename Offset>
LongTableProblem sort_rows(int* values, const Offset* offsets, std::size_t n_rows, Host& host);

LongTableProblem row_problem(LongTableProblem::Kind kind, std::uint64_t line, std::int64_t row,
                             int node = -1);

}  // namespace detail

template <typename Key>
void group_lines(std::size_t n_lines, Key key, int* row_of_line, std::vector<int>& first_line,
                 Host& host) {
  if (n_lines >= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    fail("A long table may hold at most 2^31 - 2 lines.");
  }
  first_line.clear();
  std::size_t capacity = 1024;
  std::vector<int> slots(capacity, -1);
  const auto place = [&](std::vector<int>& table, std::uint64_t k, std::size_t mask) {
    std::size_t at = static_cast<std::size_t>(detail::mix_key(k)) & mask;
    while (table[at] >= 0 && key(static_cast<std::size_t>(first_line[static_cast<std::size_t>(table[at])])) != k) {
      at = (at + 1) & mask;
    }
    return at;
  };
  for (std::size_t i = 0; i < n_lines; ++i) {
    if ((i & 0xFFFFF) == 0) host.check_interrupt();
    const std::uint64_t k = key(i);
    std::size_t at = place(slots, k, capacity - 1);
    if (slots[at] < 0) {
      if (2 * (first_line.size() + 1) > capacity) {
        // Twice the room: every row moves to its slot in the larger table.
        capacity *= 2;
        std::vector<int> larger(capacity, -1);
        for (std::size_t r = 0; r < first_line.size(); ++r) {
          larger[place(larger, key(static_cast<std::size_t>(first_line[r])), capacity - 1)] =
              static_cast<int>(r);
        }
        slots.swap(larger);
        at = place(slots, k, capacity - 1);
      }
      slots[at] = static_cast<int>(first_line.size());
      first_line.push_back(static_cast<int>(i));
    }
    if (row_of_line != nullptr) row_of_line[i] = slots[at];
  }
}

template <typename Offset, typename NodeOf, typename AllocateValues>
LongTableProblem lay_out_rows(std::size_t n_lines, const int* row_of_line, std::size_t n_rows,
                              std::size_t n_nodes, NodeOf node_of, Offset* offsets,
                              AllocateValues allocate_values, Host& host) {
  // Lines per row into offsets[r + 1]; the running sum makes offsets[r] each
  // row's start, which then serves as its cursor while the nodes are placed.
  for (std::size_t r = 0; r <= n_rows; ++r) offsets[r] = 0;
  for (std::size_t i = 0; i < n_lines; ++i) {
    if ((i & 0xFFFFF) == 0) host.check_interrupt();
    const int r = row_of_line[i];
    if (r < 0 || static_cast<std::size_t>(r) >= n_rows) {
      return detail::row_problem(LongTableProblem::bad_row, i, r);
    }
    const int v = node_of(i);
    if (v >= 0 && static_cast<std::size_t>(v) >= n_nodes) {
      return detail::row_problem(LongTableProblem::bad_node, i, r, v);
    }
    if (v >= 0) offsets[static_cast<std::size_t>(r) + 1] += 1;
  }
  for (std::size_t r = 0; r < n_rows; ++r) offsets[r + 1] += offsets[r];
  int* values = allocate_values(static_cast<std::size_t>(offsets[n_rows]));
  for (std::size_t r = n_rows; r > 0; --r) offsets[r] = offsets[r - 1];
  // offsets[r + 1] is now row r's start: filling moves it to row r's end.
  for (std::size_t i = 0; i < n_lines; ++i) {
    if ((i & 0xFFFFF) == 0) host.check_interrupt();
    const int v = node_of(i);
    if (v < 0) continue;
    Offset& cursor = offsets[static_cast<std::size_t>(row_of_line[i]) + 1];
    values[static_cast<std::size_t>(cursor)] = v;
    cursor += 1;
  }
  return detail::sort_rows(values, offsets, n_rows, host);
}

template <typename Offset>
LongTableProblem detail::sort_rows(int* values, const Offset* offsets, std::size_t n_rows,
                                   Host& host) {
  for (std::size_t r = 0; r < n_rows; ++r) {
    if ((r & 0xFFFF) == 0) host.check_interrupt();
    int* first = values + static_cast<std::size_t>(offsets[r]);
    int* last = values + static_cast<std::size_t>(offsets[r + 1]);
    std::sort(first, last);
    int* twice = std::adjacent_find(first, last);
    if (twice != last) {
      return row_problem(LongTableProblem::duplicate_node, 0, static_cast<std::int64_t>(r), *twice);
    }
  }
  return LongTableProblem();
}

template <typename F>
void LongTableBuilder::drain_row_starts(F f) {
  std::size_t start = 0;
  std::uint32_t previous = 0;
  row_start_.drain([&](std::uint32_t low) {
    start += static_cast<std::uint32_t>(low - previous);
    previous = low;
    f(start);
  });
}

template <typename Offset, typename AllocateValues>
LongTableProblem LongTableBuilder::finish(Offset* offsets, AllocateValues allocate_values,
                                          Host& host) {
  const std::size_t rows = seen_.size();
  for (std::size_t r = 0; r < rows; ++r) {
    if (!seen_[r]) return detail::row_problem(LongTableProblem::empty_row, 0, static_cast<std::int64_t>(r));
  }
  LongTableProblem p;
  if (in_row_order_) {
    // Row starts and values are handed over block by block, each freed once
    // copied.
    const std::size_t total = ordered_values_.size();
    const std::size_t started = row_start_.size();
    std::size_t r = 0;
    drain_row_starts([&](std::size_t start) { offsets[r++] = static_cast<Offset>(start); });
    for (r = started; r <= rows; ++r) offsets[r] = static_cast<Offset>(total);
    int* values = allocate_values(total);
    ordered_values_.move_to(values);
    p = detail::sort_rows(values, offsets, rows, host);
  } else {
    p = lay_out_rows(line_row_.size(), line_row_.data(), rows, n_nodes_,
                     [this](std::size_t i) { return line_node_[i]; }, offsets, allocate_values, host);
  }
  std::vector<int>().swap(line_row_);
  std::vector<int>().swap(line_node_);
  seen_.clear();
  in_row_order_ = true;
  last_row_start_ = 0;
  return p;
}

}  // namespace mirvane
