// The seam between the algorithmic core and whatever runs it (R, or a plain
// C++ program). Interrupt polling, warnings, console text, progress and the
// thread budget all reach the core through this one interface.
//
// Only the main thread may call a Host, and never from inside a parallel
// region: compute in the parallel pass, report after it.
#pragma once

#include <string>
#include <vector>

namespace mirvane {

class Host {
 public:
  virtual ~Host() = default;

  // Returns normally, or throws (through the host's own mechanism) when the
  // user asked to stop or a time limit ran out. Cheap enough to call every
  // few milliseconds.
  virtual void check_interrupt() = 0;

  // A warning whose only text is `message`; it never stops the computation
  // unless the host turns warnings into errors (then it throws).
  virtual void warning(const std::string& message) = 0;

  // Console text, printed as is (callers supply the newlines).
  virtual void print(const std::string& text) = 0;

  // Progress of a long loop: `done` of `total` steps. Hosts may ignore it.
  virtual void progress(double done, double total) {
    (void)done;
    (void)total;
  }

  // Most threads a parallel pass may use; 0 leaves the choice to the core's
  // thread policy (team_size in thread_policy.h). Results never depend on it.
  virtual int thread_limit() const { return 0; }

 private:
  friend int team_size(const Host& host);
  // The policy's team for a limit of 0, worked out at the first pass that
  // asks (reading the load takes a moment), 0 until then.
  mutable int default_team_ = 0;
};

// A host for plain C++ callers (tests, benchmarks): never interrupts, keeps
// warnings and console text for inspection.
class RecordingHost : public Host {
 public:
  void check_interrupt() override {}
  void warning(const std::string& message) override { warnings.push_back(message); }
  void print(const std::string& text) override { output += text; }
  int thread_limit() const override { return threads; }

  std::vector<std::string> warnings;
  std::string output;
  int threads = 0;
};

}  // namespace mirvane
