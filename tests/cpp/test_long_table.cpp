// The long-table builder: lines in any order and in chunks give each row's
// nodes ascending; bad rows, nodes outside the tree, duplicate lines and rows
// without lines are reported with the line and row they concern.
#include <catch2/catch.hpp>

#include <algorithm>
#include <vector>

#include "core/host.h"
#include "core/long_table.h"

using namespace mirvane;

TEST_CASE("long-table lines in chunks lay out as ascending node lists") {
  RecordingHost host;
  LongTableBuilder builder(10);
  builder.grow(2);
  const std::vector<int> row1{1, 0, 1}, node1{7, 3, 2};
  REQUIRE(builder.add(row1.data(), node1.data(), 3, host).kind == LongTableProblem::none);
  builder.grow(3);
  // A line with a negative node keeps its row without a node.
  const std::vector<int> row2{0, 2}, node2{1, -1};
  REQUIRE(builder.add(row2.data(), node2.data(), 2, host).kind == LongTableProblem::none);
  LongTableRows rows;
  REQUIRE(builder.finish(rows, host).kind == LongTableProblem::none);
  CHECK(rows.node_values == std::vector<int>{1, 3, 2, 7});
  CHECK(rows.row_offsets == std::vector<std::size_t>{0, 2, 4, 4});
}

TEST_CASE("long-table lines in row order, and leaving it midway, lay out the same") {
  struct Case {
    std::vector<std::vector<int>> rows, nodes;  // chunks
    std::vector<int> values;
    std::vector<std::size_t> offsets;
  };
  const std::vector<Case> cases = {
      // In row order throughout; row 1 holds only an unknown code.
      {{{0, 0, 1}, {2, 2}}, {{5, 2, -1}, {4, 1}}, {2, 5, 1, 4}, {0, 2, 2, 4}},
      // In order for a chunk, then a line of row 0 again.
      {{{0, 1}, {2, 0}}, {{3, 2}, {1, 1}}, {1, 3, 2, 1}, {0, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    RecordingHost host;
    LongTableBuilder builder(10);
    builder.grow(3);
    for (std::size_t k = 0; k < c.rows.size(); ++k) {
      REQUIRE(builder.add(c.rows[k].data(), c.nodes[k].data(), c.rows[k].size(), host).kind ==
              LongTableProblem::none);
    }
    LongTableRows rows;
    REQUIRE(builder.finish(rows, host).kind == LongTableProblem::none);
    CHECK(rows.node_values == c.values);
    CHECK(rows.row_offsets == c.offsets);
  }
}

TEST_CASE("long-table problems name their line and row") {
  RecordingHost host;
  {
    LongTableBuilder builder(5);
    builder.grow(2);
    const std::vector<int> row{0, 2}, node{1, 1};
    const LongTableProblem p = builder.add(row.data(), node.data(), 2, host);
    CHECK(p.kind == LongTableProblem::bad_row);
    CHECK(p.line == 1);
  }
  {
    LongTableBuilder builder(5);
    builder.grow(1);
    const std::vector<int> row{0, 0}, node{1, 5};
    const LongTableProblem p = builder.add(row.data(), node.data(), 2, host);
    CHECK(p.kind == LongTableProblem::bad_node);
    CHECK(p.node == 5);
  }
  {
    LongTableBuilder builder(5);
    builder.grow(3);
    const std::vector<int> row{0, 2, 2}, node{1, 4, 4};
    REQUIRE(builder.add(row.data(), node.data(), 3, host).kind == LongTableProblem::none);
    LongTableRows rows;
    const LongTableProblem p = builder.finish(rows, host);
    CHECK(p.kind == LongTableProblem::empty_row);
    CHECK(p.row == 1);
  }
  {
    LongTableBuilder builder(5);
    builder.grow(1);
    const std::vector<int> row{0, 0}, node{3, 3};
    REQUIRE(builder.add(row.data(), node.data(), 2, host).kind == LongTableProblem::none);
    LongTableRows rows;
    const LongTableProblem p = builder.finish(rows, host);
    CHECK(p.kind == LongTableProblem::duplicate_node);
    CHECK(p.node == 3);
  }
}

TEST_CASE("lines group by key in order of first appearance and lay out by row") {
  RecordingHost host;
  // Enough distinct keys to grow the table several times.
  std::vector<std::uint64_t> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back(static_cast<std::uint64_t>((i * 7919) % 2500) << 32);
  std::vector<int> row(keys.size());
  std::vector<int> first;
  group_lines(keys.size(), [&](std::size_t i) { return keys[i]; }, row.data(), first, host);
  REQUIRE(first.size() == 2500);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    CHECK(keys[static_cast<std::size_t>(first[static_cast<std::size_t>(row[i])])] == keys[i]);
    CHECK(first[static_cast<std::size_t>(row[i])] <= static_cast<int>(i));
  }
  for (std::size_t r = 1; r < first.size(); ++r) CHECK(first[r - 1] < first[r]);

  const std::vector<int> line_row{1, 0, 1, 2, 0}, line_node{4, 2, 1, -1, 0};
  std::vector<double> offsets(4);
  std::vector<int> values;
  const LongTableProblem p = lay_out_rows(
      line_row.size(), line_row.data(), 3, 5, [&](std::size_t i) { return line_node[i]; },
      offsets.data(), [&](std::size_t total) { values.resize(total); return values.data(); }, host);
  CHECK(p.kind == LongTableProblem::none);
  CHECK(values == std::vector<int>{0, 2, 1, 4});
  CHECK(offsets == std::vector<double>{0, 2, 4, 4});
}

TEST_CASE("lines in row order across many blocks keep their row starts and values") {
  RecordingHost host;
  // 20 000 rows (row r holds r % 3 nodes, so a third hold none), added in
  // chunks of 777 lines: the row starts and values span several blocks. The
  // nodes are kept in two bytes for the small tree, in four for the large one.
  std::vector<int> rows, nodes;
  std::vector<std::size_t> offsets{0};
  std::vector<int> values;
  const int n_rows = 20000;
  for (int r = 0; r < n_rows; ++r) {
    if (r % 3 == 0) {
      rows.push_back(r);
      nodes.push_back(-1);
    }
    for (int k = 0; k < r % 3; ++k) {
      rows.push_back(r);
      nodes.push_back(4 - k);
    }
    for (int k = r % 3; k > 0; --k) values.push_back(5 - k);
    offsets.push_back(values.size());
  }
  for (const std::size_t tree_nodes : {std::size_t(5), std::size_t(70000)}) {
    LongTableBuilder builder(tree_nodes);
    builder.grow(n_rows);
    for (std::size_t at = 0; at < rows.size(); at += 777) {
      const std::size_t n = std::min<std::size_t>(777, rows.size() - at);
      REQUIRE(builder.add(rows.data() + at, nodes.data() + at, n, host).kind == LongTableProblem::none);
    }
    LongTableRows out;
    REQUIRE(builder.finish(out, host).kind == LongTableProblem::none);
    CHECK(out.row_offsets == offsets);
    CHECK(out.node_values == values);
  }

  BlockArray<double> array;
  for (int i = 0; i < 10000; ++i) array.push_back(i * 0.5);
  CHECK(array.back() == 4999.5);
  std::vector<double> moved(array.size());
  array.move_to(moved.data());
  CHECK(array.empty());
  for (int i = 0; i < 10000; ++i) REQUIRE(moved[static_cast<std::size_t>(i)] == i * 0.5);
}
