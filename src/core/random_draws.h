// The library's four kinds of random draws, all from a caller-owned
// std::mt19937. They use libstdc++'s distributions, whose algorithms fix the
// streams that a seed reproduces.
#pragma once

#include <cstdint>
#include <random>

namespace mirvane {

using Engine = std::mt19937;

// Uniform real in [0, 1): 53 bits from two engine outputs.
inline double draw_unit(Engine& rng) { return std::generate_canonical<double, 53>(rng); }

// Uniform integer in [a, b].
template <typename Int>
inline Int draw_int(Engine& rng, Int a, Int b) {
  return std::uniform_int_distribution<Int>(a, b)(rng);
}

// Seeds an engine by the library's rule: a negative seed takes four values from
// the system's random device through a seed sequence; otherwise integer seeding.
inline void seed_engine(Engine& rng, int seed) {
  if (seed < 0) {
    std::random_device device("default");
    std::seed_seq sequence{device(), device(), device(), device()};
    rng.seed(sequence);
  } else {
    rng.seed(static_cast<Engine::result_type>(seed));
  }
}

}  // namespace mirvane
