#pragma once
// Steady-clock sleeps and deadlines that a std::stop_token can cut short.
#include <chrono>
#include <stop_token>

namespace korvelan::runtime {

// Sleeps for `d`; true when the whole time passed, false when the token was stopped first.
bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop = {});
bool sleep_until(std::chrono::steady_clock::time_point t, std::stop_token stop = {});

// A time budget measured on the steady clock.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(Clock::duration budget) : at_(Clock::now() + budget) {}
  static Deadline at(Clock::time_point t) { return Deadline(t); }
  Clock::time_point when() const { return at_; }
  bool expired() const { return Clock::now() >= at_; }
  // Time left, never negative.
  Clock::duration remaining() const {
    const auto left = at_ - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
  }

 private:
  explicit Deadline(Clock::time_point t) : at_(t) {}
  Clock::time_point at_;
};

}  // namespace korvelan::runtime
