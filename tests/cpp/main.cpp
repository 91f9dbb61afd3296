// The test runner of the core's C++ tests.
#define CATCH_CONFIG_MAIN
#include <catch2/catch.hpp>
