// Paces interrupt polls by work done rather than by loop turns, so a loop of
// many cheap steps does not pay for a poll on each one.
#pragma once

#include <cstdint>

#include "core/host.h"

namespace mirvane {

class InterruptPacer {
 public:
  // Polls once `work_per_poll` units of work have been reported.
  InterruptPacer(Host& host, std::uint64_t work_per_poll)
      : host_(host), work_per_poll_(work_per_poll) {}

  void add(std::uint64_t work) {
    pending_ += work;
    if (pending_ >= work_per_poll_) {
      pending_ = 0;
      host_.check_interrupt();
    }
  }

 private:
  Host& host_;
  std::uint64_t work_per_poll_;
  std::uint64_t pending_ = 0;
};

}  // namespace mirvane
