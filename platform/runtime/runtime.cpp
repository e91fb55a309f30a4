/*
 * Implements the runtime's task plumbing: posting is refused once closing begins, each task runs
 * inside an exception guard that logs failures, and shutdown stops the token before joining both
 * pools. A lazily created process-wide instance is reachable through global() and
 * shutdown_global().
 */
#include "platform/runtime/runtime.hpp"

#include <exception>
#include <thread>

#include "platform/log/log.hpp"

namespace korvelan::runtime {
namespace {
std::size_t worker_count(std::size_t requested) {
  // 0 asks for the processor count; a report of 0 or 1 gives 2, 8 gives 8.
  if (requested > 0) return requested;
  const unsigned n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : n;
}
}  // namespace

Runtime::Runtime(Options options)
    : workers_(worker_count(options.workers)), blocking_(options.blocking > 0 ? options.blocking : 1) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::run_guarded(std::move_only_function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log::error("korvelan_lib::runtime", "task failed: {}", e.what());
  } catch (...) {
    log::error("korvelan_lib::runtime", "task failed with an unknown exception");
  }
}

bool Runtime::post(boost::asio::thread_pool& pool, std::move_only_function<void()> fn) {
  if (closing_.load()) return false;
  boost::asio::post(pool, std::move(fn));
  return true;
}

void Runtime::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  if (joined_) return;
  closing_.store(true);
  // Stopping first lets tasks waiting on the token return, so the joins can finish.
  stop_.request_stop();
  workers_.join();
  blocking_.join();
  joined_ = true;
}

namespace {
std::mutex g_mutex;
Runtime* g_runtime = nullptr;
}  // namespace

Runtime& global() {
  std::lock_guard lock(g_mutex);
  // Never destroyed: shutdown_global() joins its threads; static destructors must not race them.
  if (!g_runtime) g_runtime = new Runtime();
  return *g_runtime;
}

void shutdown_global() {
  Runtime* rt;
  {
    std::lock_guard lock(g_mutex);
    rt = g_runtime;
  }
  // Called outside g_mutex, so global() callers are not held up for the whole join.
  if (rt) rt->shutdown();
}

}  // namespace korvelan::runtime
