#pragma once
// The shared task runtime: a worker pool for tasks and a separate pool for blocking work (file
// and database access, child processes, anything that may wait), both over Boost.Asio thread
// pools. Tasks are fire-and-forget; a task that wants a result sends it through a one-shot
// (signals.hpp). Every task may take a std::stop_token, which is stopped at shutdown.
//
//   auto& rt = korvelan::runtime::global();
//   rt.spawn([](std::stop_token st) { ... });
//   auto rx = rt.spawn_blocking_result([] { return read_file(); });   // OneShotReceiver<R>
//
// shutdown() stops the token, lets queued and running tasks finish, and joins every thread.
// An exception escaping a task is caught at the task boundary and logged as an error (target
// "korvelan_lib::runtime"); locks the task held while unwinding are poisoned by their guards.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <type_traits>

#include "platform/runtime/signals.hpp"

namespace korvelan::runtime {

struct Options {
  std::size_t workers = 0;    // 0: the number of processors, at least 2
  std::size_t blocking = 16;  // threads for blocking work
};

class Runtime {
 public:
  explicit Runtime(Options options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the worker pool. False (and nothing runs) once shutdown has begun.
  template <class F>
  bool spawn(F&& task) {
    return post(workers_, wrap(std::forward<F>(task)));
  }
  // Runs `task` on the blocking pool.
  template <class F>
  bool spawn_blocking(F&& task) {
    return post(blocking_, wrap(std::forward<F>(task)));
  }

  // Runs `fn` on the blocking pool and sends its result through a one-shot. When the task cannot
  // run (shutdown) or throws, the receiver sees the sender gone.
  template <class F>
  auto spawn_blocking_result(F&& fn) -> OneShotReceiver<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto [tx, rx] = oneshot<R>();
    spawn_blocking([tx = std::move(tx), f = std::forward<F>(fn)]() mutable { tx.send(f()); });
    return std::move(rx);
  }

  boost::asio::any_io_executor executor() { return workers_.get_executor(); }
  boost::asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Stops the token, waits for every queued and running task and joins all threads. Idempotent.
  // Called from outside the pools (a task cannot join its own thread).
  void shutdown();
  bool shutting_down() const { return closing_.load(); }

 private:
  template <class F>
  std::move_only_function<void()> wrap(F&& task) {
    std::stop_token token = stop_.get_token();
    return [t = std::forward<F>(task), token]() mutable {
      std::move_only_function<void()> body = [&] {
        if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>)
          t(token);
        else
          t();
      };
      run_guarded(body);
    };
  }
  static void run_guarded(std::move_only_function<void()>& body);
  bool post(boost::asio::thread_pool& pool, std::move_only_function<void()> fn);

  std::stop_source stop_;
  std::atomic<bool> closing_{false};
  std::mutex shutdown_mutex_;
  bool joined_ = false;
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
};

// The process-wide runtime, created on first use.
Runtime& global();
// Shuts the process-wide runtime down (if it was ever created).
void shutdown_global();

}  // namespace korvelan::runtime
