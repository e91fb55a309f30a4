#pragma once
// Task commands written as coroutines: a bound function that returns boost::asio::awaitable<R>
// runs on the shared runtime's worker pool and answers when it completes, so it can await network
// I/O without holding a worker thread. An exception escaping it answers
// "command {} failed: {}".
//
//   boost::asio::awaitable<Result<Token>> oauth2_get_token(context::AppState&, std::int64_t, ...);
//   d.bind("oauth2_get_token", oauth2_get_token, "requestId", "auth", "envVars");
#include <exception>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "dispatch/bind.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvelan::dispatch {

namespace detail {
inline std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace detail

template <class R>
struct Completion<boost::asio::awaitable<R>> {
  static constexpr bool later = true;
  static void finish(boost::asio::awaitable<R>&& work, const Responder& respond) {
    boost::asio::co_spawn(runtime::global().executor(), std::move(work), [respond](std::exception_ptr e, R r) {
      if (e) respond(error_outcome("command " + respond.command() + " failed: " + detail::exception_text(e)));
      else respond(to_outcome(std::move(r)));
    });
  }
};

}  // namespace korvelan::dispatch
