#include "platform/runtime/timers.hpp"

#include <condition_variable>
#include <mutex>

namespace korvelan::runtime {

bool sleep_until(std::chrono::steady_clock::time_point t, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never becomes true: only the clock or the token end the wait.
  cv.wait_until(lock, stop, t, [] { return false; });
  return !stop.stop_requested();
}

bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop) {
  return sleep_until(std::chrono::steady_clock::now() + d, stop);
}

}  // namespace korvelan::runtime
