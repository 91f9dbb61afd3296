// The one exception type of the core. Its message is the exact text the
// caller sees; the R glue turns it into the package's R error condition.
#pragma once

#include <stdexcept>
#include <string>

namespace mirvane {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// printf-style formatting into a std::string (pass std::string through c_str()).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] inline void fail(const std::string& message) { throw Error(message); }

}  // namespace mirvane
