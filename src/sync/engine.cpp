#include "sync/engine.hpp"

#include <condition_variable>
#include <mutex>

namespace korvelan::sync {

namespace {
void wait_for_stop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}
}  // namespace

// Placeholders until the engine and the listener are built: they hold their slot until stopped.
void sync_engine_loop(EngineInputs, std::stop_token stop) { wait_for_stop(stop); }

void sse_client_task(std::shared_ptr<dispatch::AppHandle>, std::string, AccessTokenSource, std::stop_token stop) {
  wait_for_stop(stop);
}

}  // namespace korvelan::sync
