// A long table (one line per row and node: an admission and one of its drug
// classes) gathered into a patient table's node lists without any per-row
// object: lines arrive in chunks, in any order, and are laid out back to back
// by a counting sort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

class LongTableBuilder {
 public:
  // `n_nodes`: nodes of the tree.
  explicit LongTableBuilder(std::size_t n_nodes) : n_nodes_(n_nodes) {}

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

 private:
  std::size_t n_nodes_;
  std::uint64_t lines_ = 0;
  std::vector<int> line_row_;
  std::vector<int> line_node_;
  std::vector<unsigned char> seen_;
};

}  // namespace mirvane
