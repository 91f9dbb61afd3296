/*
 * Builds formatted text of any length by measuring it first and then writing it into a buffer of
 * that size.
 */
#include "core/error.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace mirvane {

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // A va_list is spent after one pass, so measuring uses a copy.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (needed > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
    out.assign(buffer.data(), static_cast<std::size_t>(needed));
  }
  va_end(args);
  return out;
}

}  // namespace mirvane
