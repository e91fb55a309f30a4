/*
 * Turns one interpolated run request into an http::Request, sends it through the given client and
 * gathers the response on the engine thread before handing it back to the awaiting coroutine.
 * send_http_request builds the request, moves the coroutine's completion handler into a shared
 * pointer and gives the client a Collector whose callback posts the outcome to that handler's
 * executor. The client drives the Collector through on_head, then on_data for each chunk, then
 * on_complete. The Collector keeps the byte limit, the timing, the joined headers and the
 * concatenated event data, and delivers exactly one outcome. Transport failures are turned into
 * texts by describe_tls_error.
 */
#include "runner/exchange.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/http/reply_text.hpp"
#include "core/src/http/send_parts.hpp"
#include "core/src/http/sse.hpp"
#include "platform/text/utf8.hpp"

namespace korvelan::runner {
namespace {

using Clock = std::chrono::steady_clock;

// Only the exact key "content-type" is looked up.
bool is_event_stream(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("content-type");
  return it != headers.end() && http::is_event_stream_type(it->second);
}

// An absent limit prints as "0ms".
std::string timeout_text(const HttpExecRequest& r) {
  return fmt::format("Request timed out after {}ms", r.timeout_ms.value_or(0));
}

// Collects one response on the engine thread and hands the outcome over once.
class Collector : public http::ResponseHandler {
 public:
  using Done = std::move_only_function<void(Result<ExecResponse>)>;
  // start_ is taken here, so duration_ms measures from the collector's creation to the head, not
  // to the end of the body.
  Collector(HttpExecRequest request, std::string sent_url, DisplayUrl display, Done done)
      : request_(std::move(request)), sent_url_(std::move(sent_url)), display_(std::move(display)),
        done_(std::move(done)), limit_(request_.max_body_bytes.value_or(kDefaultMaxBodyBytes)), start_(Clock::now()) {}

  // A repeated header name is joined with a newline, e.g. values "a=1" then "b=2" give "a=1\nb=2".
  // A value rejected by visible_header_value is stored as an empty string but is still joined. A
  // declared length over the limit only records failure_; the next on_data refuses data and
  // on_complete reports the failure.
  void on_head(const http::Head& head) override {
    response_.duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    response_.status = head.status;
    response_.status_text = std::string(http::reason_phrase(head.status).value_or(""));
    for (const auto& [name, value] : head.headers) {
      std::string v = http::visible_header_value(value) ? value : std::string();
      auto [it, fresh] = response_.headers.try_emplace(name, v);
      if (!fresh) {
        it->second += '\n';
        it->second += v;
      }
    }
    response_.is_event_stream = is_event_stream(response_.headers);
    if (head.exact_length && *head.exact_length > limit_)
      failure_ = fmt::format("Response body exceeded max_body_bytes ({} > {})", *head.exact_length, limit_);
  }

  // The limit is checked before appending, so the body never exceeds it: with limit 10, a body of
  // 8 and a chunk of 3 give 11 > 10, and the call fails with "(>10)" without appending. sse_ keeps
  // a partial event across chunks.
  bool on_data(std::string_view chunk) override {
    if (failure_) return false;
    if (body_.size() + chunk.size() > limit_) {
      failure_ = fmt::format("Response body exceeded max_body_bytes (>{})", limit_);
      return false;
    }
    body_.append(chunk);
    if (response_.is_event_stream)
      for (auto& ev : http::parse_sse_chunk(sse_, chunk)) add_event(ev.data);
    return true;
  }

  void on_complete(std::expected<void, http::Error> result) override {
    // A recorded size failure takes precedence over cancellation and transport errors, and
    // cancellation takes precedence over the generic description.
    if (failure_) return finish(fail(std::move(*failure_)));
    // A stopped run ends its exchange in flight, before or after the head.
    if (!result && result.error().kind == http::ErrorKind::cancelled) return finish(fail(std::string("Request cancelled")));
    if (!result) return finish(fail(describe_tls_error(result.error(), request_, sent_url_, display_)));
    if (response_.is_event_stream) {
      // finish_sse_event flushes a last event that the stream did not terminate.
      if (auto last = http::finish_sse_event(sse_)) add_event(last->data);
      response_.event_stream_data = std::move(events_);
    }
    response_.body = text::to_utf8_lossy(body_);
    finish(std::move(response_));
  }

 private:
  // Events are joined with newlines, e.g. data "a" then "b" give "a\nb".
  void add_event(const std::string& data) {
    if (!events_.empty()) events_ += '\n';
    events_ += data;
  }
  // done_ is emptied before the call, so only the first outcome is ever delivered.
  void finish(Result<ExecResponse> r) {
    if (done_) {
      auto d = std::move(done_);
      d(std::move(r));
    }
  }

  HttpExecRequest request_;
  std::string sent_url_;
  DisplayUrl display_;
  Done done_;
  std::uint64_t limit_;
  Clock::time_point start_;
  ExecResponse response_;
  std::string body_;
  std::optional<std::string> failure_;
  http::SseParser sse_;
  std::string events_;
};

}  // namespace

// Params and headers with an empty name are dropped. The auth step receives the query pairs before
// append_query places them after the URL's own query. A form takes precedence over the body. A
// timeout of 0 sets no limit; a positive one applies the same value to the head and to each chunk.
Result<http::Request> build_exec_request(const HttpExecRequest& r) {
  if (auto problem = http::method_problem(r.method))
    return fail(fmt::format("Invalid HTTP method '{}': {}", r.method, *problem));
  http::Request req;
  req.method = r.method;
  Pairs query;
  for (const auto& [k, v] : r.params)
    if (!k.empty()) query.emplace_back(k, v);
  for (const auto& [k, v] : r.headers)
    if (!k.empty()) req.headers.emplace_back(k, v);
  http::apply_auth(req, query, r.auth, "authorization");
  req.url = http::append_query(r.url, query);
  if (r.form_data) req.form = *r.form_data;
  else if (r.body) req.body = *r.body;
  if (r.timeout_ms && *r.timeout_ms > 0) {
    req.head_timeout = std::chrono::milliseconds(*r.timeout_ms);
    req.chunk_timeout = std::chrono::milliseconds(*r.timeout_ms);
  }
  return req;
}

std::string describe_tls_error(const http::Error& error, const HttpExecRequest& request, std::string_view sent_url,
                               const DisplayUrl& display_url) {
  // Checks in order: time limit, connect failure (URL passed through display_url when one is set),
  // a TLS cause, then the client's own message.
  if (error.kind == http::ErrorKind::timeout) return timeout_text(request);
  if (error.kind == http::ErrorKind::connect)
    return "Connection failed: " + (display_url ? display_url(sent_url) : std::string(sent_url));
  if (auto tls = http::tls_failure(error.causes)) return std::move(tls->text);
  return error.message;
}

boost::asio::awaitable<Result<ExecResponse>> send_http_request(HttpExecRequest request, http::Client& client,
                                                               DisplayUrl display_url, std::stop_token stop) {
  // An invalid method returns here through CO_TRY, before anything is sent.
  auto built = build_exec_request(request);
  CO_TRY(built);
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<ExecResponse>)>(
      [&](auto handler) {
        auto target = boost::asio::get_associated_executor(handler, ex);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // The URL is copied before built is moved into send.
        std::string sent = built->url;
        auto collector = std::make_shared<Collector>(
            std::move(request), std::move(sent), std::move(display_url),
            [shared, target](Result<ExecResponse> r) mutable {
              boost::asio::post(target, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
            });
        client.send(std::move(*built), collector, std::move(stop));
      },
      boost::asio::use_awaitable);
}

}  // namespace korvelan::runner
