#pragma once
// The HTTP engine from coroutines on the shared runtime: the engine hands the outcome to the
// awaiting coroutine's executor, so no task thread waits while the transfer runs.
//
//   boost::asio::awaitable<Result<Token>> f(app::AppState& s) {
//     auto r = co_await http::async_fetch(*s.http_client, std::move(req), 1 << 20, stop);
//     if (!r) co_return fail(r.error().message);
//     ...
//   }
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <stop_token>

#include "platform/http/http.hpp"

namespace korvelan::http {

// As fetch(), awaited: resumes on the coroutine's executor with the whole response or the error.
inline boost::asio::awaitable<std::expected<Response, Error>> async_fetch(Client& client, Request request,
                                                                          std::size_t max_body,
                                                                          std::stop_token stop = {}) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::expected<Response, Error>)>(
      [&client, ex](auto handler, Request req, std::size_t max, std::stop_token st) {
        auto target = boost::asio::get_associated_executor(handler, ex);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        fetch(
            client, std::move(req), max,
            [shared, target](std::expected<Response, Error> r) mutable {
              boost::asio::post(target, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
            },
            std::move(st));
      },
      boost::asio::use_awaitable, std::move(request), max_body, std::move(stop));
}

}  // namespace korvelan::http
