#pragma once
// The back-off bookkeeping of the engine loop.
#include <chrono>
#include <cstdint>

#include "sync/engine.hpp"

namespace korvelan::sync {

struct BackoffState {
  std::chrono::milliseconds delay{7000};
  std::uint32_t unproductive_cycles = 0;
  // One more back-off wake-up that changed nothing: from the third in a row the delay doubles, up
  // to the cap of the current focus.
  void count_unproductive(bool focused, const EngineTimings& t);
  void reset(const EngineTimings& t);
};

}  // namespace korvelan::sync
