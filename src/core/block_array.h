// An array that grows by whole blocks and never moves what it holds: appending
// costs no copy of earlier values, and handing the values over (move_to())
// frees each block as soon as it is copied, so that the array and its final
// home are never both held at full size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace mirvane {

template <typename T>
class BlockArray {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push_back(const T& value) {
    if (blocks_.empty() || used_ == capacity_) add_block();
    blocks_.back()[used_++] = value;
    ++size_;
  }

  const T& back() const { return blocks_.back()[used_ - 1]; }
  T& back() { return blocks_.back()[used_ - 1]; }

  // Calls f(value) for each value in order.
  template <typename F>
  void for_each(F f) const {
    std::size_t left = size_;
    std::size_t block = kFirstBlock;
    for (const auto& b : blocks_) {
      const std::size_t n = std::min(left, block);
      for (std::size_t i = 0; i < n; ++i) f(b[i]);
      left -= n;
      block = std::min(block * 2, kLargestBlock);
    }
  }

  // Calls f(value) for each value in order, freeing each block once done
  // with; leaves the array empty.
  template <typename F>
  void drain(F f) {
    std::size_t left = size_;
    std::size_t block = kFirstBlock;
    for (auto& b : blocks_) {
      const std::size_t n = std::min(left, block);
      for (std::size_t i = 0; i < n; ++i) f(b[i]);
      left -= n;
      b.reset();
      block = std::min(block * 2, kLargestBlock);
    }
    clear();
  }

  // Copies the values to out[0 .. size() - 1] as drain() does.
  void move_to(T* out) {
    drain([&out](const T& value) { *out++ = value; });
  }

  void clear() {
    std::vector<std::unique_ptr<T[]>>().swap(blocks_);
    size_ = used_ = capacity_ = 0;
  }

 private:
  // Blocks double from a few thousand values up to a million, so that a
  // small table holds little and a large one wastes at most one block.
  static constexpr std::size_t kFirstBlock = std::size_t(1) << 12;
  static constexpr std::size_t kLargestBlock = std::size_t(1) << 20;

  void add_block() {
    capacity_ = blocks_.empty() ? kFirstBlock : std::min(capacity_ * 2, kLargestBlock);
    blocks_.emplace_back(new T[capacity_]);
    used_ = 0;
  }

  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
  std::size_t used_ = 0;      // values in the last block
  std::size_t capacity_ = 0;  // room of the last block
};

}  // namespace mirvane
